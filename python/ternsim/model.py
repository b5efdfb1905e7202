"""The world, the robot and its sensors, as validated values.

Units: positions and sizes in the world and on the robot body are in centimetres, angles in
radians (counter-clockwise, 0 along +x); the drive geometry (wheel radius, track width, wheel
base) is in metres; motor commands and wheel speeds are wheel speeds in radians per second.
"""

from __future__ import annotations

import collections
import math

from . import _checks
from ._checks import FieldError
from .platform import MOTOR_INDEX_MAX, MOTOR_INDEX_MIN, PORT_MAX, PORT_MIN, native

# numpy is imported when arrays are scored (type checkers see it imported here).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence
    from typing import Any, NoReturn, Self, overload

    import numpy as np
    from numpy.typing import ArrayLike, NDArray

    #: A point as the records take it: a pair of numbers (a tuple, a list, ...).
    PointLike = Sequence[float]

_NATIVE = native()
# Each record's fields as the simulator declares them: name, native key, rule, default, doc.
_SCHEMA: dict[str, list[dict[str, Any]]] = _NATIVE.schema()
_ROWS = {record: {row["name"]: row for row in rows} for record, rows in _SCHEMA.items()}
# Drive type names and their codes in the simulator.
_DRIVE_CODES: dict[str, int] = _ROWS["robot"]["drive"]["rule"]["codes"]

#: Drive types: a two-wheel differential drive, or four driven wheels (front-left, front-right,
#: rear-left, rear-right) with mecanum-style kinematics.
DRIVE_TYPES = tuple(_DRIVE_CODES)
#: Analog ports a sensor can be mounted on.
ANALOG_PORTS = range(PORT_MIN, PORT_MAX + 1)
#: Motor command indices.
MOTOR_INDICES = range(MOTOR_INDEX_MIN, MOTOR_INDEX_MAX + 1)
#: Radius (cm) the simulator gives a floor mark at the least, however narrow its width.
MIN_MARK_RADIUS = _NATIVE.MIN_MARK_RADIUS


class Pose(collections.namedtuple("Pose", ("x", "y", "theta"))):
    """Position (cm) and heading (rad) of the robot's pose point."""

    __slots__ = ()
    x: float
    y: float
    theta: float


if TYPE_CHECKING:
    from typing import Protocol

    #: A pose as `Robot(start=...)` takes it: a `Pose`, or a tuple of x, y and theta.
    PoseLike = Pose | tuple[float, float, float]

    class _Rule(Protocol):
        """A field's rule: its check, and the checked value as the simulator takes it."""

        def check(self, field: str, value: Any, /) -> Any: ...
        def to_native(self, value: Any, /) -> Any: ...


_WORLD_DEFAULTS = _NATIVE.defaults()["world"]
# Bumper sides and their codes in the simulator.
_SIDE_CODES: dict[str, int] = _ROWS["bumper_sensor"]["side"]["rule"]["codes"]
#: The sides a `BumperSensor` can sit on.
BUMPER_SIDES = tuple(_SIDE_CODES)

#: Default reflectance of the floor (light) and of floor marks (dark): the share of light that
#: comes back, 0 to 1.
FLOOR_REFLECTANCE = _WORLD_DEFAULTS["floorReflectance"]
MARK_REFLECTANCE = _WORLD_DEFAULTS["markReflectance"]
#: Most encoder ticks per wheel revolution.
ENCODER_TICKS_PER_REV_MAX: int = _ROWS["robot"]["encoder_ticks_per_rev"]["rule"]["high"]
#: Largest seed of the sensors' noise.
SEED_MAX: int = _ROWS["simulation"]["seed"]["rule"]["high"]


class TimedPose(Pose):
    """A pose of the trajectory with the simulated time `t` (s, counted from the attach) at
    which the robot reached it. It is a `Pose` (x, y, theta) in every other way: it unpacks,
    compares and converts as one."""

    t: float

    def __new__(cls, x: float, y: float, theta: float, t: float) -> Self:
        self = super().__new__(cls, x, y, theta)
        self.t = t
        return self

    def __getnewargs__(self) -> tuple[float, float, float, float]:
        return (self.x, self.y, self.theta, self.t)

    def __repr__(self) -> str:
        return f"TimedPose(x={self.x!r}, y={self.y!r}, theta={self.theta!r}, t={self.t!r})"


_REFLECTANCE_MIN, _REFLECTANCE_MAX = _NATIVE.REFLECTANCE_MIN, _NATIVE.REFLECTANCE_MAX


def _reflectance(field: str, value: object) -> float:
    result = _checks.number(field, value)
    if not _REFLECTANCE_MIN <= result <= _REFLECTANCE_MAX:
        raise FieldError(
            field,
            f"must be from {_REFLECTANCE_MIN:g} to {_REFLECTANCE_MAX:g}, got {_checks.show(value)}",
        )
    return result


def _pose(field: str, value: object) -> Pose:
    items = _checks.sequence(field, value, 3)
    return Pose(*(_checks.number(f"{field}.{name}", v) for name, v in zip(Pose._fields, items)))


class _Record:
    """Base of the immutable value classes below: equality, hashing and the text form over the
    fields named in `_fields`, as a frozen dataclass has them (without the cost of importing and
    generating dataclasses when ternsim is imported). `copy.replace(record, field=value)` makes a
    changed copy, checked like a new one."""

    _fields: tuple[str, ...] = ()

    def _values(self) -> tuple[Any, ...]:
        values = self.__dict__
        return tuple(values[name] for name in self._fields)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, _Record) and other.__class__ is self.__class__:
            return self._values() == other._values()
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._values())

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={value!r}" for name, value in zip(self._fields, self._values()))
        return f"{type(self).__qualname__}({fields})"

    def __setattr__(self, name: str, value: object) -> NoReturn:
        raise AttributeError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> NoReturn:
        raise AttributeError(f"cannot delete field {name!r}")

    def __replace__(self, **changes: Any) -> Self:
        return type(self)(**(dict(zip(self._fields, self._values())) | changes))


def _segment_record(
    kind: int, start: tuple[float, float], end: tuple[float, float], thickness: float
) -> dict[str, Any]:
    """A wall or mark as the simulator's record: `thickness` is a wall's or a mark's width."""
    (x1, y1), (x2, y2) = start, end
    return {"kind": kind, "x1": x1, "y1": y1, "x2": x2, "y2": y2, "thickness": thickness}


class Wall(_Record):
    """A straight wall from `start` to `end`; `thickness` 0 is a thin wall."""

    __match_args__ = ("start", "end", "thickness")
    _fields = __match_args__
    start: tuple[float, float]
    end: tuple[float, float]
    thickness: float

    def __init__(self, start: PointLike, end: PointLike, thickness: float = 0.0) -> None:
        self.__dict__.update(
            start=_checks.point("start", start),
            end=_checks.point("end", end),
            thickness=_checks.number("thickness", thickness, minimum=0),
        )

    def _native_record(self) -> dict[str, Any]:
        """The wall as the simulator's record, keyed like the robot's configuration."""
        return _segment_record(_NATIVE.WALL, self.start, self.end, self.thickness)


class FloorMark(_Record):
    """A straight strip on the floor from `start` to `end`, `width` wide, seen by floor sensors.
    `reflectance` (0 to 1) is what a `ReflectanceSensor` sees of it: dark by default.

    The simulator treats a mark as at least 1.5 cm wide.
    """

    __match_args__ = ("start", "end", "width", "reflectance")
    _fields = __match_args__
    start: tuple[float, float]
    end: tuple[float, float]
    width: float
    reflectance: float

    def __init__(
        self,
        start: PointLike,
        end: PointLike,
        width: float = 2.0,
        reflectance: float = MARK_REFLECTANCE,
    ) -> None:
        self.__dict__.update(
            start=_checks.point("start", start),
            end=_checks.point("end", end),
            width=_checks.number("width", width, minimum=0),
            reflectance=_reflectance("reflectance", reflectance),
        )

    def _native_record(self) -> dict[str, Any]:
        """The mark as the simulator's record, keyed like the robot's configuration."""
        record = _segment_record(_NATIVE.FLOOR_MARK, self.start, self.end, self.width)
        record["reflectance"] = self.reflectance
        return record

    def distance_to(self, x: float, y: float) -> float:
        """Distance (cm) from the point to the mark's centre line."""
        (x1, y1), (x2, y2) = self.start, self.end
        dx, dy = x2 - x1, y2 - y1
        length2 = dx * dx + dy * dy
        t = 0.0 if length2 == 0.0 else max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / length2))
        return math.hypot(x - (x1 + t * dx), y - (y1 + t * dy))


_SCALARS = (int, float)
# Points scored against every mark at once, at most this many at a time (bounds the memory of the
# points-by-marks table).
_POINTS_PER_BLOCK = 4096


def _distances_to_marks(marks: list[FloorMark], x: ArrayLike, y: ArrayLike) -> NDArray[np.float64]:
    import numpy as np

    px, py = np.broadcast_arrays(np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64))
    shape = px.shape
    px, py = px.reshape(-1, 1), py.reshape(-1, 1)
    result = np.full(px.shape[0], math.inf)
    if not marks:
        return result.reshape(shape)
    # One column per mark: its start and its direction; the point's projection on the centre
    # line is clamped to the segment as in FloorMark.distance_to (a mark of length 0 has no
    # direction, so every point projects onto its start).
    ends = np.array([(*m.start, *m.end) for m in marks], dtype=np.float64)
    x1, y1 = ends[:, 0], ends[:, 1]
    dx, dy = ends[:, 2] - x1, ends[:, 3] - y1
    length2 = dx * dx + dy * dy
    divisor = np.where(length2 == 0.0, 1.0, length2)
    for lo in range(0, px.shape[0], _POINTS_PER_BLOCK):
        ax = px[lo : lo + _POINTS_PER_BLOCK] - x1
        ay = py[lo : lo + _POINTS_PER_BLOCK] - y1
        t = ax * dx
        t += ay * dy
        t /= divisor
        np.clip(t, 0.0, 1.0, out=t)
        ax -= t * dx
        ay -= t * dy
        ax *= ax
        ay *= ay
        ax += ay
        # The nearest mark by squared distance; the root of the least is the least root.
        result[lo : lo + _POINTS_PER_BLOCK] = np.sqrt(ax.min(axis=1))
    return result.reshape(shape)


class World:
    """The floor the robot drives on: a `width` x `height` rectangle bounded by walls (no border
    when either is 0), with walls and floor marks inside. `floor_reflectance` (0 to 1) is what a
    `ReflectanceSensor` sees where there is no mark: light by default."""

    def __init__(
        self,
        width: float = _WORLD_DEFAULTS["width"],
        height: float = _WORLD_DEFAULTS["height"],
        walls: Iterable[Wall] = (),
        marks: Iterable[FloorMark] = (),
        floor_reflectance: float = FLOOR_REFLECTANCE,
    ) -> None:
        self._width = _checks.number("width", width, minimum=0)
        self._height = _checks.number("height", height, minimum=0)
        self._floor_reflectance = _reflectance("floor_reflectance", floor_reflectance)
        self._walls: list[Wall] = []
        self._marks: list[FloorMark] = []
        for i, wall in enumerate(_checks.sequence("walls", walls)):
            if not isinstance(wall, Wall):
                raise FieldError(f"walls[{i}]", f"expected a Wall, got {_checks.show(wall)}")
            self._walls.append(wall)
        for i, mark in enumerate(_checks.sequence("marks", marks)):
            if not isinstance(mark, FloorMark):
                raise FieldError(f"marks[{i}]", f"expected a FloorMark, got {_checks.show(mark)}")
            self._marks.append(mark)

    @property
    def width(self) -> float:
        return self._width

    @property
    def height(self) -> float:
        return self._height

    @property
    def floor_reflectance(self) -> float:
        return self._floor_reflectance

    @property
    def walls(self) -> tuple[Wall, ...]:
        return tuple(self._walls)

    @property
    def marks(self) -> tuple[FloorMark, ...]:
        return tuple(self._marks)

    def add_wall(self, start: PointLike, end: PointLike, thickness: float = 0.0) -> Wall:
        wall = Wall(start, end, thickness)
        self._walls.append(wall)
        return wall

    def add_mark(
        self,
        start: PointLike,
        end: PointLike,
        width: float = 2.0,
        reflectance: float = MARK_REFLECTANCE,
    ) -> FloorMark:
        mark = FloorMark(start, end, width, reflectance)
        self._marks.append(mark)
        return mark

    def add_line(
        self,
        points: Iterable[PointLike],
        width: float = 2.0,
        reflectance: float = MARK_REFLECTANCE,
    ) -> list[FloorMark]:
        """A line through `points` (at least two), as one floor mark per piece."""
        corners = [
            _checks.point(f"points[{i}]", p)
            for i, p in enumerate(_checks.sequence("points", points))
        ]
        if len(corners) < 2:
            raise FieldError("points", f"a line needs at least 2 points, got {len(corners)}")
        _checks.number("width", width, minimum=0)
        _reflectance("reflectance", reflectance)
        marks = [FloorMark(a, b, width, reflectance) for a, b in zip(corners, corners[1:])]
        self._marks.extend(marks)
        return marks

    if TYPE_CHECKING:

        @overload
        def distance_to_marks(self, x: float, y: float) -> float: ...
        @overload
        def distance_to_marks(self, x: ArrayLike, y: ArrayLike) -> NDArray[np.float64]: ...

    def distance_to_marks(
        self, x: float | ArrayLike, y: float | ArrayLike
    ) -> float | NDArray[np.float64]:
        """Distance (cm) from the point to the nearest mark's centre line; inf without marks.

        Given arrays of x and y (any shapes that broadcast together), returns the array of the
        distances of every point, of the same shape, computed by numpy: the way to score a whole
        trajectory, as in `world.distance_to_marks(poses[:, 0], poses[:, 1])` with
        `sim.trajectory_array()`.
        """
        if isinstance(x, _SCALARS) and isinstance(y, _SCALARS):
            return min((mark.distance_to(x, y) for mark in self._marks), default=math.inf)
        return _distances_to_marks(self._marks, x, y)

    def __repr__(self) -> str:
        return (
            f"World(width={self._width:g}, height={self._height:g}, "
            f"walls={len(self._walls)}, marks={len(self._marks)})"
        )


class _Boolean:
    """True or False."""

    def check(self, field: str, value: object) -> bool:
        return _checks.boolean(field, value)

    def to_native(self, value: bool) -> bool:
        return value


class _Choice:
    """One of the names of `codes`, passed to the simulator as its code."""

    def __init__(self, what: str, codes: dict[str, int]):
        self.what, self.codes = what, codes

    def check(self, field: str, value: object) -> str:
        if not isinstance(value, str) or value not in self.codes:
            expected = ", ".join(repr(name) for name in self.codes)
            raise FieldError(
                field, f"unknown {self.what} {_checks.show(value)} (expected one of {expected})"
            )
        return value

    def to_native(self, value: str) -> int:
        return self.codes[value]

    def from_native(self, code: int) -> str:
        return next(name for name, known in self.codes.items() if known == code)


class _Items:
    """`count` values, each by `rule`, as a tuple (a list for the simulator)."""

    def __init__(self, rule: _Rule, count: int):
        self.rule, self.count = rule, count

    def check(self, field: str, value: object) -> tuple[Any, ...]:
        items = _checks.sequence(field, value, self.count)
        return tuple(self.rule.check(f"{field}[{i}]", item) for i, item in enumerate(items))

    def to_native(self, value: tuple[Any, ...]) -> list[Any]:
        return list(value)


class _Optional:
    """None (the feature is off), or a value by `rule`."""

    def __init__(self, rule: _Rule):
        self.rule = rule

    def check(self, field: str, value: object) -> Any:
        return None if value is None else self.rule.check(field, value)

    def to_native(self, value: Any) -> Any:
        return None if value is None else self.rule.to_native(value)


class _PoseRule:
    """A pose (x, y, theta), as a Pose."""

    def check(self, field: str, value: object) -> Pose:
        return _pose(field, value)

    def to_native(self, value: Pose) -> tuple[float, float, float]:
        return (value.x, value.y, value.theta)


_BOOLEAN = _Boolean()


def _rule(declared: dict[str, Any]) -> _Rule:
    """The rule that a row of the simulator's schema declares."""
    kind = declared["kind"]
    rule: _Rule
    if kind == "number":
        rule = _checks.Number(minimum=declared["minimum"], positive=declared["positive"])
    elif kind == "integer":
        rule = _checks.Integer(declared["low"], declared["high"])
    elif kind == "boolean":
        rule = _BOOLEAN
    elif kind == "choice":
        rule = _Choice(declared["what"], declared["codes"])
    else:
        rule = _PoseRule()
    if declared["count"]:
        rule = _Items(rule, declared["count"])
    if declared["optional"]:
        rule = _Optional(rule)
    return rule


def _table(record: str) -> tuple[tuple[str, str, _Rule], ...]:
    """A record's fields: its name, the simulator's key for it, and its rule. A record's checks
    are these rules, and it becomes the simulator's configuration through this table; world
    files take its names as keys."""
    return tuple((row["name"], row["key"], _rule(row["rule"])) for row in _SCHEMA[record])


def _defaults(table: tuple[tuple[str, str, _Rule], ...], record: str) -> dict[str, Any]:
    """The simulator's defaults of a record's fields, as the record holds them (a required
    field has none)."""
    result = {}
    for name, _, rule in table:
        default = _ROWS[record][name]["default"]
        if default is not None or isinstance(rule, _Optional):
            result[name] = (
                rule.from_native(default)
                if isinstance(rule, _Choice)
                else rule.check(name, default)
            )
    return result


_ROBOT_FIELDS = _table("robot")
_ROBOT_DEFAULTS = _defaults(_ROBOT_FIELDS, "robot")
_FLOOR_SENSOR_FIELDS = _table("floor_sensor")
_FLOOR_SENSOR_DEFAULTS = _defaults(_FLOOR_SENSOR_FIELDS, "floor_sensor")
_DISTANCE_SENSOR_FIELDS = _table("distance_sensor")
_DISTANCE_SENSOR_DEFAULTS = _defaults(_DISTANCE_SENSOR_FIELDS, "distance_sensor")
_REFLECTANCE_SENSOR_FIELDS = _table("reflectance_sensor")
_REFLECTANCE_SENSOR_DEFAULTS = _defaults(_REFLECTANCE_SENSOR_FIELDS, "reflectance_sensor")
_BUMPER_SENSOR_FIELDS = _table("bumper_sensor")
_BUMPER_SENSOR_DEFAULTS = _defaults(_BUMPER_SENSOR_FIELDS, "bumper_sensor")


def _checked_fields(
    table: tuple[tuple[str, str, _Rule], ...], given: dict[str, Any]
) -> dict[str, Any]:
    """The values of `given` for the fields of `table`, each checked by its rule."""
    return {name: rule.check(name, given[name]) for name, _, rule in table}


class _MountedSensor(_Record):
    """Base of the sensor records (what a list of sensors of different kinds holds, to type
    checkers): a sensor on analog `port`, mounted at (`x`, `y`) on the robot. `_table` lists a
    kind's fields, `_kind` is the simulator's code for it."""

    _table: tuple[tuple[str, str, _Rule], ...] = ()
    _kind = 0
    port: int
    x: float
    y: float

    def _native_record(self) -> dict[str, Any]:
        """The sensor as the simulator's record, keyed like the robot's configuration."""
        return {
            "kind": self._kind,
            **{key: rule.to_native(getattr(self, name)) for name, key, rule in self._table},
        }


# Generated by scripts/generate_records.py from opticline._sim.schema(): do not edit by hand.
# <generated-records>
class _RobotFields(_Record):
    """The fields of `Robot`, each checked by its rule."""

    __match_args__ = (
        "footprint_width",
        "footprint_length",
        "offset_forward",
        "offset_lateral",
        "drive",
        "wheel_radius",
        "track_width",
        "wheel_base",
        "left_motor",
        "right_motor",
        "left_inverted",
        "right_inverted",
        "wheel_motors",
        "wheel_inverted",
        "motor_time_constant",
        "viscous_friction",
        "coulomb_friction",
        "start",
        "encoder_ticks_per_rev",
        "max_wheel_speed",
        "wheel_gains",
        "wheel_radius_scales",
        "traction",
        "gyro_bias",
        "gyro_bias_walk",
        "gyro_noise",
    )
    _fields = __match_args__
    _table = _ROBOT_FIELDS
    footprint_width: float
    footprint_length: float
    offset_forward: float
    offset_lateral: float
    drive: str
    wheel_radius: float
    track_width: float
    wheel_base: float
    left_motor: int
    right_motor: int
    left_inverted: bool
    right_inverted: bool
    wheel_motors: tuple[int, int, int, int]
    wheel_inverted: tuple[bool, bool, bool, bool]
    motor_time_constant: float
    viscous_friction: float
    coulomb_friction: float
    start: Pose
    encoder_ticks_per_rev: int
    max_wheel_speed: float | None
    wheel_gains: tuple[float, float, float, float]
    wheel_radius_scales: tuple[float, float, float, float]
    traction: float | None
    gyro_bias: float
    gyro_bias_walk: float
    gyro_noise: float

    def __init__(
        self,
        footprint_width: float = _ROBOT_DEFAULTS["footprint_width"],
        footprint_length: float = _ROBOT_DEFAULTS["footprint_length"],
        offset_forward: float = _ROBOT_DEFAULTS["offset_forward"],
        offset_lateral: float = _ROBOT_DEFAULTS["offset_lateral"],
        drive: str = _ROBOT_DEFAULTS["drive"],
        wheel_radius: float = _ROBOT_DEFAULTS["wheel_radius"],
        track_width: float = _ROBOT_DEFAULTS["track_width"],
        wheel_base: float = _ROBOT_DEFAULTS["wheel_base"],
        left_motor: int = _ROBOT_DEFAULTS["left_motor"],
        right_motor: int = _ROBOT_DEFAULTS["right_motor"],
        left_inverted: bool = _ROBOT_DEFAULTS["left_inverted"],
        right_inverted: bool = _ROBOT_DEFAULTS["right_inverted"],
        wheel_motors: tuple[int, int, int, int] = _ROBOT_DEFAULTS["wheel_motors"],
        wheel_inverted: tuple[bool, bool, bool, bool] = _ROBOT_DEFAULTS["wheel_inverted"],
        motor_time_constant: float = _ROBOT_DEFAULTS["motor_time_constant"],
        viscous_friction: float = _ROBOT_DEFAULTS["viscous_friction"],
        coulomb_friction: float = _ROBOT_DEFAULTS["coulomb_friction"],
        start: PoseLike = _ROBOT_DEFAULTS["start"],
        encoder_ticks_per_rev: int = _ROBOT_DEFAULTS["encoder_ticks_per_rev"],
        max_wheel_speed: float | None = _ROBOT_DEFAULTS["max_wheel_speed"],
        wheel_gains: tuple[float, float, float, float] = _ROBOT_DEFAULTS["wheel_gains"],
        wheel_radius_scales: tuple[float, float, float, float] = _ROBOT_DEFAULTS[
            "wheel_radius_scales"
        ],
        traction: float | None = _ROBOT_DEFAULTS["traction"],
        gyro_bias: float = _ROBOT_DEFAULTS["gyro_bias"],
        gyro_bias_walk: float = _ROBOT_DEFAULTS["gyro_bias_walk"],
        gyro_noise: float = _ROBOT_DEFAULTS["gyro_noise"],
    ) -> None:
        """The fields, each checked by its rule:

        - footprint_width: extent of the footprint across the heading, cm
        - footprint_length: extent of the footprint along the heading, cm
        - offset_forward: the pose point lies this far ahead of the footprint's centre, cm
        - offset_lateral: the footprint's centre lies this far left of the pose point, cm
        - drive: two wheels (differential) or four (front-left, front-right, rear-left, rear-right)
        - wheel_radius: nominal wheel radius, m
        - track_width: left-to-right wheel distance, m
        - wheel_base: front-to-rear wheel distance (four-wheel), m
        - left_motor: command index of the left wheel
        - right_motor: command index of the right wheel
        - left_inverted: negate the left wheel's command
        - right_inverted: negate the right wheel's command
        - wheel_motors: command index of each wheel (four-wheel)
        - wheel_inverted: negate each wheel's command (four-wheel)
        - motor_time_constant: time for a wheel's speed to approach its command, s
        - viscous_friction: deceleration per unit wheel speed, 1/s
        - coulomb_friction: constant deceleration of a wheel, rad/s^2
        - start: initial pose (x, y in cm, theta in rad)
        - encoder_ticks_per_rev: ticks per revolution of every wheel's encoder
        - max_wheel_speed: every wheel's command is clamped to +-this, rad/s; None: unlimited
        - wheel_gains: speed each wheel settles at per unit of command
        - wheel_radius_scales: each wheel's true radius over `wheel_radius`
        - traction: most acceleration a wheel gives the ground, m/s^2; None: never slips
        - gyro_bias: constant gyro rate error, rad/s
        - gyro_bias_walk: random walk of the gyro's bias, rad/s per root second
        - gyro_noise: white noise on each gyro reading, standard deviation in rad
        """
        self.__dict__.update(_checked_fields(_ROBOT_FIELDS, locals()))


class _FloorSensorFields(_MountedSensor):
    """The fields of `FloorSensor`, each checked by its rule."""

    __match_args__ = ("port", "x", "y")
    _fields = __match_args__
    _table = _FLOOR_SENSOR_FIELDS
    port: int
    x: float
    y: float

    def __init__(
        self,
        port: int,
        x: float = _FLOOR_SENSOR_DEFAULTS["x"],
        y: float = _FLOOR_SENSOR_DEFAULTS["y"],
    ) -> None:
        """The fields, each checked by its rule:

        - port: analog port the sensor is read on
        - x: forward mounting coordinate, cm
        - y: lateral mounting coordinate (left), cm
        """
        self.__dict__.update(_checked_fields(_FLOOR_SENSOR_FIELDS, locals()))


class _DistanceSensorFields(_MountedSensor):
    """The fields of `DistanceSensor`, each checked by its rule."""

    __match_args__ = ("port", "x", "y", "angle", "max_range", "noise")
    _fields = __match_args__
    _table = _DISTANCE_SENSOR_FIELDS
    port: int
    x: float
    y: float
    angle: float
    max_range: float
    noise: float

    def __init__(
        self,
        port: int,
        x: float = _DISTANCE_SENSOR_DEFAULTS["x"],
        y: float = _DISTANCE_SENSOR_DEFAULTS["y"],
        angle: float = _DISTANCE_SENSOR_DEFAULTS["angle"],
        max_range: float = _DISTANCE_SENSOR_DEFAULTS["max_range"],
        noise: float = _DISTANCE_SENSOR_DEFAULTS["noise"],
    ) -> None:
        """The fields, each checked by its rule:

        - port: analog port the sensor is read on
        - x: forward mounting coordinate, cm
        - y: lateral mounting coordinate (left), cm
        - angle: direction of the ray from the heading, rad
        - max_range: farthest wall it sees, cm
        - noise: standard deviation of the noise on each reading, counts
        """
        self.__dict__.update(_checked_fields(_DISTANCE_SENSOR_FIELDS, locals()))


class _ReflectanceSensorFields(_MountedSensor):
    """The fields of `ReflectanceSensor`, each checked by its rule."""

    __match_args__ = ("port", "x", "y", "spot_radius", "noise", "ambient")
    _fields = __match_args__
    _table = _REFLECTANCE_SENSOR_FIELDS
    port: int
    x: float
    y: float
    spot_radius: float
    noise: float
    ambient: float

    def __init__(
        self,
        port: int,
        x: float = _REFLECTANCE_SENSOR_DEFAULTS["x"],
        y: float = _REFLECTANCE_SENSOR_DEFAULTS["y"],
        spot_radius: float = _REFLECTANCE_SENSOR_DEFAULTS["spot_radius"],
        noise: float = _REFLECTANCE_SENSOR_DEFAULTS["noise"],
        ambient: float = _REFLECTANCE_SENSOR_DEFAULTS["ambient"],
    ) -> None:
        """The fields, each checked by its rule:

        - port: analog port the sensor is read on
        - x: forward mounting coordinate, cm
        - y: lateral mounting coordinate (left), cm
        - spot_radius: radius of the spot it sees, cm
        - noise: standard deviation of the noise on each reading, counts
        - ambient: offset added to each reading, counts
        """
        self.__dict__.update(_checked_fields(_REFLECTANCE_SENSOR_FIELDS, locals()))


class _BumperSensorFields(_MountedSensor):
    """The fields of `BumperSensor`, each checked by its rule."""

    __match_args__ = ("port", "side", "x", "y")
    _fields = __match_args__
    _table = _BUMPER_SENSOR_FIELDS
    port: int
    side: str
    x: float
    y: float

    def __init__(
        self,
        port: int,
        side: str = _BUMPER_SENSOR_DEFAULTS["side"],
        x: float = _BUMPER_SENSOR_DEFAULTS["x"],
        y: float = _BUMPER_SENSOR_DEFAULTS["y"],
    ) -> None:
        """The fields, each checked by its rule:

        - port: analog port the sensor is read on
        - side: the side of the robot it sits on
        - x: forward mounting coordinate, cm
        - y: lateral mounting coordinate (left), cm
        """
        self.__dict__.update(_checked_fields(_BUMPER_SENSOR_FIELDS, locals()))


# </generated-records>


class Robot(_RobotFields):
    """The robot's body and drive.

    The footprint is a `footprint_length` x `footprint_width` rectangle; the pose point lies
    `offset_forward` ahead of its centre, and the centre lies `offset_lateral` to the left of the
    pose point. A differential drive uses `left_motor` and `right_motor` (command indices) and
    their inversions; a four-wheel drive uses `wheel_motors` and `wheel_inverted`, ordered
    front-left, front-right, rear-left, rear-right. Wheel speeds approach their commands with
    `motor_time_constant` (s), slowed by `viscous_friction` (1/s) and `coulomb_friction`
    (rad/s^2). `start` is the initial pose. Every wheel carries an encoder of
    `encoder_ticks_per_rev` ticks per revolution (read with `ternsim.read_encoder`).

    The imperfections of a real robot (all off by default; wheel i is 0 left, 1 right for a
    differential drive, else front-left, front-right, rear-left, rear-right):

    - `max_wheel_speed` (rad/s, None: unlimited): every wheel's command is clamped to +-this, the
      motor's free speed at full power.
    - `wheel_gains`: the speed wheel i settles at per unit of command (before friction), so
      (1.0, 0.97, 1.0, 1.0) makes the right motor 3 % weaker.
    - `wheel_radius_scales`: wheel i's true radius is `wheel_radius` times its scale. The ground
      moves with the true radius, the encoders count rotation: odometry with the nominal radius
      is off by the scale.
    - `traction` (m/s^2, None: never slips): the most acceleration a wheel can give the ground.
      Beyond it the wheel slips: it turns (and its encoder counts) as the motor drives it, while
      its ground speed changes by at most `traction` x dt per step.
    - The gyro read by `ternsim.read_gyro`: a constant `gyro_bias` (rad/s), a bias that drifts as
      a random walk of `gyro_bias_walk` (rad/s per square root of a second) and white noise of
      standard deviation `gyro_noise` (rad) on every reading.

    Their noise comes from the simulation's `seed`.
    """

    def _native_config(self) -> dict[str, Any]:
        """The robot as the simulator's configuration fields."""
        return {
            native_name: rule.to_native(getattr(self, name))
            for name, native_name, rule in _ROBOT_FIELDS
        }


class FloorSensor(_FloorSensorFields):
    """A reflectance sensor looking at the floor, on analog `port`: it reads 0 over a floor mark
    and 1023 elsewhere.

    Mounting (as for every sensor): the sensor sits `x` - `offset_forward` cm ahead of the pose
    point and `y` - `offset_lateral` cm to its left, with the robot's footprint offsets; with
    zero offsets (`x`, `y`) is simply the position relative to the pose point."""

    _kind = _NATIVE.FLOOR_SENSOR


class DistanceSensor(_DistanceSensorFields):
    """A distance sensor on analog `port`, mounted like a `FloorSensor`, casting a ray `angle`
    rad from the heading against the walls; it sees walls up to `max_range` cm. `noise` is the
    standard deviation (in reading counts) of the Gaussian noise on each reading, clamped to
    0..1023 and seeded by the simulation's `seed` like a `ReflectanceSensor`'s; 0 by default."""

    _kind = _NATIVE.DISTANCE_SENSOR


class ReflectanceSensor(_ReflectanceSensorFields):
    """An analog reflectance sensor looking at the floor, on analog `port`, mounted like a
    `FloorSensor`.

    It sees a circular spot of `spot_radius` cm and reads how dark it is: with r the spot's
    reflectance (the floor's and the marks' blended by the share of the spot they cover), the
    reading is (1 - r) x 1023 + `ambient` + Gaussian noise of standard deviation `noise`,
    clamped to 0..1023. A dark line on a light floor therefore reads high, as `IRSensor` expects
    of black. The noise comes from a generator seeded by the simulation's `seed`, so on the
    deterministic clock a run repeats exactly."""

    _kind = _NATIVE.REFLECTANCE_SENSOR


class BumperSensor(_BumperSensorFields):
    """A bumper on analog `port`, on the `side` of the robot ("front", "back", "left" or
    "right"): it reads 1023 while the robot pushes against a wall on that side, else 0. It is
    pressed when in the last step a wall stopped or deflected the robot (`Simulation.wall_contact`)
    with a contact normal within 45 degrees of the side's direction (a wall hit square on
    presses one bumper, a corner met at exactly 45 degrees two). (`x`, `y`) is where plots draw
    it, mounted like a `FloorSensor`."""

    _kind = _NATIVE.BUMPER_SENSOR


Sensor = FloorSensor | DistanceSensor | ReflectanceSensor | BumperSensor


def check_sensors(sensors: Iterable[_MountedSensor]) -> tuple[Sensor, ...]:
    """The sensors as a tuple; refuses anything but sensors and two sensors on one port."""
    result = []
    ports: dict[int, int] = {}
    for i, sensor in enumerate(_checks.sequence("sensors", sensors)):
        if not isinstance(sensor, (FloorSensor, DistanceSensor, ReflectanceSensor, BumperSensor)):
            raise FieldError(
                f"sensors[{i}]",
                "expected a FloorSensor, DistanceSensor, ReflectanceSensor or BumperSensor, "
                f"got {_checks.show(sensor)}",
            )
        if sensor.port in ports:
            raise FieldError(
                f"sensors[{i}].port",
                f"port {sensor.port} already has a sensor (sensors[{ports[sensor.port]}])",
            )
        ports[sensor.port] = i
        result.append(sensor)
    return tuple(result)
