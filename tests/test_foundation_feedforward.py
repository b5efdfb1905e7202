"""Feedforward, FeedforwardController and MotorCalibration from Python, with the views that
`config` and `pid` return."""

import gc
import math
import struct

import foundation
import pytest


@pytest.mark.parametrize(
    "velocity, acceleration, expected",
    [
        (1.0, 0.0, 2.5),
        (-1.0, 0.0, -2.5),
        (0.0, 10.0, 1.0),  # acceleration alone brings no static term
        (-0.0, 0.0, 0.0),
        (1e-9, 0.0, 0.5 + 2e-9),  # no deadband around zero
    ],
    ids=["forward", "backward", "standstill-accelerating", "negative-zero", "tiny"],
)
def test_calculate(velocity, acceleration, expected):
    ff = foundation.FeedforwardController(foundation.Feedforward(kS=0.5, kV=2, kA=0.1))
    assert ff.calculate(velocity, acceleration) == pytest.approx(expected, rel=1e-15)


def test_calculate_defaults_acceleration_and_takes_keywords():
    ff = foundation.FeedforwardController(foundation.Feedforward(0.0, 1.0, 100.0))
    assert ff.calculate(2.0) == 2.0
    assert ff.calculate(velocity=2, acceleration=1) == 102.0


def test_calculate_nan_velocity():
    ff = foundation.FeedforwardController(foundation.Feedforward(0.5, 2.0, 0.1))
    assert math.isnan(ff.calculate(math.nan))


@pytest.mark.parametrize("velocity", [-1e6, -1.0, -0.0, 0.0, 1e-12, 3.0])
def test_default_controller_returns_zero(velocity):
    ff = foundation.FeedforwardController()
    assert ff.calculate(velocity, 5.0) == 0.0
    assert (ff.config.kS, ff.config.kV, ff.config.kA) == (0.0, 0.0, 0.0)


def test_controller_copies_the_constructor_argument():
    coefficients = foundation.Feedforward(0.0, 1.0, 0.0)
    ff = foundation.FeedforwardController(coefficients)
    coefficients.kV = 9.0
    assert ff.calculate(1.0) == 1.0


def test_config_view_changes_the_controller():
    ff = foundation.FeedforwardController()
    ff.config.kV = 2.0
    view = ff.config
    view.kS = 0.5
    assert ff.calculate(1.0) == 2.5


def test_config_view_keeps_the_controller_alive():
    view = foundation.FeedforwardController(foundation.Feedforward(1.0, 2.0, 3.0)).config
    gc.collect()
    view.kA = 4.0
    assert (view.kS, view.kV, view.kA) == (1.0, 2.0, 4.0)


def test_assigning_config_copies_it_in():
    ff = foundation.FeedforwardController()
    view = ff.config
    coefficients = foundation.Feedforward(0.0, 3.0, 0.0)
    ff.config = coefficients
    coefficients.kV = 100.0
    assert ff.calculate(1.0) == 3.0
    assert view.kV == 3.0  # the earlier view shows the copied values


def test_motor_calibration_defaults():
    calibration = foundation.MotorCalibration()
    assert struct.pack(">d", calibration.ticks_to_rad).hex() == "3f71df46a2529d39"
    assert calibration.ticks_to_rad == math.pi / 720
    assert calibration.vel_lpf_alpha == 0.5
    assert calibration.pid is None


@pytest.mark.parametrize(
    "args, kwargs, gains",
    [
        ((0.01, 0.2), {}, None),
        ((0.01, 0.2, None), {}, None),
        ((0.01, 0.2), {"pid": None}, None),
        ((0.01, 0.2, foundation.PidGains(2, 0, 0)), {}, (2.0, 0.0, 0.0)),
        (
            (),
            {"ticks_to_rad": 1, "vel_lpf_alpha": 0, "pid": foundation.PidGains()},
            (1.0, 0.0, 0.0),
        ),
    ],
    ids=["two", "three-none", "keyword-none", "three-gains", "keywords"],
)
def test_motor_calibration_constructors(args, kwargs, gains):
    calibration = foundation.MotorCalibration(*args, **kwargs)
    assert (calibration.pid is None) == (gains is None)
    if gains is not None:
        assert (calibration.pid.kp, calibration.pid.ki, calibration.pid.kd) == gains


def test_motor_calibration_copies_the_gains_argument():
    gains = foundation.PidGains(2, 0, 0)
    calibration = foundation.MotorCalibration(0.01, 0.2, gains)
    gains.kp = 7.0
    assert calibration.pid.kp == 2.0


def test_pid_view_changes_the_record_and_keeps_it_alive():
    calibration = foundation.MotorCalibration()
    calibration.pid = foundation.PidGains()
    view = calibration.pid
    view.ki = 0.5
    assert calibration.pid.ki == 0.5
    del calibration
    gc.collect()
    view.kd = 0.25
    assert (view.kp, view.ki, view.kd) == (1.0, 0.5, 0.25)


def test_pid_assignment_copies_and_none_removes():
    calibration = foundation.MotorCalibration()
    gains = foundation.PidGains(3, 2, 1)
    calibration.pid = gains
    gains.kp = 100.0
    assert calibration.pid.kp == 3.0
    calibration.pid = None
    assert calibration.pid is None
    assert calibration.ticks_to_rad == math.pi / 720
