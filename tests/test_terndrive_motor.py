"""terndrive's motor side, against a small model of one simulated wheel: characterization finds the
model's own coefficients, and the wheel velocity controller holds a speed with them."""

import math
import re
import sys

import foundation
import numpy as np
import pytest
import terndrive

PERIOD = 0.02


class ModelWheel:
    """One wheel as the simulator steps it: first-order approach to the command with time
    constant `tau`, viscous friction `b`, Coulomb friction `c` and static friction at rest;
    an encoder of `ticks_per_rev` counting whole ticks of the travel."""

    def __init__(self, tau, b, c, ticks_per_rev=1440, offset=0, top_speed=math.inf, dt=PERIOD):
        self.tau, self.b, self.c, self.ticks_per_rev = tau, b, c, ticks_per_rev
        self.offset = offset  # count at rest before the run
        self.top_speed = top_speed  # a limit that the model does not describe
        self.dt = dt
        self.command = self.speed = self.travel = 0.0

    def step(self, dt=None):
        dt = dt or self.dt
        k = (1 - math.exp(-dt / max(self.tau, 1e-4))) / max(dt, 1e-6)
        u, v = self.command, self.speed
        drive, damping = (u - v) * k, v * self.b
        # sign(v) * c, so that a c below 0 pushes the moving wheel on
        if abs(v) > 1e-4:
            friction = self.c if v > 0 else -self.c
        else:
            friction = (self.c if u > 0 else -self.c) if abs(u) > 1e-4 else 0.0
        if abs(v) <= 1e-4 and abs(friction) + 1e-6 >= abs(drive):
            new = 0.0
        else:
            new = v + (drive - damping - friction) * dt
            if abs(u) <= 1e-4 and new * v < 0:
                new = 0.0
        self.speed = max(-self.top_speed, min(self.top_speed, new))
        self.travel += self.speed * dt

    def ticks(self):
        return self.offset + math.floor(self.travel * self.ticks_per_rev / (2 * math.pi))

    def apply(self, command):
        self.command = command

    def truth(self):
        """kS, kV, kA of the discrete model with this period: 1/k is the acceleration term."""
        k = (1 - math.exp(-self.dt / self.tau)) / self.dt
        return self.c / k, 1 + self.b / k, 1 / k

    def continuous_truth(self):
        """kS, kV, kA of the continuous model dv/dt = (u - v)/tau - b v - c sign(v)."""
        return self.c * self.tau, 1 + self.b * self.tau, self.tau


def characterize(wheel, **options):
    return terndrive.characterize(
        wheel.apply,
        wheel.ticks,
        wheel.step,
        period=wheel.dt,
        ticks_per_rev=wheel.ticks_per_rev,
        **options,
    )


def assert_within_tolerances(ff, truth):
    """kV within 3 %, kS and kA within 10 % (kS within 0.01 of a true 0)."""
    k_s, k_v, k_a = truth
    assert ff.kV == pytest.approx(k_v, rel=0.03)
    assert ff.kS == pytest.approx(k_s, rel=0.10, abs=0.01 if k_s == 0 else 0)
    assert ff.kA == pytest.approx(k_a, rel=0.10)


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
    assert result.r_squared > 0.99 and result.velocity_r_squared > 0.99
    assert result.rmse < 0.2  # rad/s
    # The continuous coefficients are the model's own time constant and frictions.
    cont = result.continuous
    assert (cont.kS, cont.kV, cont.kA) == pytest.approx(
        wheel.continuous_truth(), rel=0.03, abs=0.01
    )
    assert wheel.command == 0.0  # left at rest


@pytest.mark.parametrize("period", [0.005, 0.02, 0.05])
def test_continuous_coefficients_are_exact_for_the_first_order_model(period):
    wheel = ModelWheel(0.1, 0.5, 2.0, dt=period)
    cont = terndrive.continuous_feedforward(foundation.Feedforward(*wheel.truth()), period)
    assert (cont.kS, cont.kV, cont.kA) == pytest.approx(wheel.continuous_truth(), rel=1e-12)
    with pytest.raises(ValueError, match="feedforward.kA: must be above the period"):
        terndrive.continuous_feedforward(foundation.Feedforward(0.0, 1.0, period), period)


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
    # Simulated from rest over the whole run: within a few ticks per period of every period.
    simulated = result.simulated_velocities()
    assert simulated.shape == measured.shape and simulated[0] == 0.0
    assert np.max(np.abs(simulated - measured)) < 0.5


def escaped(message):
    return message.replace("(", r"\(").replace(")", r"\)")


@pytest.mark.parametrize(
    ("wheel", "make", "options", "message"),
    [
        pytest.param(
            ModelWheel(0.1, 0.5, 2.0),
            lambda w: (w.apply, lambda: 7, w.step),
            {},
            "no movement: the encoder never changed",
            id="still",
        ),
        pytest.param(
            ModelWheel(0.1, 0.5, 2.0),
            lambda w: (w.apply, lambda: -w.ticks(), w.step),
            {},
            "negate read() or apply()",
            id="backwards",
        ),
        pytest.param(
            ModelWheel(0.1, 0.5, 2.0),
            lambda w: (w.apply, w.ticks, w.step),
            {"ramp_time": 0.02, "step": 2.0, "step_time": 0.04, "max_rest": 0.0},
            "too few samples: the encoder changed in",
            id="short",
        ),
        pytest.param(
            ModelWheel(0.1, 0.5, -2.0),  # friction that pushes: a true kS below 0
            lambda w: (w.apply, w.ticks, w.step),
            {},
            "kS is negative, which no mechanism has",
            id="negative-kS",
        ),
        pytest.param(
            ModelWheel(0.1, 0.5, 2.0, top_speed=2.0),  # a limit the model does not know
            lambda w: (w.apply, w.ticks, w.step),
            {},
            "of the measured speed's variance (velocity R² below 0.9",
            id="speed-limit",
        ),
        pytest.param(
            ModelWheel(0.1, 0.5, 2.0, ticks_per_rev=48),
            lambda w: (w.apply, w.ticks, w.step),
            {},
            "the encoder is too coarse for the period: at the step of 6 the mechanism moved 0.8 "
            "ticks per period (48 ticks per revolution, period 0.02 s), and a step needs at least 1.5 per period",
            id="coarse",
        ),
    ],
)
def test_bad_runs_say_what_to_change(wheel, make, options, message):
    apply, read, sleep = make(wheel)
    with pytest.raises(terndrive.CharacterizationError, match=escaped(message)):
        terndrive.characterize(
            apply, read, sleep, period=PERIOD, ticks_per_rev=wheel.ticks_per_rev, **options
        )
    assert wheel.command == 0.0


def test_a_run_below_min_velocity_r_squared_is_accepted_when_asked():
    result = characterize(ModelWheel(0.1, 0.5, 2.0, top_speed=2.0), min_velocity_r_squared=0.0)
    assert 0.0 < result.velocity_r_squared < 0.9
    assert result.rmse > 0.5


@pytest.mark.parametrize(
    ("ticks_per_rev", "period"), [(48, 0.005), (48, 0.02), (100, 0.005), (20, 0.02)]
)
def test_a_too_coarse_encoder_is_refused_with_advice_that_works(ticks_per_rev, period):
    with pytest.raises(terndrive.CharacterizationError, match="too coarse") as refusal:
        characterize(ModelWheel(0.1, 0.5, 2.0, ticks_per_rev, dt=period))
    message = str(refusal.value)
    per_period = float(re.search(r"moved ([\d.]+) ticks per period", message).group(1))
    # The wheel's top speed (6 - c tau) / (1 + b tau) over one period, in ticks.
    top = (6 - 0.2) / 1.05 * period * ticks_per_rev / (2 * math.pi)
    assert per_period == pytest.approx(top, rel=0.05, abs=0.05)
    longer = float(re.search(r"lengthen period to ([\d.]+) s", message).group(1))
    assert longer > period
    wheel = ModelWheel(0.1, 0.5, 2.0, ticks_per_rev, dt=longer)
    assert_within_tolerances(characterize(wheel).feedforward, wheel.truth())


@pytest.mark.parametrize("period", [1e-9, 1e-300, 5e-324])
def test_a_plan_of_too_many_periods_is_refused_before_the_run(period):
    wheel = ModelWheel(0.1, 0.5, 2.0)
    calls = []
    with pytest.raises(
        ValueError, match=r"period: .* would plan .* periods .* more than 1,000,000"
    ):
        terndrive.characterize(calls.append, wheel.ticks, wheel.step, period=period)
    assert calls == []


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


class Speed(float):
    """A float subclass, which the checks take as a number."""


class Count(int):
    """An int subclass, which the checks take as a count."""


# The Python body of WheelVelocityController.update, which takes every call the native core
# declines.
WHEEL_BODY = terndrive.WheelVelocityController.update.__wrapped__


def wheel_state(controller):
    """What an update leaves behind, floats by their exact bits; the PID's own state included."""
    pid = controller._pid
    return repr(
        (controller._ticks, controller.velocity, controller.command)
        + (() if pid is None else (pid.integral, pid.derivative))
    )


@pytest.mark.parametrize(
    ("gains", "max_command", "calls"),
    [
        (foundation.PidGains(1.2, 0.5, 0.05), None, [(8.0, 37 * i, 0.02) for i in range(1, 40)]),
        (None, None, [(-3.5, -11 * i * i, 0.01, 0.7) for i in range(1, 40)]),  # no gains
        # Clamped both ways; ints where floats go, jumpy counts, the acceleration by keyword.
        (
            foundation.PidGains(5.0, 2.0, 0.3),
            4.0,
            [((-1) ** i * 20, (-1) ** i * 150 * i, 1, {"acceleration": -2}) for i in range(1, 40)],
        ),
        (
            foundation.PidGains(0.4, 2.0, 0.0),
            12.0,
            [(5.0, 2**62 + 40 * i, 0.02) for i in range(40)],
        ),
        # numpy's scalars and subclasses of int and float, converted as the checks convert them.
        (
            foundation.PidGains(1.2, 0.5, 0.05),
            None,
            [(np.float64(8.0), np.int64(37 * i), np.float64(0.02)) for i in range(1, 40)],
        ),
        (
            foundation.PidGains(5.0, 2.0, 0.3),
            4.0,
            [
                (np.float32(-3.3), np.uint8(6 * i), np.float32(0.01), {"acceleration": np.int64(2)})
                for i in range(1, 40)
            ],
        ),
        (None, None, [(Speed(2.5), Count(-11 * i), Speed(0.03), Speed(0.7)) for i in range(1, 40)]),
    ],
    ids=[
        "pid",
        "feedforward-only",
        "clamped-ints",
        "far-counts",
        "float64-int64",
        "float32-uint8",
        "subclasses",
    ],
)
def test_wheel_native_core_and_python_body_agree_bit_for_bit(gains, max_command, calls):
    calibration = foundation.MotorCalibration(2 * math.pi / 1440, 0.5, gains)
    feedforward = foundation.Feedforward(0.2, 1.0, 0.1)
    start = calls[0][1]
    native, body = (
        terndrive.WheelVelocityController(
            calibration, feedforward, max_command=max_command, ticks=start
        )
        for _ in range(2)
    )
    for *args, keywords in (c if isinstance(c[-1], dict) else (*c, {}) for c in calls):
        assert repr(native.update(*args, **keywords)) == repr(WHEEL_BODY(body, *args, **keywords))
        assert wheel_state(native) == wheel_state(body)


# Arguments besides plain ints and floats (target, ticks, dt, acceleration): (id, arguments,
# whether the native core answers once the checks have accepted their types). The conversions
# themselves, those that raise included, are Odometry.update's (test_terndrive_odometry.py).
WHEEL_NOT_PLAIN = [
    ("numpy", (np.float64(8.0), np.int64(40), np.float64(0.02)), True),
    ("float32-uint8", (np.float32(8.0), np.uint8(40), np.float32(0.02), np.float32(-1.5)), True),
    ("int64-dt", (8.0, 40, np.int64(1), np.int64(3)), True),
    ("subclasses", (Speed(8.0), Count(40), Speed(0.02)), True),
    ("count-beyond-64-bits", (8.0, Count(2**70), 0.02), False),
    ("dt-zero", (8.0, 40, np.float32(0.0)), False),
    ("dt-negative", (8.0, 40, Speed(-0.02)), False),
    ("dt-infinite", (8.0, 40, np.float64("inf")), False),
    ("target-nan", (np.float32("nan"), 40, 0.02), False),
    ("acceleration-infinite", (8.0, 40, 0.02, Speed("-inf")), False),
    ("bool-count", (8.0, True, 0.02), False),
    ("bool-target", (np.bool_(True), 40, 0.02), False),
    ("float64-count", (8.0, np.float64(40.0), 0.02), False),
]


@pytest.mark.parametrize(
    ("args", "native"),
    [row[1:] for row in WHEEL_NOT_PLAIN],
    ids=[row[0] for row in WHEEL_NOT_PLAIN],
)
def test_wheel_values_of_accepted_types_are_converted_natively(args, native):
    from opticline import _sim

    calibration = foundation.MotorCalibration(0.01, 0.5, foundation.PidGains(1.2, 0.5, 0.05))
    fast, body = (
        terndrive.WheelVelocityController(calibration, foundation.Feedforward(0.2, 1.0, 0.1))
        for _ in range(2)
    )

    def outcome(update, controller):
        try:
            return repr(update(controller, *args))
        except Exception as error:
            return type(error), str(error)

    # The first call hands the checks the types; the second finds the accepted ones natively.
    calls = []
    for _ in range(2):
        calls.clear()
        sys.setprofile(lambda frame, event, arg: calls.append(frame.f_code is WHEEL_BODY.__code__))
        try:
            result = outcome(terndrive.WheelVelocityController.update, fast)
        finally:
            sys.setprofile(None)
        assert result == outcome(WHEEL_BODY, body)
        assert wheel_state(fast) == wheel_state(body)
    assert any(calls) is not (native and _sim.FAST_CALLS)


def test_wheel_controllers_replaced_by_subclasses_are_called():
    class Doubled(foundation.FeedforwardController):
        def calculate(self, velocity, acceleration=0.0):
            return 2 * super().calculate(velocity, acceleration)

    calibration = foundation.MotorCalibration(0.01, 1.0)
    controller = terndrive.WheelVelocityController(calibration, foundation.Feedforward(0, 1, 0))
    controller.feedforward = Doubled(foundation.Feedforward(0.0, 1.0, 0.0))
    assert controller.update(3.0, 0, 0.02) == 6.0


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


class ModelDrive:
    """Two model wheels on one axle and a gyro: the robot turns by the wheels' travel over an
    effective track width (wider than the wheels' when they scrub), the gyro reads its heading
    plus a constant drift."""

    def __init__(self, left, right, radius=0.03, effective_track=0.165, drift=0.0):
        self.left, self.right = left, right
        self.radius, self.effective_track, self.drift = radius, effective_track, drift
        self.time = 0.0

    def step(self):
        self.left.step()
        self.right.step()
        self.time += self.left.dt

    def heading(self):
        turn = self.radius * (self.right.travel - self.left.travel) / self.effective_track
        return math.remainder(turn + self.drift * self.time, math.tau)


def characterize_drive(drive, **options):
    return terndrive.characterize_drive(
        drive.left.apply,
        drive.right.apply,
        drive.left.ticks,
        drive.right.ticks,
        drive.step,
        **{"period": PERIOD, **options},
    )


def test_drive_characterization_fits_each_side_and_the_effective_track_width():
    drive = ModelDrive(ModelWheel(0.1, 0.5, 2.0), ModelWheel(0.15, 0.3, 1.0), drift=0.01)
    result = characterize_drive(drive, read_heading=drive.heading, wheel_radius=0.03)
    assert_within_tolerances(result.left.feedforward, drive.left.truth())
    assert_within_tolerances(result.right.feedforward, drive.right.truth())
    # The gyro's drift cancels between the turn each way.
    assert result.track_width == pytest.approx(0.165, rel=0.01)
    assert drive.left.command == drive.right.command == 0.0
    # Without a heading source, no turns and no track width.
    drive = ModelDrive(ModelWheel(0.1, 0.5, 2.0), ModelWheel(0.1, 0.5, 2.0))
    result = characterize_drive(drive)
    assert result.track_width is None
    assert len(result.left.samples) == len(result.right.samples)


@pytest.mark.parametrize(
    ("make", "options", "error", "message"),
    [
        pytest.param(
            lambda d: d,
            {"read_heading": lambda: 0.0},
            ValueError,
            "wheel_radius: needed with read_heading",
            id="no-radius",
        ),
        pytest.param(
            lambda d: setattr(d.right, "ticks", lambda: 3) or d,
            {},
            terndrive.CharacterizationError,
            "right: no movement: the encoder never changed",
            id="right-still",
        ),
        pytest.param(
            lambda d: d,
            {"read_heading": lambda: 0.0, "wheel_radius": 0.03},
            terndrive.CharacterizationError,
            "the turns in place turned the heading by 0 and 0 rad",
            id="gyro-still",
        ),
        pytest.param(
            lambda d: d,
            {"period": 1e-9},
            ValueError,
            "would plan",
            id="plan",
        ),
    ],
)
def test_drive_characterization_refusals(make, options, error, message):
    drive = make(ModelDrive(ModelWheel(0.1, 0.5, 2.0), ModelWheel(0.1, 0.5, 2.0)))
    with pytest.raises(error, match=escaped(message)):
        characterize_drive(drive, **options)
    assert drive.left.command == drive.right.command == 0.0
