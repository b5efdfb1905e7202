"""Closed-loop wheel speed: encoder ticks in, a motor command out."""

from __future__ import annotations

import math

import foundation

from . import _checks, _native

_isfinite, _INF = math.isfinite, math.inf


class WheelVelocityController:
    """Holds one wheel at a target speed: feedforward for the speed asked, PID on what is left.

    Each `update(target, ticks, dt)` measures the wheel's speed from the encoder's count since
    the previous update (`calibration.ticks_to_rad` radians per tick, over `dt` seconds), passes
    it through the calibration's low-pass filter (`vel_lpf_alpha` is the newest sample's
    weight), and returns `feedforward` for the target plus the PID correction of the filtered
    speed's error, with the calibration's gains (no correction when it has none). Speeds are
    in rad/s, the command in the feedforward's command units; with `max_command` the command is
    limited to +-max_command. The PID keeps `foundation.PidConfig`'s defaults for its integral
    (bounded to +-10 rad, frozen within 0.01 rad/s of the target) and its derivative filter.

    `ticks` is the encoder's count at construction.
    """

    def __init__(
        self,
        calibration: foundation.MotorCalibration,
        feedforward: foundation.Feedforward,
        *,
        max_command: float | None = None,
        ticks: int = 0,
    ):
        if not isinstance(calibration, foundation.MotorCalibration):
            raise TypeError(
                f"calibration: expected a foundation.MotorCalibration, got {type(calibration).__name__}"
            )
        if not isinstance(feedforward, foundation.Feedforward):
            raise TypeError(
                f"feedforward: expected a foundation.Feedforward, got {type(feedforward).__name__}"
            )
        self.ticks_to_rad = _checks.number(
            "calibration.ticks_to_rad", calibration.ticks_to_rad, positive=True
        )
        self.alpha = _checks.number("calibration.vel_lpf_alpha", calibration.vel_lpf_alpha)
        if not 0.0 < self.alpha <= 1.0:
            raise ValueError(
                f"calibration.vel_lpf_alpha: must be above 0 and at most 1, got {self.alpha!r}"
            )
        self.max_command = (
            math.inf
            if max_command is None
            else _checks.number("max_command", max_command, positive=True)
        )
        self.feedforward = foundation.FeedforwardController(feedforward)
        gains = calibration.pid
        self._pid: foundation.PidController | None = None
        if gains is not None:
            self._pid = foundation.PidController(
                foundation.PidConfig(
                    kp=gains.kp,
                    ki=gains.ki,
                    kd=gains.kd,
                    output_min=-math.inf,
                    output_max=math.inf,
                )
            )
        self._ticks = _checks.ticks("ticks", ticks)
        self._velocity = 0.0
        self._command = 0.0

    @_native.fast_method("wheel_velocity_update")
    def update(self, target: float, ticks: int, dt: float, acceleration: float = 0.0) -> float:
        """The command for the wheel to reach `target` (rad/s, with the target's `acceleration`
        in rad/s^2 for the feedforward), given the encoder's count `ticks` now and the time `dt`
        (s) since the previous update."""
        # Calls with plain ints and floats, or values of types the checks have accepted before,
        # are answered natively (`wheelVelocityUpdate` in bind_control.cpp, the same arithmetic
        # with the same native controllers); this body takes the others. Finite floats and plain
        # ints pass without a call here too; any other value takes the full check (and its error).
        if type(target) is not float or not _isfinite(target):
            target = _checks.number("target", target)
        count = ticks if type(ticks) is int else _checks.ticks("ticks", ticks)
        if type(dt) is not float or not (0.0 < dt < _INF):
            dt = _checks.number("dt", dt, positive=True)
        if type(acceleration) is not float or not _isfinite(acceleration):
            acceleration = _checks.number("acceleration", acceleration)
        measured = (count - self._ticks) * self.ticks_to_rad / dt
        self._ticks = count
        self._velocity += self.alpha * (measured - self._velocity)
        command = self.feedforward.calculate(target, acceleration)
        if self._pid is not None:
            command += self._pid.update(target - self._velocity, dt)
        self._command = max(-self.max_command, min(self.max_command, command))
        return self._command

    @property
    def velocity(self) -> float:
        """The filtered wheel speed (rad/s) of the last update."""
        return self._velocity

    @property
    def command(self) -> float:
        """The command that the last update returned."""
        return self._command

    def reset(self, ticks: int) -> None:
        """Forgets the speed, the PID's integral and derivative; `ticks` is the count now."""
        self._ticks = _checks.ticks("ticks", ticks)
        self._velocity = 0.0
        self._command = 0.0
        if self._pid is not None:
            self._pid.reset()
