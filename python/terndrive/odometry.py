"""Pose from wheel encoders: each update moves the estimate along the arc that the two wheels'
travel since the previous update describes."""

from __future__ import annotations

import math
from typing import NamedTuple

import foundation

from . import _checks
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


class Odometry:
    """Dead reckoning for a differential drive from its two wheel encoders.

    `update(left_ticks, right_ticks)` takes the encoders' running counts (whole ticks, positive
    when the wheel drives the robot forward) and moves the estimate by the travel since the
    previous update. Between two updates the robot is taken to move along a circular arc (a
    straight line when both wheels travelled alike): that is exact whenever the wheel speeds
    kept their ratio, so the estimate does not depend on how often it is updated, and it does
    not drift by the step-size error that adding straight pieces would make on a curve.

    Odometry knows only what the wheels did: when they slip or spin against an obstacle, the
    estimate moves on while the robot stands still, and the error stays in every later pose.

    The encoders' counts at construction are `ticks` (left, right); `start` is the pose there.
    """

    def __init__(
        self,
        wheel_radius: float,
        track_width: float,
        ticks_per_rev: int = DEFAULT_TICKS_PER_REV,
        start: Iterable[float] = (0.0, 0.0, 0.0),
        *,
        ticks: tuple[int, int] = (0, 0),
    ):
        self.wheel_radius = _checks.number("wheel_radius", wheel_radius, positive=True)
        self.track_width = _checks.number("track_width", track_width, positive=True)
        self.ticks_per_rev = _checks.ticks_per_rev(ticks_per_rev)
        # Wheel travel (m) per tick.
        self._metres_per_tick = 2.0 * math.pi * self.wheel_radius / self.ticks_per_rev
        left, right = ticks
        self._left = _checks.ticks("ticks[0]", left)
        self._right = _checks.ticks("ticks[1]", right)
        self._pose = _pose("start", start)
        self._distance = 0.0

    def update(self, left_ticks: int, right_ticks: int) -> OdometryPose:
        """Moves the estimate by the wheels' travel since the previous update and returns it."""
        left = _checks.ticks("left_ticks", left_ticks)
        right = _checks.ticks("right_ticks", right_ticks)
        # Differences of the integer counts are exact however large the counts have grown.
        d_left = (left - self._left) * self._metres_per_tick
        d_right = (right - self._right) * self._metres_per_tick
        self._left, self._right = left, right
        distance = 0.5 * (d_left + d_right)  # m, along the arc
        turn = (d_right - d_left) / self.track_width  # rad
        x, y, theta = self._pose
        half = 0.5 * turn
        # The chord of an arc of length s turning by turn is s * sin(half) / half long and points
        # along the heading half-way through the turn.
        chord = distance * math.sin(half) / half if half else distance
        heading = theta + half
        self._pose = OdometryPose(
            x + 100.0 * chord * math.cos(heading),
            y + 100.0 * chord * math.sin(heading),
            wrap_angle(theta + turn),
        )
        self._distance += abs(distance) * 100.0
        return self._pose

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

    def reset(self, pose: Iterable[float] = (0.0, 0.0, 0.0)) -> None:
        """Sets the estimate to `pose` (x, y in cm, theta in rad); later updates move on from it
        with the travel counted from the last update's ticks."""
        self._pose = _pose("pose", pose)
        self._distance = 0.0

    def foundation_pose(self) -> foundation.Pose:
        """The estimate as a `foundation.Pose` (see `OdometryPose.to_foundation`)."""
        return self._pose.to_foundation()

    def __repr__(self) -> str:
        return (
            f"Odometry(wheel_radius={self.wheel_radius!r}, track_width={self.track_width!r}, "
            f"ticks_per_rev={self.ticks_per_rev!r}, pose={tuple(self._pose)!r})"
        )
