"""Python bindings for libtern-foundation.

Logging (a coloured console plus a size-rotated file under ``.kestrel/logs``, with per-file and
per-package level filters), a PID controller, a feedforward controller, motor calibration
records and the geometry value types ``ChassisVelocity`` and ``Pose``.

Every numeric field is a 64-bit float unless noted (``Pose`` stores 32-bit floats); integers are
accepted wherever a float is expected. Nothing is validated: out-of-range values are handled by
clamping inside the algorithms.
"""

from collections.abc import Callable
from typing import Any, ClassVar, Never, final, overload

import numpy
import numpy.typing

class _BindingType(type):
    """Metaclass that the binding layer gives every class of this module."""

# ---------------------------------------------------------------------------------------------
# PID controller

class PidConfig(metaclass=_BindingType):
    """Gains and limits of a ``PidController``, copied into the controller when it is built.

    The controller's command is ``kp * error + ki * integral + kd * derivative``, clamped to
    ``[output_min, output_max]``. Units follow the caller: ``error`` in whatever the loop
    measures, ``dt`` in whatever time unit the caller passes to ``update``, the command in the
    unit of the actuator. No field is checked when set.
    """

    kp: float
    """Proportional gain: command per unit of error (default 1.0)."""
    ki: float
    """Integral gain: command per unit of accumulated ``error * dt`` (default 0.0)."""
    kd: float
    """Derivative gain: command per unit of filtered ``d(error)/dt`` (default 0.0)."""
    integral_max: float
    """Bound of the accumulated integral (default 10.0): after every integration step the
    integral is limited to ``[-integral_max, integral_max]``. It bounds the integral itself,
    in error times time, not the integral term ``ki * integral``."""
    integral_deadband: float
    """Integral deadband (default 0.01): the integral grows only while ``abs(error)`` is
    strictly greater than this; at or below it the integral is held (it does not decay)."""
    derivative_lpf_alpha: float
    """Weight of the newest raw derivative in the derivative's low-pass filter (default 0.1):
    ``derivative = alpha * raw + (1 - alpha) * derivative``. Used clamped to 0..1: 1 means no
    filtering, 0 freezes the derivative. The stored value is kept as set."""
    output_min: float
    """Lower output limit, in command units (default -10.0)."""
    output_max: float
    """Upper output limit, in command units (default 10.0). The upper limit is tested first, so
    with ``output_min > output_max`` every output above ``output_max`` gives ``output_max`` and
    every other one ``output_min``."""

    def __init__(
        self,
        kp: float = 1.0,
        ki: float = 0.0,
        kd: float = 0.0,
        integral_max: float = 10.0,
        integral_deadband: float = 0.01,
        derivative_lpf_alpha: float = 0.1,
        output_min: float = -10.0,
        output_max: float = 10.0,
    ) -> None:
        """A configuration; every field optional, positionally in this order or by keyword."""

    def __repr__(self) -> str:
        """``PidConfig(kp=1, ki=0, ..., output_max=10)``: six significant digits per field."""

    def __str__(self) -> str:
        """The same text as ``repr()``."""

    def __copy__(self) -> PidConfig:
        """A new record with the same fields; pickling keeps them too."""

    def __deepcopy__(self, memo: dict[int, Any]) -> PidConfig:
        """The same as ``__copy__``: a record holds no shared parts."""

class PidController(metaclass=_BindingType):
    """Discrete PID controller: one per control loop, ``update`` once per loop iteration.

    The integral accumulates ``error * dt`` outside the deadband and is limited to
    ``+-integral_max``; the derivative is the difference quotient of the error passed through
    a first-order low-pass filter (zero on the first update after construction or ``reset``);
    the output is clamped to ``[output_min, output_max]``. The configuration is copied in and
    is not readable afterwards; only ``set_gains`` changes it. Never raises; NaN inputs
    propagate to the output (and, once in the integral or derivative, stay until ``reset``).
    """

    def __init__(self, config: PidConfig = ...) -> None:
        """A fresh controller with a copy of ``config`` (default: ``PidConfig()``)."""

    def update(self, error: float, dt: float) -> float:
        """One control step; returns the command, limited to ``[output_min, output_max]``.

        ``error``: setpoint minus measurement of this iteration. ``dt``: time since the
        previous call, in the caller's unit (the same unit the gains assume). With
        ``dt <= 0`` returns 0.0 and changes nothing.
        """

    def reset(self) -> None:
        """Clears the integral, the previous error and the derivative; the next ``update`` is
        treated as the first one. Gains set by ``set_gains`` stay."""

    def set_gains(self, kp: float, ki: float, kd: float) -> None:
        """Replaces the three gains; the accumulated integral and derivative are kept, so the
        next update applies the new ``ki`` to the integral gathered so far."""

    @property
    def integral(self) -> float:
        """The accumulated integral of ``error * dt``, within ``+-integral_max``."""

    @property
    def derivative(self) -> float:
        """The filtered derivative of the error (error per time unit)."""

class PidGains(metaclass=_BindingType):
    """Three PID gains, as carried by a ``MotorCalibration``; the controller does not use it."""

    kp: float
    """Proportional gain (default 1.0)."""
    ki: float
    """Integral gain (default 0.0)."""
    kd: float
    """Derivative gain (default 0.0)."""

    @overload
    def __init__(self) -> None:
        """Gains 1, 0, 0."""

    @overload
    def __init__(self, kp: float, ki: float, kd: float) -> None:
        """All three gains."""

    def __repr__(self) -> str:
        """``PidGains(kp=1, ki=0, kd=0)``."""

    def __str__(self) -> str:
        """The same text as ``repr()``."""

    def __copy__(self) -> PidGains:
        """A new record with the same fields; pickling keeps them too."""

    def __deepcopy__(self, memo: dict[int, Any]) -> PidGains:
        """The same as ``__copy__``: a record holds no shared parts."""

# ---------------------------------------------------------------------------------------------
# Logging

@final
class Level(metaclass=_BindingType):
    """Log severity: ``trace`` 0, ``debug`` 1, ``info`` 2, ``warn`` 3, ``error`` 4,
    ``critical`` 5, ``off`` 6; a higher value is more severe.

    A filter threshold passes statements at or above it. As a threshold ``off`` drops
    everything except statements at ``off`` itself. Lines show the names trace, debug, info,
    warning, error, critical and off. Members compare equal only to members (never to an int);
    ``int()`` gives the value.
    """

    trace: ClassVar[Level]
    """0: the finest detail."""
    debug: ClassVar[Level]
    """1: diagnostic detail."""
    info: ClassVar[Level]
    """2: normal progress; the global threshold after start-up and after ``clear_filters``."""
    warn: ClassVar[Level]
    """3: something unexpected; written with the name "warning" and flushed at once."""
    error: ClassVar[Level]
    """4: a failure; flushed at once."""
    critical: ClassVar[Level]
    """5: a failure that stops the program; flushed at once."""
    off: ClassVar[Level]
    """6: as a threshold, silences everything below it."""
    __members__: ClassVar[dict[str, Level]]
    """The seven members by name, in value order."""

    def __init__(self, value: int) -> None:
        """The member with this value; values outside 0..6 make a nameless level."""

    def __eq__(self, other: object) -> bool:
        """True for the same member."""

    def __ne__(self, other: object) -> bool:
        """False for the same member."""

    def __hash__(self) -> int:
        """Hash of the value."""

    def __index__(self) -> int:
        """The value."""

    def __int__(self) -> int:
        """The value."""

    def __getstate__(self) -> int:
        """The value, for pickling."""

    def __setstate__(self, state: int, /) -> None:
        """Restores a pickled level."""

    @property
    def name(self) -> str:
        """The member's name ("trace" ... "off")."""

    @property
    def value(self) -> int:
        """The member's value, 0 to 6."""

def initialize_logging() -> None:
    """Initialize and enable the logging system.

    Creates ``.kestrel/logs`` below the working directory, opens ``libtern.log`` there for
    appending (rotated at 5 MiB, three old files kept), starts the elapsed-time column and a
    3-second periodic flush, and writes "Logging to directory: <absolute path>". A second call
    does nothing. Raises RuntimeError when the directory or the file cannot be created.
    """

def shutdown_logging() -> None:
    """Flush and tear down the logger so that no further log calls touch spdlog.

    Afterwards ``_log_filtered`` (and every filtered statement) stays silent for the rest of
    the process, even after another ``initialize_logging``; the direct functions raise until
    logging is initialised again.
    """

def initialize_timer() -> None:
    """Initialize the timer for elapsed time logging: the elapsed column restarts at 0."""

def set_global_level(level: Level) -> None:
    """Set the global runtime log level. Messages below this level are filtered.

    The global level applies to filtered statements of files that have neither a file nor a
    package filter. It starts at ``Level.info``.
    """

def set_file_level(filename: str, level: Level) -> None:
    """Set the log level for a specific source file (by basename).

    ``filename`` is the file's base name with its extension ("IRSensor.cpp", "drive.py"),
    compared exactly; a name with a directory separator never matches. A file filter wins over
    package filters and the global level, whether stricter or looser.
    """

def clear_file_level(filename: str) -> None:
    """Remove the log level filter for a specific source file."""

def clear_filters() -> None:
    """Clear all file-specific filters and reset global level to INFO.

    Package filters are removed as well.
    """

def debug(message: str) -> None:
    """Log a message with severity level debug, unfiltered, with a blank source column.

    Raises RuntimeError while logging is not initialised.
    """

def info(message: str) -> None:
    """Log a message with severity level info, unfiltered, with a blank source column.

    Raises RuntimeError while logging is not initialised.
    """

def warn(message: str) -> None:
    """Log a message with severity level warn (written as "warning"), unfiltered.

    Raises RuntimeError while logging is not initialised.
    """

def error(message: str) -> None:
    """Log a message with severity level error, unfiltered.

    Raises RuntimeError while logging is not initialised.
    """

def set_package_level(package: str, level: Level) -> None:
    """Set the log level for all source files whose path contains the given substring.

    Package filters are checked after file-specific filters (set_file_level); among package
    filters the one added first wins (setting it again keeps its place). Use path fragments
    like "libtern-sensor-ir" (a native module) or "myrobot/motion/" (a Python package); the
    empty fragment matches every path.
    """

def clear_package_level(package: str) -> None:
    """Remove the log level filter for a package substring."""

def _log_filtered(level: Level, filepath: str, message: str) -> None:
    """Log a message with file-based filtering.

    Writes ``message`` at ``level`` when the filters let a statement at that level from
    ``filepath`` through: the file filter of its base name, else the first package fragment
    found in the full path, else the global level. The source column shows a short form of
    ``filepath``. Does nothing before ``initialize_logging`` or after ``shutdown_logging``.
    """

def _lowest_enabled_level() -> Level:
    """The lowest level any filter lets through (the global level or a file or package level)."""

def _set_filter_listener(listener: Callable[[], object] | None) -> None:
    """Calls ``listener()`` after every filter change; None stops that."""

# ---------------------------------------------------------------------------------------------
# Feedforward and motor calibration

class Feedforward(metaclass=_BindingType):
    """Feedforward coefficients: the command is ``kS * sign(v) + kV * v + kA * a``."""

    kS: float
    """Static term, in command units, added with the sign of any non-zero velocity
    (default 0.0)."""
    kV: float
    """Velocity coefficient: command per unit of velocity (default 0.0)."""
    kA: float
    """Acceleration coefficient: command per unit of acceleration (default 0.0)."""

    @overload
    def __init__(self) -> None:
        """All coefficients 0.0."""

    @overload
    def __init__(self, kS: float, kV: float, kA: float) -> None:
        """All three coefficients."""

    def __repr__(self) -> str:
        """``Feedforward(kS=0, kV=0, kA=0)``."""

    def __str__(self) -> str:
        """The same text as ``repr()``."""

    def __copy__(self) -> Feedforward:
        """A new record with the same fields; pickling keeps them too."""

    def __deepcopy__(self, memo: dict[int, Any]) -> Feedforward:
        """The same as ``__copy__``: a record holds no shared parts."""

class MotorCalibration(metaclass=_BindingType):
    """Per-motor calibration: encoder scale, velocity filter factor and optional PID gains."""

    ticks_to_rad: float
    """Radians per encoder tick (default pi/720, that is 1440 ticks per revolution)."""
    vel_lpf_alpha: float
    """Weight of the newest sample in the motor's velocity low-pass filter, 0..1
    (default 0.5)."""

    @overload
    def __init__(self) -> None:
        """The defaults, without gains."""

    @overload
    def __init__(
        self, ticks_to_rad: float, vel_lpf_alpha: float, pid: PidGains | None = None
    ) -> None:
        """The scale and the filter factor, with optional gains (copied in)."""

    @property
    def pid(self) -> PidGains | None:
        """The motor's PID gains, or None. The object returned refers to the record's own
        gains (changing it changes the record); assigning copies the gains in."""

    @pid.setter
    def pid(self, value: PidGains | None) -> None: ...
    def __repr__(self) -> str:
        """``MotorCalibration(ticks_to_rad=0.00436332, vel_lpf_alpha=0.5, pid=None)``."""

    def __str__(self) -> str:
        """The same text as ``repr()``."""

    def __copy__(self) -> MotorCalibration:
        """A new record with the same fields; pickling keeps them too."""

    def __deepcopy__(self, memo: dict[int, Any]) -> MotorCalibration:
        """The same as ``__copy__``: a record holds no shared parts."""

class FeedforwardController(metaclass=_BindingType):
    """Open-loop command from a desired velocity and acceleration. Never raises."""

    def __init__(self, config: Feedforward = ...) -> None:
        """A controller with a copy of ``config`` (default: all coefficients 0.0)."""

    @property
    def config(self) -> Feedforward:
        """The coefficients. The object returned refers to the controller's own coefficients
        (changing ``kV`` on it changes the controller); assigning copies the values in."""

    @config.setter
    def config(self, value: Feedforward) -> None: ...
    def calculate(self, velocity: float, acceleration: float = 0.0) -> float:
        """``kS * sign(velocity) + kV * velocity + kA * acceleration``; the static term is
        left out at zero velocity (either sign of zero) and added in full for any other."""

# ---------------------------------------------------------------------------------------------
# Geometry

class ChassisVelocity(metaclass=_BindingType):
    """Planar body velocity, 64-bit floats."""

    vx: float
    """Velocity along the x axis (length per time)."""
    vy: float
    """Velocity along the y axis (length per time)."""
    wz: float
    """Rotation rate about the z axis (radians per time, counter-clockwise positive)."""

    @overload
    def __init__(self) -> None:
        """All components 0.0."""

    @overload
    def __init__(self, vx: float, vy: float, wz: float) -> None:
        """All three components."""

    def __repr__(self) -> str:
        """``ChassisVelocity(vx=0, vy=0, wz=0)``."""

    def __str__(self) -> str:
        """The same text as ``repr()``."""

    def __copy__(self) -> ChassisVelocity:
        """A new record with the same fields; pickling keeps them too."""

    def __deepcopy__(self, memo: dict[int, Any]) -> ChassisVelocity:
        """The same as ``__copy__``: a record holds no shared parts."""

class Pose(metaclass=_BindingType):
    """A position and a heading in single precision (values are rounded to 32-bit floats)."""

    def __init__(self) -> None:
        """Position (0, 0, 0), heading 0."""

    @property
    def position(self) -> numpy.ndarray[tuple[int], numpy.dtype[numpy.float32]]:
        """x, y, z as a read-only float32 array of shape (3,) that shares the pose's storage
        (it shows later assignments). Assign a sequence of three numbers, or an array of shape
        (3,) or (3, 1); any other shape raises TypeError. numpy is imported on first use."""

    @position.setter
    def position(self, value: numpy.typing.ArrayLike) -> None: ...

    heading: float
    """Heading angle in radians, not wrapped; stored as a 32-bit float."""

    def __repr__(self) -> str:
        """``Pose(position=[0, 0, 0], heading=0)``."""

    def __str__(self) -> str:
        """The same text as ``repr()``."""

    def __copy__(self) -> Pose:
        """A new record with the same fields; pickling keeps them too."""

    def __deepcopy__(self, memo: dict[int, Any]) -> Pose:
        """The same as ``__copy__``: a record holds no shared parts."""

# ---------------------------------------------------------------------------------------------
# Speed-mode flag and transport

def is_speed_mode_enabled() -> bool:
    """Return True if SpeedMode is currently active (BEMF disabled). False at start."""

def set_speed_mode_enabled(enabled: bool) -> None:
    """Set the process-wide SpeedMode flag. Should only be called by the ``SetSpeedMode`` step
    after the firmware has acknowledged the BEMF-disable command."""

@final
class Subscription(metaclass=_BindingType):
    """A message-transport subscription; this build has no transport and never makes one."""

    def __init__(self, *args: Never, **kwargs: Never) -> None:
        """There is no constructor: calling the class raises TypeError."""

    @property
    def subscription_id(self) -> int:
        """Numeric id of the subscription."""

def get_transport() -> Any:
    """Always raises RuntimeError: this build carries no message transport."""

def shutdown_transport() -> None:
    """Does nothing: there is no transport to shut down."""

# ---------------------------------------------------------------------------------------------
# Native cores of terndrive's hot updates

def _fast_method(kind: str, function: Callable[..., Any], result_type: type | None = None) -> Any:
    """The method ``function`` with a native fast path in front: the handler that ``kind`` names
    (``"odometry_update"``, ``"wheel_velocity_update"``) answers the calls it can answer exactly as
    ``function`` would, reading and writing the instance's attributes; every other call goes to
    ``function`` unchanged, which checks the arguments and raises the errors. The result copies
    the name, docstring and module of ``function``, which it keeps as ``__wrapped__``, and binds
    as a method like a function does. ``result_type``, a subclass of tuple, is the type of the
    tuples the handler returns. ValueError for an unknown kind."""

def _accept_number_type(kind: type, integer: bool) -> bool:
    """Lets the fast methods take values of the type ``kind`` for counts (``integer``) or
    numbers: converted by int() or float() as terndrive's checks convert them, then bounded
    alike. For the types those checks have accepted (never bool: ValueError). False when the
    table of accepted types is full."""
