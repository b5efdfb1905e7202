"""PidConfig and PidController from Python: construction, keywords, the update behaviours that
a program sees, reset and set_gains. The algorithm's full table lives in the native tests."""

import math

import foundation
import pytest

DEFAULTS = dict(
    kp=1.0,
    ki=0.0,
    kd=0.0,
    integral_max=10.0,
    integral_deadband=0.01,
    derivative_lpf_alpha=0.1,
    output_min=-10.0,
    output_max=10.0,
)


def fields(config):
    return {name: getattr(config, name) for name in DEFAULTS}


def test_config_defaults():
    assert fields(foundation.PidConfig()) == DEFAULTS


def test_config_positional_order_and_keywords():
    positional = foundation.PidConfig(1, 2, 3, 4, 5, 6, 7, 8)
    assert fields(positional) == dict(zip(DEFAULTS, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]))
    keyword = foundation.PidConfig(output_max=3.5, kd=0.25)
    assert fields(keyword) == {**DEFAULTS, "output_max": 3.5, "kd": 0.25}


def test_config_fields_are_not_validated():
    config = foundation.PidConfig(output_min=5.0, output_max=-5.0, derivative_lpf_alpha=2.0)
    config.integral_max = -1.0
    assert (
        config.output_min,
        config.output_max,
        config.derivative_lpf_alpha,
        config.integral_max,
    ) == (5.0, -5.0, 2.0, -1.0)


def test_controller_copies_its_config():
    config = foundation.PidConfig(kp=2.0)
    pid = foundation.PidController(config)
    config.kp = 100.0
    assert pid.update(1.0, 0.1) == 2.0


@pytest.mark.parametrize(
    "config, calls, expected",
    [
        # kp 1, the integral grows by error*dt, no derivative on the first update.
        (dict(), [(1.0, 0.1)], (1.0, 0.1, 0.0)),
        (dict(), [(1.0, 0.1), (1.0, 0.1)], (1.0, 0.2, 0.0)),
        # dt <= 0: 0.0 and nothing changes.
        (dict(ki=1.0), [(5.0, 0.0)], (0.0, 0.0, 0.0)),
        (dict(ki=1.0), [(5.0, -0.01)], (0.0, 0.0, 0.0)),
        # Saturation at the exact limits.
        (dict(kp=100.0), [(1.0, 0.1)], (10.0, 0.1, 0.0)),
        (dict(kp=100.0), [(-1.0, 0.1)], (-10.0, -0.1, 0.0)),
        # The integral limit holds the integral term at ki * integral_max.
        (dict(kp=0.0, ki=1.0, output_max=100.0), [(100.0, 1.0)] * 3, (10.0, 10.0, 0.0)),
        # alpha 0.1: errors 0 then 1 over dt 0.5 give raw 2 and derivative 0.2.
        (dict(kp=0.0, kd=1.0), [(0.0, 0.5), (1.0, 0.5)], (0.2, 0.5, 0.2)),
    ],
    ids=[
        "first",
        "second",
        "dt-zero",
        "dt-negative",
        "upper-limit",
        "lower-limit",
        "integral-limit",
        "derivative-filter",
    ],
)
def test_update(config, calls, expected):
    pid = foundation.PidController(foundation.PidConfig(**config))
    for error, dt in calls:
        output = pid.update(error, dt)
    assert (output, pid.integral, pid.derivative) == pytest.approx(expected)


def test_update_after_rejected_steps_is_still_the_first():
    pid = foundation.PidController(foundation.PidConfig(kp=0.0, kd=1.0, derivative_lpf_alpha=1.0))
    pid.update(5.0, 0.0)
    # A derivative would be (1 - 0) / 0.1 = 10 if this were not the first accepted update.
    assert pid.update(1.0, 0.1) == 0.0
    assert pid.update(2.0, 0.1) == pytest.approx(10.0)


def test_update_takes_keywords_and_integers():
    pid = foundation.PidController()
    assert pid.update(error=2, dt=1) == 2.0
    assert pid.integral == 2.0


def test_nan_propagates_until_reset():
    pid = foundation.PidController(foundation.PidConfig(ki=1.0))
    assert math.isnan(pid.update(1.0, math.nan))
    assert math.isnan(pid.integral)
    assert math.isnan(pid.update(1.0, 0.1))
    pid.reset()
    assert pid.update(1.0, 0.1) == 1.1


def test_set_gains_keeps_the_integral():
    pid = foundation.PidController(foundation.PidConfig(ki=1.0))
    pid.update(1.0, 1.0)
    pid.set_gains(kp=0.0, ki=2.0, kd=0.0)
    assert pid.integral == 1.0
    assert pid.update(1.0, 1.0) == 4.0


def test_reset_clears_state_and_keeps_gains():
    pid = foundation.PidController(foundation.PidConfig(kd=1.0, derivative_lpf_alpha=1.0))
    pid.update(0.0, 1.0)
    pid.update(3.0, 1.0)
    pid.set_gains(2.0, 0.0, 1.0)
    assert pid.reset() is None
    assert (pid.integral, pid.derivative) == (0.0, 0.0)
    # First update again: kp 2 from set_gains, no derivative although the error jumped.
    assert pid.update(4.0, 1.0) == 8.0


@pytest.mark.parametrize("name", ["integral", "derivative"])
def test_state_is_read_only(name):
    with pytest.raises(AttributeError):
        setattr(foundation.PidController(), name, 1.0)
