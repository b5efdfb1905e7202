"""Mock platform and simulator access for the ternsim package (internal).

Units: world positions in cm, angles in rad, wheel radius and track width in m, motor
commands and wheel speeds in rad/s, times in s.
"""

from collections.abc import Buffer, Callable, Sequence
from typing import Any, Final, Self, final, overload

PORT_MIN: Final[int]
"""Lowest analog port with a simulated sensor or a stored value (0)."""
PORT_MAX: Final[int]
"""Highest analog port (5)."""
MOTOR_INDEX_MIN: Final[int]
"""Lowest motor command index (0)."""
MOTOR_INDEX_MAX: Final[int]
"""Highest motor command index (3)."""
MIN_MARK_RADIUS: Final[float]
"""Smallest half-width (cm) with which a floor mark is detected, however thin it is drawn."""
FLOOR_MARK: Final[int]
"""World element kind of a floor mark."""
WALL: Final[int]
"""World element kind of a wall."""
FLOOR_SENSOR: Final[int]
"""Sensor kind: reads 0 over a floor mark and 1023 elsewhere."""
DISTANCE_SENSOR: Final[int]
"""Sensor kind: a ray cast against the walls, its reading a function of the distance."""
REFLECTANCE_SENSOR: Final[int]
"""Sensor kind: an analog reflectance sensor, its reading blended over a spot, with noise."""
BUMPER_SENSOR: Final[int]
"""Sensor kind: reads 1023 while a wall on its side stops or deflects the robot, else 0."""
BUMPER_FRONT: Final[int]
"""Bumper side: the front (a contact normal within 45 degrees of straight back)."""
BUMPER_BACK: Final[int]
"""Bumper side: the back."""
BUMPER_LEFT: Final[int]
"""Bumper side: the left."""
BUMPER_RIGHT: Final[int]
"""Bumper side: the right."""
DEFAULT_TRAJECTORY_CAPACITY: Final[int]
"""Poses a trajectory keeps unless the configuration says otherwise."""
TWO_WHEEL_DRIVE: Final[int]
"""Drive type: differential drive with two wheels."""
FOUR_WHEEL_DRIVE: Final[int]
"""Drive type: four wheels."""
FLOAT32_MAX: Final[float]
"""The largest magnitude of a 32-bit float, the simulator's number type."""
FLOAT32_RANGE: Final[str]
"""That range as error messages give it: "from -3.4028235e+38 to 3.4028235e+38 (a 32-bit
float)"."""
REFLECTANCE_MIN: Final[float]
"""Least reflectance of the floor or a mark (0: black)."""
REFLECTANCE_MAX: Final[float]
"""Greatest reflectance of the floor or a mark (1: white)."""

def attach(config: dict[str, Any], enabled: bool = True) -> None:
    """Builds a simulation from a dict of its fields and attaches it to the platform, replacing
    any attached one. Unknown fields raise ValueError."""

def detach() -> None:
    """Detaches and destroys the attached simulation, if any."""

def is_attached() -> bool:
    """Whether a simulation is attached."""

def set_enabled(enabled: bool) -> None:
    """Whether analog reads advance simulated time."""

def set_max_step(seconds: float) -> None:
    """Upper bound (s, positive and finite) of the simulation step taken by one analog read."""

def set_motor_command(index: int, command: float) -> None:
    """Sets the target wheel speed (rad/s) of motor command index 0..3."""

def set_drive_commands(left_index: int, left: float, right_index: int, right: float) -> None:
    """Sets the target wheel speeds (rad/s) of two motor command indices 0..3, left and right,
    at once (right last, should they be the same)."""

def motor_commands() -> tuple[float, float, float, float]:
    """The commands (rad/s) of motor command indices 0..3 (RuntimeError when no simulation is
    attached, as for every getter below)."""

def wheel_speeds() -> tuple[float, float, float, float]:
    """The speeds (rad/s) of wheels 0..3."""

def ground_speeds() -> tuple[float, float, float, float]:
    """The rolling rates (rad/s) of wheels 0..3 over the ground."""

def wheel_travel() -> tuple[float, float, float, float]:
    """The integrated speeds (rad) of wheels 0..3."""

def encoder_ticks() -> tuple[int, int, int, int]:
    """The encoder counts of motor command indices 0..3."""

def angular_velocity() -> float:
    """The chassis turn rate (rad/s) of the last step."""

def heading() -> float:
    """The heading turned since the start (rad), unwrapped."""

def time() -> float:
    """Simulated seconds since the attach."""

def wall_contact() -> bool:
    """Whether a wall stopped or deflected the robot in the last step."""

def contact_steps() -> int:
    """Steps in a row, up to the last, with a wall contact."""

def contact_normal() -> tuple[float, float] | None:
    """The unit normal (x, y) of the last step's last contact in the robot's frame, or None."""

def state() -> dict[str, Any]:
    """Pose, motor commands, wheel speeds, wheel travel, angular velocity and trajectory
    length of the attached simulation (RuntimeError when none is attached)."""

def pose() -> tuple[float, float, float]:
    """The pose (x, y, theta) of the attached simulation (RuntimeError when none is
    attached)."""

def trajectory(start: int = 0) -> list[tuple[float, float, float]]:
    """Poses (x, y, theta) of the trajectory from index ``start`` on."""

def trajectory_since(first: int = 0) -> tuple[int, list[tuple[float, float, float, float]]]:
    """(number of the first pose returned, [(x, y, theta, t), ...]): the trajectory from pose
    number ``first`` on, numbering every pose ever recorded, with the simulated time (s) at
    which each was reached."""

class _BindingType(type):
    """Metaclass that the binding layer gives every class of this module made by pybind11."""

@final
class TrajectoryStore(metaclass=_BindingType):
    """The poses of a trajectory fetched from the attached simulation, kept natively: the
    newest ``capacity`` of them, after the simulation has gone as well."""

    def __init__(self, capacity: int) -> None:
        """An empty store that keeps at most ``capacity`` poses (0 keeps none)."""

    def __len__(self) -> int:
        """The number of poses kept."""

    def fetch(self) -> None:
        """Appends the attached simulation's poses recorded since the last fetch, dropping the
        oldest beyond the capacity (RuntimeError when none is attached)."""

    def copy_into(self, out: Buffer) -> None:
        """Writes the poses as rows of x, y, theta and t into ``out``, a writable C-contiguous
        buffer of 4 x len(self) float64 (ValueError for another)."""

    def timed_poses[Pose: tuple[Any, ...]](self, cls: type[Pose]) -> list[Pose]:
        """A new list of ``cls(x, y, theta, t)`` per pose, for a subclass of tuple that keeps
        ``t`` as an attribute (ternsim's TimedPose)."""

    def path_length(self, start_x: float, start_y: float) -> float:
        """sum(math.hypot(b.x - a.x, b.y - a.y)) over consecutive points of the start point and
        the poses, the very same float; 0 without poses."""

def read_gyro() -> float:
    """What the gyro reads: the heading turned since the start (rad, unwrapped) plus its bias,
    drift and noise; no simulated time passes (RuntimeError when no simulation is attached)."""

def sample(port: int) -> int | None:
    """Reading of the simulated sensor on ``port`` (0..5) at the current pose, or None when no
    simulated sensor sits there; no simulated time passes."""

def read_encoder(motor: int) -> int:
    """Whole ticks counted by the encoder of the wheel that motor command index ``motor`` (0..3)
    drives, in the motor's positive direction (0 when no wheel takes that index); no simulated
    time passes (RuntimeError when no simulation is attached)."""

def defaults() -> dict[str, dict[str, Any]]:
    """Native defaults: {'robot': ..., 'world': ..., 'floor_sensor': ..., 'distance_sensor':
    ...}, each keyed by the field names of a configuration dict."""

def schema() -> dict[str, list[dict[str, Any]]]:
    """The fields of each ternsim record, by record ('robot', 'floor_sensor', ...): a list of
    {'name', 'key', 'rule', 'default', 'doc'}, in the order of the record's parameters."""

def analog_read(port: int) -> int:
    """The platform's reading of ``port``, 0..1023 (0 for ports outside 0..5)."""

def set_analog_value(port: int, value: int) -> None:
    """Sets the stored value (0..65535) of analog port 0..5."""

def analog_value(port: int) -> int:
    """The stored value of analog port 0..5."""

def use_virtual_clock() -> None:
    """Deterministic time: sleeps advance a virtual clock, which restarts at 0 and drives the
    simulation and the calibration routine's timing."""

def use_real_clock() -> None:
    """Real time: the steady clock and real sleeps."""

def clock_mode() -> str:
    """'deterministic' or 'real'."""

def now() -> float:
    """Seconds on the clock in use (virtual time in deterministic mode)."""

def sleep(seconds: float) -> int:
    """Sleeps on the clock in use (in deterministic mode returns at once after advancing
    virtual time), then advances an attached, enabled simulation by all the time elapsed since
    its previous step, in steps of at most the maximum step; returns the number of steps
    taken."""

def set_owner(handle: object, left_motor: int, right_motor: int) -> None:
    """Registers ``handle``, a pure-Python simulation handle, as the one attached, and the
    command indices of its differential drive (-1 for none, checked by the package): the fast
    calls of the kinds named 'Simulation.*' answer calls on that handle and decline all others.
    None forgets the handle; attaching or detaching a simulation forgets it too."""

FAST_CALLS: Final[bool]
"""Whether the fast paths answer calls: False when LIBTERN_FAST_CALLS was "0" at import."""

def accept_number_type(kind: type, integer: bool) -> bool:
    """Lets the fast calls take values of the type ``kind`` for int rules (``integer``) or
    number rules: converted by int() or float() as the checks convert them, then bounded by the
    rule. For the types the pure-Python package's checks have accepted for that kind of rule
    (never bool: ValueError). False when the table of accepted types is full."""

type _Parameter = tuple[str, bool, float, float]
"""The rule of one argument of a fast call: (name, integer, low, high)."""

@final
class FastCall:
    """``function`` with a native fast path in front: a call whose arguments, by position or by
    keyword, each pass the rule that ``parameters`` declares for it (an int, or a float or int,
    within low..high; an int or float itself, or a value of a type given to
    ``accept_number_type``, converted by int() or float()) is answered natively by the handler that ``kind`` names;
    every other call goes to ``function`` unchanged, which checks the arguments and raises the
    errors. Copies the name, docstring and module of ``function``, which it keeps as
    ``__wrapped__``, and binds as a method like a function does. ``result_type``, a subclass of
    tuple, is the type of the tuples the handler returns."""

    def __new__(
        cls,
        kind: str,
        function: Callable[..., Any],
        parameters: Sequence[_Parameter] = (),
        result_type: type | None = None,
    ) -> Self:
        """Wraps ``function``; ValueError for an unknown kind or rules that do not fit it."""

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        """The fast path's answer, or ``function(*args, **kwargs)``."""

    def __get__(self, instance: object, owner: type | None = None, /) -> Any:
        """A method of ``instance``, or the fast call itself looked up on a class."""

@final
class FastProperty[Value]:
    """A read-only property whose value on an instance comes from the native handler that
    ``kind`` names or, when it declines, from ``fget(instance)``. Copies the name, docstring
    and module of ``fget``, which it keeps as ``__wrapped__``."""

    def __new__(
        cls, kind: str, fget: Callable[[Any], Value], result_type: type | None = None
    ) -> FastProperty[Value]:
        """Wraps ``fget``; ValueError for an unknown kind or one that takes arguments."""

    @overload
    def __get__(self, instance: None, owner: type | None = None, /) -> FastProperty[Value]:
        """The property itself, looked up on a class."""

    @overload
    def __get__(self, instance: object, owner: type | None = None, /) -> Value:
        """The value on ``instance``."""

    def __set__(self, instance: object, value: Any, /) -> None:
        """Always raises AttributeError: the property is read-only."""

    def __delete__(self, instance: object, /) -> None:
        """Always raises AttributeError: the property is read-only."""
