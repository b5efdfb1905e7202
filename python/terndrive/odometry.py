"""Pose from wheel encoders: each update moves the estimate along the arc that the two wheels'
travel since the previous update describes."""

from __future__ import annotations

import math
from typing import NamedTuple

import foundation

from . import _checks, _native
from .kinematics import DEFAULT_TICKS_PER_REV

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable


def wrap_angle(theta: float) -> float:
    """`theta` (rad) brought into -pi..pi."""
    return math.remainder(theta, math.tau)


class OdometryPose(NamedTuple):
    """A pose estimate: `x`, `y` in cm (the simulator's unit) and `theta` in rad, -pi..pi."""

    x: float
    y: float
    theta: float

    def to_foundation(self) -> foundation.Pose:
        """The estimate as a `foundation.Pose`: position (x, y, 0) in cm and heading theta, rounded
        to single precision as that type stores them."""
        pose = foundation.Pose()
        pose.position = (self.x, self.y, 0.0)
        pose.heading = self.theta
        return pose


def _pose(name: str, value: Iterable[float]) -> OdometryPose:
    items = tuple(value)
    if len(items) != 3:
        raise ValueError(f"{name}: expected (x, y, theta), got {len(items)} values")
    x, y, theta = (
        _checks.number(f"{name}.{field}", v) for field, v in zip(OdometryPose._fields, items)
    )
    return OdometryPose(x, y, wrap_angle(theta))


# Looked up once for Odometry.update, which runs on every control step.
_isfinite, _sin, _cos, _remainder, _TAU = (
    math.isfinite,
    math.sin,
    math.cos,
    math.remainder,
    math.tau,
)
_new_tuple = tuple.__new__

#: Narrowest and widest wheel radius and track width (m) that odometry integrates: within these
#: the travel of any 64-bit count, and the turn it makes, stay finite.
MIN_LENGTH, MAX_LENGTH = 1e-6, 1e6


def _length(name: str, value: float) -> float:
    result = _checks.number(name, value, positive=True)
    if not MIN_LENGTH <= result <= MAX_LENGTH:
        raise ValueError(
            f"{name}: must be from {MIN_LENGTH:g} to {MAX_LENGTH:g} m to integrate, got {result!r}"
        )
    return result


def _tick_pair(value: tuple[int, int]) -> tuple[int, int]:
    items = tuple(value)
    if len(items) != 2:
        raise ValueError(f"ticks: expected (left, right), got {len(items)} values")
    return _checks.ticks("ticks[0]", items[0]), _checks.ticks("ticks[1]", items[1])


def _heading(name: str, value: float | None) -> float | None:
    return None if value is None else _checks.number(name, value)


class Odometry:
    """Dead reckoning for a differential drive from its two wheel encoders, and a gyro if it has
    one.

    `update(left_ticks, right_ticks)` takes the encoders' running counts (whole ticks, positive
    when the wheel drives the robot forward) and moves the estimate by the travel since the
    previous update. Between two updates the robot is taken to move along a circular arc (a
    straight line when both wheels travelled alike): that is exact whenever the wheel speeds
    kept their ratio, so the estimate does not depend on how often it is updated, and it does
    not drift by the step-size error that adding straight pieces would make on a curve.

    With `heading` (a gyro's angle in rad, counter-clockwise, from any zero) the turn of an update
    is the gyro's since the previous update, and the estimate's heading is the gyro's plus an
    offset taken where the pose was set: at construction or `reset` when a heading is given
    there, else at the first update that gives one. Wheels that slip then no longer turn the
    estimate, though their travel still moves it.

    Odometry knows only what the wheels did: when they slip or spin against an obstacle, the
    estimate moves on while the robot stands still, and the error stays in every later pose.

    The encoders' counts at construction are `ticks` (left, right); `start` is the pose there.
    `wheel_radius` and `track_width` (m) must be from `MIN_LENGTH` to `MAX_LENGTH`.
    """

    def __init__(
        self,
        wheel_radius: float,
        track_width: float,
        ticks_per_rev: int = DEFAULT_TICKS_PER_REV,
        start: Iterable[float] = (0.0, 0.0, 0.0),
        *,
        ticks: tuple[int, int] = (0, 0),
        heading: float | None = None,
    ):
        self.wheel_radius = _length("wheel_radius", wheel_radius)
        self.track_width = _length("track_width", track_width)
        self.ticks_per_rev = _checks.ticks_per_rev(ticks_per_rev)
        # Wheel travel (m) per tick.
        self._metres_per_tick = 2.0 * math.pi * self.wheel_radius / self.ticks_per_rev
        self._left, self._right = _tick_pair(ticks)
        self._pose = _pose("start", start)
        self._distance = 0.0
        self._offset = self._offset_from(_heading("heading", heading))

    def _offset_from(self, heading: float | None) -> float | None:
        """The offset that brings the gyro's `heading` to the estimate's."""
        return None if heading is None else self._pose.theta - heading

    @_native.fast_method("odometry_update", OdometryPose)
    def update(
        self, left_ticks: int, right_ticks: int, heading: float | None = None
    ) -> OdometryPose:
        """Moves the estimate by the wheels' travel since the previous update and returns it; with
        `heading` (rad, the gyro's) the turn is the gyro's. Nothing changes when it raises."""
        # Calls with plain ints and floats, or values of types the checks have accepted before,
        # are answered natively (`odometryUpdate` in bind_control.cpp, the same arithmetic); this
        # body takes the others. Plain values pass without a call here too; any other value takes
        # the full check (and its error).
        left = left_ticks if type(left_ticks) is int else _checks.ticks("left_ticks", left_ticks)
        right = (
            right_ticks if type(right_ticks) is int else _checks.ticks("right_ticks", right_ticks)
        )
        if heading is None:
            gyro = None
        elif type(heading) is float and _isfinite(heading):
            gyro = heading
        else:
            gyro = _checks.number("heading", heading)
        # Differences of the integer counts are exact however large the counts have grown; a
        # difference too large for a float raises here, before anything is recorded.
        d_left = (left - self._left) * self._metres_per_tick
        d_right = (right - self._right) * self._metres_per_tick
        distance = 0.5 * (d_left + d_right)  # m, along the arc
        x, y, theta = self._pose
        offset = self._offset
        if gyro is None:
            turn = (d_right - d_left) / self.track_width  # rad
        else:
            if offset is None:
                offset = theta + (d_right - d_left) / self.track_width - gyro
            turn = _remainder(gyro + offset - theta, _TAU)
        half = 0.5 * turn
        # The chord of an arc of length s turning by turn is s * sin(half) / half long and points
        # along the heading half-way through the turn.
        chord = distance * _sin(half) / half if half else distance
        heading_mid = theta + half
        new_x = x + 100.0 * chord * _cos(heading_mid)
        new_y = y + 100.0 * chord * _sin(heading_mid)
        new_theta = _remainder(theta + turn, _TAU)
        if not (_isfinite(new_x) and _isfinite(new_y) and _isfinite(new_theta)):
            raise ValueError(
                f"update: the travel since the last update ({left - self._left}, "
                f"{right - self._right} ticks) gives a pose beyond a float's range; nothing was "
                "recorded"
            )
        # Recorded only now that the pose is known: an update that raised loses no travel.
        self._left, self._right, self._offset = left, right, offset
        # tuple.__new__ builds the named tuple without the Python-level __new__ it defines.
        self._pose = pose = _new_tuple(OdometryPose, (new_x, new_y, new_theta))
        self._distance += abs(distance) * 100.0
        return pose

    @property
    def pose(self) -> OdometryPose:
        """The estimate after the last update (or reset)."""
        return self._pose

    @property
    def distance(self) -> float:
        """Path length (cm) the pose point has covered by the estimate, every update counted
        as its arc; a turn in place adds nothing."""
        return self._distance

    @property
    def ticks(self) -> tuple[int, int]:
        """The encoder counts (left, right) of the last update."""
        return (self._left, self._right)

    def reset(
        self,
        pose: Iterable[float] = (0.0, 0.0, 0.0),
        *,
        ticks: tuple[int, int] | None = None,
        heading: float | None = None,
    ) -> None:
        """Sets the estimate to `pose` (x, y in cm, theta in rad). `ticks` (left, right) are the
        encoders' counts now (after zeroing them, (0, 0)); without it later updates count the
        travel from the last update's counts. `heading` is the gyro's angle now, which takes the
        gyro's offset here; without it the next update that gives a heading takes it."""
        new_pose = _pose("pose", pose)
        counts = None if ticks is None else _tick_pair(ticks)
        gyro = _heading("heading", heading)
        self._pose = new_pose
        if counts is not None:
            self._left, self._right = counts
        self._distance = 0.0
        self._offset = self._offset_from(gyro)

    def foundation_pose(self) -> foundation.Pose:
        """The estimate as a `foundation.Pose` (see `OdometryPose.to_foundation`)."""
        return self._pose.to_foundation()

    def __repr__(self) -> str:
        return (
            f"Odometry(wheel_radius={self.wheel_radius!r}, track_width={self.track_width!r}, "
            f"ticks_per_rev={self.ticks_per_rev!r}, pose={tuple(self._pose)!r})"
        )
