"""terndrive's motor side, against a small model of one simulated wheel: characterization finds the
model's own coefficients, and the wheel velocity controller holds a speed with them."""

import math

import foundation
import numpy as np
import pytest
import terndrive

PERIOD = 0.02


class ModelWheel:
    """One wheel as the simulator steps it: first-order approach to the command with time
    constant `tau`, viscous friction `b`, Coulomb friction `c` and static friction at rest;
    an encoder of `ticks_per_rev` counting whole ticks of the travel."""

    def __init__(self, tau, b, c, ticks_per_rev=1440, offset=0):
        self.tau, self.b, self.c, self.ticks_per_rev = tau, b, c, ticks_per_rev
        self.offset = offset  # count at rest before the run
        self.command = self.speed = self.travel = 0.0

    def step(self, dt=PERIOD):
        k = (1 - math.exp(-dt / max(self.tau, 1e-4))) / max(dt, 1e-6)
        u, v = self.command, self.speed
        drive, damping = (u - v) * k, v * self.b
        if abs(v) > 1e-4:
            friction = math.copysign(self.c, v)
        else:
            friction = math.copysign(self.c, u) if abs(u) > 1e-4 else 0.0
        if abs(v) <= 1e-4 and abs(friction) + 1e-6 >= abs(drive):
            new = 0.0
        else:
            new = v + (drive - damping - friction) * dt
            if abs(u) <= 1e-4 and new * v < 0:
                new = 0.0
        self.speed = new
        self.travel += new * dt

    def ticks(self):
        return self.offset + math.floor(self.travel * self.ticks_per_rev / (2 * math.pi))

    def apply(self, command):
        self.command = command

    def truth(self, dt=PERIOD):
        """kS, kV, kA of the discrete model with this period: 1/k is the acceleration term."""
        k = (1 - math.exp(-dt / self.tau)) / dt
        return self.c / k, 1 + self.b / k, 1 / k


def characterize(wheel, **options):
    return terndrive.characterize(
        wheel.apply,
        wheel.ticks,
        wheel.step,
        period=PERIOD,
        ticks_per_rev=wheel.ticks_per_rev,
        **options,
    )


@pytest.mark.parametrize(
    ("tau", "b", "c"),
    [
        (0.1, 0.0, 0.0),  # the simulator's default wheel: no friction, kS = 0
        (0.1, 0.5, 2.0),
        (0.05, 2.0, 5.0),  # fast motor, strong friction
        (0.3, 0.2, 1.0),  # slow motor: the steps never reach steady speed
        (0.2, 1.0, 10.0),  # kS a third of the step
    ],
)
def test_characterization_recovers_the_model(tau, b, c):
    wheel = ModelWheel(tau, b, c)
    result = characterize(wheel)
    k_s, k_v, k_a = wheel.truth()
    ff = result.feedforward
    assert ff.kV == pytest.approx(k_v, rel=0.01)
    assert ff.kA == pytest.approx(k_a, rel=0.03)
    assert ff.kS == pytest.approx(k_s, rel=0.05, abs=0.01)
    assert result.r_squared > 0.99
    assert wheel.command == 0.0  # left at rest


def test_characterization_is_exact_on_counts_far_from_zero():
    near, far = ModelWheel(0.1, 0.5, 2.0), ModelWheel(0.1, 0.5, 2.0, offset=2**62 + 12345)
    a, b = characterize(near).feedforward, characterize(far).feedforward
    assert (a.kS, a.kV, a.kA) == (b.kS, b.kV, b.kA)


def test_characterization_run_and_samples():
    wheel = ModelWheel(0.1, 0.5, 2.0)
    calls = []
    result = terndrive.characterize(
        lambda u: calls.append(("apply", u)) or wheel.apply(u),
        lambda: calls.append(("read",)) or wheel.ticks(),
        lambda: calls.append(("sleep",)) or wheel.step(),
        period=PERIOD,
        ramp_rate=2.0,
        ramp_time=1.0,
        step_time=0.5,
    )
    # read, apply, sleep once per period; one last read and the command back to 0.
    n = len(result.samples)
    assert calls[: 3 * n] == [
        c for s in result.samples for c in (("read",), ("apply", s.command), ("sleep",))
    ]
    assert calls[3 * n :] == [("read",), ("apply", 0.0)]
    times = [s.time for s in result.samples]
    assert times == pytest.approx([i * PERIOD for i in range(n)])
    commands = result.commands
    assert commands[:50] == pytest.approx(2.0 * PERIOD * np.arange(50))  # ramp: 2 per second
    assert max(commands) == 6.0 and min(commands) == -6.0  # the default step, both ways
    assert result.velocities.shape == (n,)


def test_characterization_plot(tmp_path):
    result = characterize(ModelWheel(0.1, 0.5, 2.0))
    result.save_plot(tmp_path / "fit.png")
    assert (tmp_path / "fit.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    modelled, measured = result.model_velocities(), result.velocities
    moving = ~np.isnan(modelled)
    assert moving.sum() > 500
    assert np.max(np.abs(modelled[moving] - measured[moving])) < 0.5  # rad/s: a few ticks


@pytest.mark.parametrize(
    ("make", "options", "message"),
    [
        pytest.param(
            lambda w: (w.apply, lambda: 7, w.step),
            {},
            "no movement: the encoder never changed",
            id="still",
        ),
        pytest.param(
            lambda w: (w.apply, lambda: -w.ticks(), w.step),
            {},
            "negate read() or apply()",
            id="backwards",
        ),
        pytest.param(
            lambda w: (w.apply, w.ticks, w.step),
            {"ramp_time": 0.02, "step": 2.0, "step_time": 0.04, "max_rest": 0.0},
            "too few samples: the mechanism moved in",
            id="short",
        ),
    ],
)
def test_bad_runs_say_what_to_change(make, options, message):
    wheel = ModelWheel(0.1, 0.5, 2.0)
    apply, read, sleep = make(wheel)
    with pytest.raises(
        terndrive.CharacterizationError, match=message.replace("(", r"\(").replace(")", r"\)")
    ):
        terndrive.characterize(apply, read, sleep, period=PERIOD, **options)
    assert wheel.command == 0.0


@pytest.mark.parametrize(
    ("options", "error"),
    [
        ({"period": 0.0}, "period: must be positive"),
        ({"period": PERIOD, "ticks_per_rev": 0}, "ticks_per_rev: must be positive"),
        ({"period": PERIOD, "step": -1.0}, "step: must be positive"),
        ({"period": PERIOD, "ramp_rate": math.nan}, "ramp_rate: must be finite"),
        ({"period": PERIOD, "max_rest": -1.0}, "max_rest: must not be negative"),
    ],
)
def test_characterization_arguments(options, error):
    wheel = ModelWheel(0.1, 0.0, 0.0)
    with pytest.raises(ValueError, match=error):
        terndrive.characterize(wheel.apply, wheel.ticks, wheel.step, **options)


def test_a_read_that_is_not_a_count_is_refused():
    wheel = ModelWheel(0.1, 0.0, 0.0)
    with pytest.raises(TypeError, match=r"read\(\): expected whole encoder ticks"):
        terndrive.characterize(wheel.apply, lambda: 1.5, wheel.step, period=PERIOD)
    assert wheel.command == 0.0


def run_controller(wheel, controller, target, seconds):
    speeds = []
    for _ in range(round(seconds / PERIOD)):
        wheel.apply(controller.update(target, wheel.ticks(), PERIOD))
        wheel.step()
        speeds.append(wheel.speed)
    return np.array(speeds)


@pytest.mark.parametrize(
    ("gains", "kv_error", "steady_error"),
    [
        (None, 0.0, 0.02),  # exact feedforward alone holds the speed
        (None, -0.2, None),  # 20 % too little kV without feedback: well short of the target
        (foundation.PidGains(0.5, 3.0, 0.0), -0.2, 0.02),  # the PID makes up for it
    ],
)
def test_wheel_velocity_controller(gains, kv_error, steady_error):
    wheel = ModelWheel(0.1, 0.5, 2.0)
    k_s, k_v, k_a = wheel.truth()
    calibration = foundation.MotorCalibration(2 * math.pi / 1440, 0.5, gains)
    controller = terndrive.WheelVelocityController(
        calibration, foundation.Feedforward(k_s, k_v * (1 + kv_error), k_a)
    )
    speeds = run_controller(wheel, controller, 10.0, 3.0)
    settled = speeds[-50:].mean()
    if steady_error is None:
        assert settled < 10.0 * 0.9
    else:
        assert settled == pytest.approx(10.0, rel=steady_error)
    assert controller.velocity == pytest.approx(wheel.speed, abs=0.5)


def test_wheel_velocity_controller_limits_and_reset():
    wheel = ModelWheel(0.1, 0.5, 2.0)
    controller = terndrive.WheelVelocityController(
        foundation.MotorCalibration(2 * math.pi / 1440, 1.0, foundation.PidGains(5.0, 0.0, 0.0)),
        foundation.Feedforward(0.2, 1.0, 0.1),
        max_command=4.0,
        ticks=wheel.ticks(),
    )
    assert controller.update(10.0, wheel.ticks(), PERIOD) == 4.0
    assert controller.update(-10.0, wheel.ticks(), PERIOD) == -4.0
    controller.reset(ticks=1000)
    # Counted from the reset's ticks: 144 ticks in 0.1 s is one revolution per second.
    controller.update(0.0, 1144, 0.1)
    assert controller.velocity == pytest.approx(2 * math.pi)


@pytest.mark.parametrize(
    ("calibration", "error"),
    [
        (foundation.MotorCalibration(0.0, 0.5), "calibration.ticks_to_rad: must be positive"),
        (foundation.MotorCalibration(0.01, 0.0), "calibration.vel_lpf_alpha: must be above 0"),
        (foundation.MotorCalibration(0.01, 1.5), "calibration.vel_lpf_alpha: must be above 0"),
    ],
)
def test_wheel_velocity_controller_refuses_bad_calibration(calibration, error):
    with pytest.raises(ValueError, match=error):
        terndrive.WheelVelocityController(calibration, foundation.Feedforward())
