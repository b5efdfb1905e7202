"""Text forms of the value records: repr and str alike, numbers as a default C++ stream writes
them (six significant digits, general notation)."""

import math

import foundation as f
import pytest


def pose(x, y, z, heading):
    result = f.Pose()
    result.position = [x, y, z]
    result.heading = heading
    return result


CASES = {
    "PidGains-default": (f.PidGains, "PidGains(kp=1, ki=0, kd=0)"),
    "PidConfig-default": (
        f.PidConfig,
        "PidConfig(kp=1, ki=0, kd=0, integral_max=10, "
        "integral_deadband=0.01, derivative_lpf_alpha=0.1, output_min=-10, "
        "output_max=10)",
    ),
    "Feedforward-default": (f.Feedforward, "Feedforward(kS=0, kV=0, kA=0)"),
    "MotorCalibration-default": (
        f.MotorCalibration,
        "MotorCalibration(ticks_to_rad=0.00436332, vel_lpf_alpha=0.5, pid=None)",
    ),
    "MotorCalibration-gains": (
        lambda: f.MotorCalibration(math.pi / 720, 0.5, f.PidGains()),
        "MotorCalibration(ticks_to_rad=0.00436332, vel_lpf_alpha=0.5, "
        "pid=PidGains(kp=1, ki=0, kd=0))",
    ),
    "ChassisVelocity-default": (f.ChassisVelocity, "ChassisVelocity(vx=0, vy=0, wz=0)"),
    "Pose-default": (f.Pose, "Pose(position=[0, 0, 0], heading=0)"),
    "Pose-values": (
        lambda: pose(1.5, -2, 0.25, 0.75),
        "Pose(position=[1.5, -2, 0.25], heading=0.75)",
    ),
    # Single precision read back at six digits.
    "Pose-tenth": (
        lambda: pose(0.1, 1 / 3, 1e-7, 0.1),
        "Pose(position=[0.1, 0.333333, 1e-07], heading=0.1)",
    ),
    # The number format: thirds, exponent notation and its two-digit exponent, signs.
    "PidGains-formats": (
        lambda: f.PidGains(1 / 3, 2e6, 1e-7),
        "PidGains(kp=0.333333, ki=2e+06, kd=1e-07)",
    ),
    "Feedforward-formats": (
        lambda: f.Feedforward(-0.0, 123456, 1234567),
        "Feedforward(kS=-0, kV=123456, kA=1.23457e+06)",
    ),
    "ChassisVelocity-formats": (
        lambda: f.ChassisVelocity(0.0001, 0.00001, -999999.5),
        "ChassisVelocity(vx=0.0001, vy=1e-05, wz=-1e+06)",
    ),
    "PidConfig-nonfinite": (
        lambda: f.PidConfig(kp=math.inf, ki=-math.inf, kd=math.nan),
        "PidConfig(kp=inf, ki=-inf, kd=nan, integral_max=10, "
        "integral_deadband=0.01, derivative_lpf_alpha=0.1, output_min=-10, "
        "output_max=10)",
    ),
}


@pytest.mark.parametrize("make, expected", CASES.values(), ids=CASES.keys())
def test_text_form(make, expected):
    value = make()
    assert repr(value) == expected
    assert str(value) == expected


def test_text_follows_field_changes():
    gains = f.PidGains()
    gains.kd = 0.5
    calibration = f.MotorCalibration()
    calibration.pid = gains
    calibration.pid.kp = 2.0
    assert repr(calibration) == (
        "MotorCalibration(ticks_to_rad=0.00436332, vel_lpf_alpha=0.5, "
        "pid=PidGains(kp=2, ki=0, kd=0.5))"
    )
