"""Differential-drive kinematics: wheel speeds to a chassis velocity and back."""

from __future__ import annotations

import math

import foundation

from . import _checks

#: Encoder ticks per wheel revolution that `foundation.MotorCalibration`'s default scale means.
DEFAULT_TICKS_PER_REV = 1440


class DifferentialDrive:
    """Two wheels of radius `wheel_radius` (m) on one axle, `track_width` (m) apart, each with an
    encoder of `ticks_per_rev` ticks per revolution.

    Wheel speeds are in rad/s of the wheel (positive drives the robot forward); the chassis
    velocity has `vx` in m/s along the heading, `vy` 0 and `wz` in rad/s counter-clockwise.
    """

    def __init__(
        self,
        wheel_radius: float,
        track_width: float,
        ticks_per_rev: int = DEFAULT_TICKS_PER_REV,
    ):
        self.wheel_radius = _checks.number("wheel_radius", wheel_radius, positive=True)
        self.track_width = _checks.number("track_width", track_width, positive=True)
        self.ticks_per_rev = _checks.ticks_per_rev(ticks_per_rev)

    @property
    def ticks_to_rad(self) -> float:
        """Wheel angle (rad) per encoder tick."""
        return 2.0 * math.pi / self.ticks_per_rev

    def to_chassis(self, left: float, right: float) -> foundation.ChassisVelocity:
        """The chassis velocity of wheel speeds `left` and `right` (rad/s)."""
        left = _checks.number("left", left)
        right = _checks.number("right", right)
        r = self.wheel_radius
        return foundation.ChassisVelocity(
            0.5 * r * (left + right), 0.0, r * (right - left) / self.track_width
        )

    def to_wheels(
        self, vx: float | foundation.ChassisVelocity, wz: float = 0.0
    ) -> tuple[float, float]:
        """Wheel speeds (left, right) in rad/s for a forward speed `vx` (m/s) and a turn rate `wz`
        (rad/s), or for a `foundation.ChassisVelocity` (its `vy` must be 0: two wheels on one
        axle cannot move sideways)."""
        if isinstance(vx, foundation.ChassisVelocity):
            chassis = vx
            if chassis.vy != 0.0:
                raise ValueError(
                    f"vy: a differential drive cannot move sideways, got vy={chassis.vy!r}"
                )
            vx, wz = chassis.vx, chassis.wz
        vx = _checks.number("vx", vx)
        wz = _checks.number("wz", wz)
        half_track = 0.5 * self.track_width
        return (
            (vx - wz * half_track) / self.wheel_radius,
            (vx + wz * half_track) / self.wheel_radius,
        )

    def ticks_to_meters(self, ticks: int) -> float:
        """Distance (m) a wheel rolls while its encoder counts `ticks`."""
        return _checks.ticks("ticks", ticks) * self.ticks_to_rad * self.wheel_radius

    def calibration(
        self, vel_lpf_alpha: float = 0.5, pid: foundation.PidGains | None = None
    ) -> foundation.MotorCalibration:
        """A `foundation.MotorCalibration` for these encoders, with the filter factor and gains."""
        return foundation.MotorCalibration(
            self.ticks_to_rad, _checks.number("vel_lpf_alpha", vel_lpf_alpha), pid
        )

    def __repr__(self) -> str:
        return (
            f"DifferentialDrive(wheel_radius={self.wheel_radius!r}, "
            f"track_width={self.track_width!r}, ticks_per_rev={self.ticks_per_rev!r})"
        )
