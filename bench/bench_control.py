"""Per-call cost from Python of the foundation controllers against the binding floor (an empty
plain CPython method), a pure-Python PID with the same features and simple-pid; and the updates
of terndrive (odometry, wheel speed control), which native cores answer for plain ints and
floats, against their Python bodies (what every call ran before the cores, and what values that
are not plain still take) and robotpy-wpimath's differential drive odometry. The goals: each
terndrive update at least as fast as wpimath's odometry update, and each given numpy values
within 2x of the same update given plain ints and floats.

Run after the build (scripts/setup.sh), from the repository root:

    PYTHONPATH=build/python .venv/bin/python bench/bench_control.py

simple-pid and robotpy-wpimath come from requirements-bench.txt (wpimath is in the dev venv
too); without one its lines are left out. The odometry updates are given the same counts
(distances) on every call, as are the other side's, so both integrate no travel after the
first; numpy arguments show what converting them costs (the first such call goes to the checks,
which hand its types to the cores; from then on the cores convert them as the checks do).
LIBTERN_PYTHON_DIR points at another build's python/ folder. Every figure is the best of
several repeats of a timed loop of method calls written as a robot program writes them
(`pid.update(error, dt)`), loop overhead included; the machine should otherwise be idle.
"""

import argparse
import math
import os
import pathlib
import sys
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("LIBTERN_PYTHON_DIR", str(ROOT / "build" / "python")))
sys.path.insert(1, str(ROOT / "python"))

from importlib.metadata import version  # noqa: E402

import _floor_control  # noqa: E402
import foundation  # noqa: E402
import numpy as np  # noqa: E402
from terndrive.control import WheelVelocityController  # noqa: E402
from terndrive.odometry import Odometry  # noqa: E402

try:
    import simple_pid
except ImportError:
    simple_pid = None

try:
    from wpimath.geometry import Rotation2d
    from wpimath.kinematics import DifferentialDriveOdometry
except ImportError:
    DifferentialDriveOdometry = None


class PurePid:
    """The algorithm of foundation.PidController.update, step for step, in plain Python."""

    # The gains and limits: the fields of foundation.PidConfig.
    SETTINGS = tuple(name for name in vars(foundation.PidConfig) if not name.startswith("_"))
    __slots__ = (*SETTINGS, "integral", "prev_error", "derivative", "first_update")

    def __init__(self, **config):
        # The gains and limits, defaults included, as foundation.PidConfig takes them, copied
        # into plain attributes so the loop reads them as a Python PID would.
        settings = foundation.PidConfig(**config)
        for name in self.SETTINGS:
            setattr(self, name, getattr(settings, name))
        self.integral = 0.0
        self.prev_error = 0.0
        self.derivative = 0.0
        self.first_update = True

    def update(self, error, dt):
        if dt <= 0.0:
            return 0.0
        proportional = self.kp * error
        if abs(error) > self.integral_deadband:
            value = self.integral + error * dt
            if value > self.integral_max:
                value = self.integral_max
            elif value < -self.integral_max:
                value = -self.integral_max
            self.integral = value
        integral_term = self.ki * self.integral
        if self.first_update:
            self.first_update = False
        else:
            a = self.derivative_lpf_alpha
            if a > 1.0:
                a = 1.0
            elif a < 0.0:
                a = 0.0
            raw = (error - self.prev_error) / dt
            self.derivative = raw * a + (1.0 - a) * self.derivative
        output = (proportional + integral_term) + self.kd * self.derivative
        if output > self.output_max:
            output = self.output_max
        elif output < self.output_min:
            output = self.output_min
        self.prev_error = error
        return output


def per_call_ns(statement, namespace, number, repeat):
    """Best per-call time in nanoseconds of `statement` over `repeat` loops of `number` calls."""
    timer = timeit.Timer(statement, globals=namespace)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def contenders():
    """The globals of the timed statements and the (label, statement) cases."""
    config = dict(kp=1.2, ki=0.5, kd=0.05)
    pid = foundation.PidController(foundation.PidConfig(**config))
    pure = PurePid(**config)
    simple = (
        simple_pid.PID(
            config["kp"], config["ki"], config["kd"], setpoint=0.0, output_limits=(-10.0, 10.0)
        )
        if simple_pid
        else None
    )
    feedforward = foundation.FeedforwardController(foundation.Feedforward(0.1, 0.8, 0.05))
    empty = _floor_control.EmptyController()
    empty_update = _floor_control.update

    # The same inputs for every contender: an error (for simple-pid the measured input against
    # setpoint 0, so the error is its negative) and a time step of 10 ms.
    namespace = dict(
        pid=pid,
        pure=pure,
        simple=simple,
        feedforward=feedforward,
        empty=empty,
        empty_update=empty_update,
        e=0.25,
        dt=0.01,
        v=1.5,
        a=0.3,
        odometry=Odometry(0.03, 0.15),
        odometry_body=Odometry.update.__wrapped__,
        wheel=WheelVelocityController(
            foundation.MotorCalibration(0.01, 0.5, foundation.PidGains(1.2, 0.5, 0.05)),
            foundation.Feedforward(0.1, 0.8, 0.05),
        ),
        wheel_body=WheelVelocityController.update.__wrapped__,
        n_left=np.int64(100),
        n_right=np.int64(120),
        n_heading=np.float64(0.1),
        n_v=np.float64(1.5),
        n_dt=np.float64(0.01),
    )
    cases = [
        ("empty fast method .fast_update(e, dt)", "empty.fast_update(e, dt)"),
        ("empty pybind11 method .update(e, dt)", "empty.update(e, dt)"),
        ("empty pybind11 free function update(e, dt)", "empty_update(e, dt)"),
        ("empty pybind11 method .calculate(v, a)", "empty.calculate(v, a)"),
        ("PidController.update", "pid.update(e, dt)"),
        ("PidController.update by keyword", "pid.update(error=e, dt=dt)"),
        ("FeedforwardController.calculate", "feedforward.calculate(v, a)"),
        ("pure-Python PID update", "pure.update(e, dt)"),
    ]
    cases += [
        ("terndrive Odometry.update", "odometry.update(100, 120)"),
        ("terndrive Odometry.update with heading", "odometry.update(100, 120, 0.1)"),
        ("terndrive Odometry.update, numpy counts", "odometry.update(n_left, n_right)"),
        (
            "terndrive Odometry.update, numpy counts and heading",
            "odometry.update(n_left, n_right, n_heading)",
        ),
        ("terndrive Odometry.update, Python body", "odometry_body(odometry, 100, 120)"),
        ("terndrive WheelVelocityController.update", "wheel.update(v, 100, dt)"),
        ("terndrive WheelVelocityController.update, Python body", "wheel_body(wheel, v, 100, dt)"),
        ("terndrive WheelVelocityController.update, numpy", "wheel.update(n_v, n_left, n_dt)"),
    ]
    if simple_pid:
        cases.append((f"simple-pid {version('simple-pid')} PID(input, dt)", "simple(e, dt)"))
    if DifferentialDriveOdometry:
        namespace["wpi_odometry"] = DifferentialDriveOdometry(Rotation2d(0.0), 0.0, 0.0)
        namespace["rotation"] = Rotation2d(0.1)
        cases.append(
            (
                f"robotpy-wpimath {version('robotpy-wpimath')} DifferentialDriveOdometry.update",
                "wpi_odometry.update(rotation, 1.0, 1.2)",
            )
        )
    return namespace, cases


def labelled(best, prefix):
    """The one label of `best` that starts with `prefix` (labels that carry a version)."""
    return next(label for label in best if label.startswith(prefix))


def print_ratios(best, cases, width):
    update = best["PidController.update"]
    fast = best["empty fast method .fast_update(e, dt)"]
    pure = best["pure-Python PID update"]
    ratios = [
        ("update / empty fast method (goal <= 1.3)", update / fast, update / fast <= 1.3),
        ("pure-Python PID / update (goal >= 3)", pure / update, pure / update >= 3.0),
        (
            "update by keyword / empty fast method",
            best["PidController.update by keyword"] / fast,
            None,
        ),
        (
            "calculate / empty pybind11 method (same arguments)",
            best["FeedforwardController.calculate"]
            / best["empty pybind11 method .calculate(v, a)"],
            None,
        ),
        (
            "empty pybind11 method / empty fast method",
            best["empty pybind11 method .update(e, dt)"] / fast,
            None,
        ),
    ]
    if simple_pid:
        ratios.append(("simple-pid / update", best[labelled(best, "simple-pid ")] / update, None))
    odometry = best["terndrive Odometry.update"]
    wheel = best["terndrive WheelVelocityController.update"]
    with_heading = best["terndrive Odometry.update with heading"]
    numpy_odometry = best["terndrive Odometry.update, numpy counts"] / odometry
    numpy_heading = best["terndrive Odometry.update, numpy counts and heading"] / with_heading
    numpy_wheel = best["terndrive WheelVelocityController.update, numpy"] / wheel
    ratios += [
        (
            "Odometry.update, numpy counts / plain ints (goal <= 2)",
            numpy_odometry,
            numpy_odometry <= 2.0,
        ),
        (
            "Odometry.update, numpy with heading / plain (goal <= 2)",
            numpy_heading,
            numpy_heading <= 2.0,
        ),
        (
            "WheelVelocityController.update, numpy / plain (goal <= 2)",
            numpy_wheel,
            numpy_wheel <= 2.0,
        ),
        (
            "Odometry.update, Python body / native core",
            best["terndrive Odometry.update, Python body"] / odometry,
            None,
        ),
        (
            "WheelVelocityController.update, Python body / native core",
            best["terndrive WheelVelocityController.update, Python body"] / wheel,
            None,
        ),
    ]
    if DifferentialDriveOdometry:
        wpi = best[labelled(best, "robotpy-wpimath ")]
        ratios += [
            (
                "odometry update / wpimath odometry update (goal <= 1)",
                odometry / wpi,
                odometry <= wpi,
            ),
            (
                "wheel speed update / wpimath odometry update (goal <= 1)",
                wheel / wpi,
                wheel <= wpi,
            ),
            (
                "odometry update, numpy counts / wpimath odometry update",
                best["terndrive Odometry.update, numpy counts"] / wpi,
                None,
            ),
        ]
    print("Ratios")
    for label, ratio, met in ratios:
        verdict = "" if met is None else ("  met" if met else "  MISSED")
        print(f"  {label:<{width + 2}}  {ratio:6.2f}x{verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=200_000, help="calls per timed loop")
    parser.add_argument("--repeat", type=int, default=15, help="timed loops, the best one counts")
    args = parser.parse_args()

    namespace, cases = contenders()
    # Interleave the contenders so that a slow spell of the machine hits them alike.
    best = {label: math.inf for label, _ in cases}
    for _ in range(args.repeat):
        for label, statement in cases:
            best[label] = min(best[label], per_call_ns(statement, namespace, args.number, 1))

    print(
        f"Python {sys.version.split()[0]}, pybind11 {version('pybind11')}, "
        f"best of {args.repeat} x {args.number} calls"
    )
    width = max(len(label) for label in best)
    for label, ns in best.items():
        print(f"  {label:<{width}}  {ns:8.1f} ns/call")

    print_ratios(best, cases, width)


if __name__ == "__main__":
    main()
