"""A whole 50 Hz drive loop, timed as a user runs it: every period read both encoders and the
gyro, update odometry, hold each wheel at its target speed (feedforward plus PID on the
filtered measured speed), drive, sleep 20 ms on the deterministic clock.

Three versions of the loop on the same simulated robot, interleaved in one run:

- terndrive: `Odometry.update` and a `WheelVelocityController` per wheel, whose usual calls the
  native cores in foundation answer;
- the same loop calling the Python bodies of those two updates (`update.__wrapped__`), which is
  what every call ran before the native cores (and still runs for values that are not plain
  ints and floats);
- robotpy-wpimath, what a user would pick instead: `DifferentialDriveOdometry`, a
  `PIDController` and a `SimpleMotorFeedforwardMeters` per wheel, with the speed measured and
  filtered in the loop as the terndrive controller does it.

Prints the wall time per period of each (the best of several runs) and the ratios; the goal is
the wpimath loop at least 1.5x the terndrive one. All three end at the same simulated pose
within a few cm (the PID controllers differ in their details), printed as a check that they
drove alike.

Run from the repository root after building:
  PYTHONPATH=build/python:python .venv/bin/python bench/bench_drive.py
"""

import argparse
import math
import os
import pathlib
import sys
import time
from importlib.metadata import version

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, os.environ.get("LIBTERN_PYTHON_DIR", str(ROOT / "build" / "python")))

import foundation  # noqa: E402
import terndrive  # noqa: E402
import ternsim  # noqa: E402
from wpimath.controller import PIDController, SimpleMotorFeedforwardMeters  # noqa: E402
from wpimath.geometry import Rotation2d  # noqa: E402
from wpimath.kinematics import DifferentialDriveOdometry  # noqa: E402

PERIOD = 0.02  # s
TARGETS = (7.0, 5.0)  # rad/s of the left and right wheel: a wide circle
GAINS = (0.4, 2.0, 0.0)  # the wheels' PID
FEEDFORWARD = (0.2, 1.0, 0.1)  # kS, kV, kA per rad/s of the wheel
ALPHA = 0.5  # the measured speed's low-pass filter
MAX_COMMAND = 12.0  # rad/s


def simulation():
    """A fresh robot with a motor lag and friction at the origin, attached, on the
    deterministic clock."""
    ternsim.set_clock("deterministic")
    robot = ternsim.Robot(motor_time_constant=0.1, viscous_friction=0.5, coulomb_friction=2.0)
    return ternsim.Simulation(ternsim.World(0, 0), robot).attach(), robot


def terndrive_loop(periods, bodies=False):
    """The loop on terndrive; with `bodies`, calling the updates' Python bodies. The updates
    are called through their classes (`update(odometry, ...)`, the same call as
    `odometry.update(...)`), so that both versions run the same loop."""
    sim, robot = simulation()
    drive = terndrive.DifferentialDrive(robot.wheel_radius, robot.track_width)
    calibration = drive.calibration(vel_lpf_alpha=ALPHA, pid=foundation.PidGains(*GAINS))
    feedforward = foundation.Feedforward(*FEEDFORWARD)
    left_wheel, right_wheel = (
        terndrive.WheelVelocityController(calibration, feedforward, max_command=MAX_COMMAND)
        for _ in range(2)
    )
    odometry = terndrive.Odometry(
        robot.wheel_radius, robot.track_width, heading=ternsim.read_gyro()
    )
    read_encoder, read_gyro, sleep = ternsim.read_encoder, ternsim.read_gyro, ternsim.sleep
    left_target, right_target = TARGETS
    update = terndrive.Odometry.update
    wheel_update = terndrive.WheelVelocityController.update
    if bodies:
        update, wheel_update = update.__wrapped__, wheel_update.__wrapped__
    start = time.perf_counter()
    for _ in range(periods):
        left, right = read_encoder(0), read_encoder(1)
        update(odometry, left, right, read_gyro())
        sim.drive(
            wheel_update(left_wheel, left_target, left, PERIOD),
            wheel_update(right_wheel, right_target, right, PERIOD),
        )
        sleep(PERIOD)
    elapsed = time.perf_counter() - start
    return elapsed, sim.pose, odometry.pose


def wpimath_loop(periods):
    """The loop on robotpy-wpimath's odometry and controllers."""
    sim, robot = simulation()
    metres_per_tick = 2.0 * math.pi * robot.wheel_radius / robot.encoder_ticks_per_rev
    rad_per_tick = 2.0 * math.pi / robot.encoder_ticks_per_rev
    odometry = DifferentialDriveOdometry(Rotation2d(ternsim.read_gyro()), 0.0, 0.0)
    left_pid, right_pid = (PIDController(*GAINS, PERIOD) for _ in range(2))
    left_ff, right_ff = (SimpleMotorFeedforwardMeters(*FEEDFORWARD, PERIOD) for _ in range(2))
    read_encoder, read_gyro, sleep = ternsim.read_encoder, ternsim.read_gyro, ternsim.sleep
    left_target, right_target = TARGETS
    last_left = last_right = 0
    left_speed = right_speed = 0.0
    start = time.perf_counter()
    for _ in range(periods):
        left, right = read_encoder(0), read_encoder(1)
        odometry.update(Rotation2d(read_gyro()), left * metres_per_tick, right * metres_per_tick)
        left_speed += ALPHA * ((left - last_left) * rad_per_tick / PERIOD - left_speed)
        right_speed += ALPHA * ((right - last_right) * rad_per_tick / PERIOD - right_speed)
        last_left, last_right = left, right
        left_command = left_ff.calculate(left_target) + left_pid.calculate(left_speed, left_target)
        right_command = right_ff.calculate(right_target) + right_pid.calculate(
            right_speed, right_target
        )
        sim.drive(
            max(-MAX_COMMAND, min(MAX_COMMAND, left_command)),
            max(-MAX_COMMAND, min(MAX_COMMAND, right_command)),
        )
        sleep(PERIOD)
    elapsed = time.perf_counter() - start
    pose = odometry.getPose()
    return elapsed, sim.pose, (pose.X() * 100.0, pose.Y() * 100.0, pose.rotation().radians())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="simulated seconds per run")
    parser.add_argument("--repeat", type=int, default=15, help="runs of each loop, best counts")
    args = parser.parse_args()
    periods = round(args.seconds / PERIOD)

    loops = {
        "terndrive (native cores)": terndrive_loop,
        "terndrive, Python bodies of the updates": lambda n: terndrive_loop(n, bodies=True),
        f"robotpy-wpimath {version('robotpy-wpimath')}": wpimath_loop,
    }
    best = {label: math.inf for label in loops}
    ends = {}
    # Interleaved, so that a slow spell of the machine hits every loop alike.
    for _ in range(args.repeat):
        for label, loop in loops.items():
            elapsed, true_pose, estimate = loop(periods)
            best[label] = min(best[label], elapsed / periods)
            ends[label] = (true_pose, estimate)

    print(
        f"Python {sys.version.split()[0]}, a {PERIOD * 1000:g} ms loop for {args.seconds:g} "
        f"simulated s, best of {args.repeat} runs"
    )
    width = max(len(label) for label in best)
    for label, seconds in best.items():
        true_pose, estimate = ends[label]
        print(
            f"  {label:<{width}}  {seconds * 1e6:7.2f} us/period   ends at "
            f"({true_pose.x:.1f}, {true_pose.y:.1f}) cm, odometry "
            f"({estimate[0]:.1f}, {estimate[1]:.1f})"
        )
    native, bodies, wpimath = best.values()
    ratio = wpimath / native
    print("Ratios")
    print(
        f"  {'wpimath loop / terndrive loop (goal >= 1.5)':<{width + 2}}  {ratio:6.2f}x  "
        f"{'met' if ratio >= 1.5 else 'MISSED'}"
    )
    print(f"  {'Python bodies / native cores':<{width + 2}}  {bodies / native:6.2f}x")


if __name__ == "__main__":
    main()
