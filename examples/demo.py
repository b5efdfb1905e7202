"""Line following on the simulated robot.

The robot of examples/worlds/line.yml starts beside a closed dark line on a light floor, with
two noisy analog reflectance sensors in front. It drives across the line while
`IRSensorCalibration.calibrateSensors` samples the sensors: the clustering finds the two groups
of noisy readings (floor and line) and puts the thresholds at their centres, which land in
kestrl.calibration.yml. Then the robot follows the line with a PID controller fed from the
sensors' `probabilityOfBlack`, logging its progress through foundation's logging, and saves a
picture of the run. Last, it follows the line again from the start with softer and harder gains,
to show what the gains do, and prints a summary: each sensor's cluster centres and how many
noise widths apart they lie, and per set of gains the mean and the largest distance of the
robot from the line and the time of one lap.

Outputs go to the output directory (default examples/out/), which becomes the working
directory: kestrl.calibration.yml, .kestrel/logs/libtern.log and line_follow.png.

    python examples/demo.py [--out DIR] [--world FILE] [--seconds S] [--real-time]
                            [--kp KP] [--ki KI] [--kd KD]

By default time is virtual ("deterministic"): the run takes a few seconds and is the same every
time. With --real-time the robot moves in real time (and the comparison is skipped).

examples/tune_pid.py searches a grid of gains; examples/wall_follower.py follows a wall with
distance sensors; examples/wheel_speed.py shows the wheel-speed control loop on its own.
"""

from __future__ import annotations

import logging
import math
import pathlib
import statistics
import sys
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, NamedTuple

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import _common  # noqa: E402

if TYPE_CHECKING:
    import argparse

    import numpy as np
    import opticline
    import ternsim
    from numpy.typing import NDArray

#: Where the demo's progress lines go.
Log = Callable[[str], object]

PERIOD = 0.02  # s, control loop period
CRUISE = 7.0  # rad/s wheel speed on the line (21 cm/s with 3 cm wheels)
SEARCH = 2.0  # rad/s forward wheel speed while searching for the line
CALIBRATION_SPEED = 4.0  # rad/s while crossing the line
CALIBRATION_SECONDS = 1.0
CALIBRATION_ATTEMPTS = 3
NOISE_SAMPLES = 50  # readings at rest, to measure the sensors' noise
PROGRESS_EVERY = 5.0  # s between progress log lines
LAP_CLOSE = 5.0  # cm: back this close to where the line was found closes a lap


class Gains(NamedTuple):
    kp: float
    ki: float
    kd: float

    def __str__(self) -> str:
        return f"kp={self.kp:g} ki={self.ki:g} kd={self.kd:g}"


# Gains from a search with examples/tune_pid.py.
GAINS = Gains(kp=16.0, ki=0.5, kd=0.3)
# The comparison after the main run: much softer gains, and much harder ones that only switch
# between full turns.
COMPARED = (("soft", Gains(kp=0.5, ki=0.5, kd=0.0)), ("hard", Gains(kp=128.0, ki=0.0, kd=0.0)))


class FollowResult(NamedTuple):
    found_at: float | None  # simulated time (s) at which the line was found
    mean_error: float  # cm, mean distance of the pose point from the line while following
    worst_error: float  # cm, the largest
    lap_time: float | None  # s, one lap from where the line was found; None without a full lap


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = _common.run_parser(
        __doc__, "line.yml", 35.0, "follow the line", out_help="output and working directory"
    )
    for name in Gains._fields:
        parser.add_argument(
            f"--{name}",
            type=float,
            default=getattr(GAINS, name),
            help=f"PID gain (default: {getattr(GAINS, name):g})",
        )
    args = _common.parse_run_args(parser, argv)
    args.gains = Gains(args.kp, args.ki, args.kd)
    return args


def left_and_right(sensors: Sequence[ternsim.model.Sensor]) -> tuple[int, int]:
    """Ports of the leftmost and the rightmost floor-looking sensor."""
    import ternsim

    floor = sorted(
        (s for s in sensors if isinstance(s, (ternsim.ReflectanceSensor, ternsim.FloorSensor))),
        key=lambda s: s.y,
    )
    if len(floor) < 2:
        raise SystemExit("the world file must mount at least two floor or reflectance sensors")
    return floor[-1].port, floor[0].port


def noise_at_rest(sensor: opticline.AnalogSensor, count: int = NOISE_SAMPLES) -> float:
    """Standard deviation of `count` readings taken without moving."""
    return statistics.pstdev(sensor.read() for _ in range(count))


def calibrate(sim: ternsim.Simulation, sensors: list[opticline.IRSensor], log: Log) -> bool:
    """Drives across the line while the calibration routine samples; back and forth until an
    attempt succeeds."""
    import opticline

    speed = CALIBRATION_SPEED
    for attempt in range(1, CALIBRATION_ATTEMPTS + 1):
        log(f"Calibration attempt {attempt}: driving across the line at {speed:g} rad/s")
        sim.drive(speed, speed)
        if opticline.IRSensorCalibration.calibrateSensors(
            sensors, durationSeconds=CALIBRATION_SECONDS
        ):
            sim.stop()
            return True
        speed = -speed  # cross the line again on the way back
    sim.stop()
    return False


def steer(
    sim: ternsim.Simulation,
    left: opticline.IRSensor,
    right: opticline.IRSensor,
    floor_is_black: bool,
    seconds: float,
    gains: Gains,
    readings: ternsim.SensorLog | None = None,
    log: Log | None = None,
) -> float | None:
    """Follows the line for `seconds` with the PID `gains`, from wherever the robot is: it
    creeps forward until a sensor sees the line. Records the readings in `readings` (a
    `ternsim.SensorLog`) and progress through `log` when given. Returns the simulated time at
    which the line was found, or None; `measure` scores the run from then on."""
    import foundation
    import ternsim

    pid = foundation.PidController(
        foundation.PidConfig(
            kp=gains.kp,
            ki=gains.ki,
            kd=gains.kd,
            integral_max=2.0,
            output_min=-CRUISE,
            output_max=CRUISE,
        )
    )

    def on_line(sensor: opticline.IRSensor) -> float:
        black = sensor.probabilityOfBlack()
        return 1.0 - black if floor_is_black else black

    distance_ports = [s.port for s in sim.sensors if isinstance(s, ternsim.DistanceSensor)]
    last_side = -1.0  # the line was crossed from its right: it lies behind, to the right
    found_at = None
    start = ternsim.now()
    next_report = PROGRESS_EVERY
    while (elapsed := ternsim.now() - start) < seconds:
        ternsim.sleep(PERIOD)
        seen_left, seen_right = on_line(left), on_line(right)
        if readings is not None:
            t = ternsim.now()
            readings.record(f"left (port {left.port})", left.read(), t)
            readings.record(f"right (port {right.port})", right.read(), t)
            for port in distance_ports:
                readings.record(f"distance (port {port})", ternsim.read_analog(port), t)
        if seen_left < 0.5 and seen_right < 0.5:
            # Not on the line (yet, or any more): creep forward, turning towards the side where
            # it was last seen.
            correction = pid.update(2.0 * last_side, PERIOD)
            sim.drive(SEARCH - correction, SEARCH + correction)
            continue
        if found_at is None:
            found_at = sim.time
            if log:
                log(f"Line found after {elapsed:.2f} s at ({sim.pose.x:.1f}, {sim.pose.y:.1f})")
        error = seen_left - seen_right  # positive: the line lies to the left
        if error:
            last_side = math.copysign(1.0, error)
        correction = pid.update(error, PERIOD)
        sim.drive(CRUISE - correction, CRUISE + correction)
        if log and elapsed >= next_report:
            pose = sim.pose
            log(
                f"t={elapsed:4.1f} s  pose=({pose.x:6.1f}, {pose.y:6.1f}, {math.degrees(pose.theta):6.1f} deg)  "
                f"travelled {sim.path_length():6.1f} cm"
            )
            next_report += PROGRESS_EVERY
    sim.stop()
    return found_at


def calibrate_and_follow(
    sim: ternsim.Simulation,
    left: opticline.IRSensor,
    right: opticline.IRSensor,
    seconds: float,
    gains: Gains,
    readings: ternsim.SensorLog | None = None,
    log: Log | None = None,
) -> tuple[dict[int, tuple[float, float]] | None, FollowResult]:
    """From where the robot stands, off the line: crosses it while calibrating, then follows it.
    Returns the thresholds by port, or None if the calibration failed, and the FollowResult."""
    # The robot starts off the line, so what the sensors see now is the bare floor.
    floor = [left.read(), right.read()]
    if not calibrate(sim, [left, right], log or (lambda message: None)):
        return None, FollowResult(None, math.nan, math.nan, None)
    thresholds = {s.port: (s.whiteThreshold, s.blackThreshold) for s in (left, right)}
    # Line and floor can be either way round (a light line on a dark floor reads the opposite
    # of a dark line on a light one): judge the floor seen at the start.
    floor_is_black = sum(floor) / 2 > sum(w + b for w, b in thresholds.values()) / 4
    if log:
        for port, (white, black) in thresholds.items():
            log(f"Sensor on port {port}: white threshold {white:.1f}, black threshold {black:.1f}")
        log(
            f"Following the line for {seconds:g} s with {gains} "
            f"(floor reads {'black' if floor_is_black else 'white'})"
        )
    found_at = steer(sim, left, right, floor_is_black, seconds, gains, readings, log)
    return thresholds, measure(sim, found_at)


def measure(sim: ternsim.Simulation, found_at: float | None) -> FollowResult:
    """Distances from the line and lap time of the trajectory from time `found_at` on, scored
    from the trajectory as an array (rows of x, y, theta, t), every pose at once."""
    if found_at is None:
        return FollowResult(None, math.nan, math.nan, None)
    poses = sim.trajectory_array()
    following = poses[poses[:, 3] >= found_at]
    if len(following) == 0:
        return FollowResult(found_at, math.nan, math.nan, None)
    errors = sim.world.distance_to_marks(following[:, 0], following[:, 1])
    return FollowResult(
        found_at, float(errors.mean()), float(errors.max()), lap_time(sim.world, following)
    )


def lap_time(world: ternsim.World, poses: NDArray[np.float64]) -> float | None:
    """Time (s) from the first pose until the robot is back within LAP_CLOSE cm of it, having
    covered at least half the length of the line on the way; None if it never is. `poses`: an
    array of rows of x, y, theta, t."""
    import numpy as np

    loop = sum(math.dist(m.start, m.end) for m in world.marks)
    x, y, t = poses[:, 0], poses[:, 1], poses[:, 3]
    travelled = np.cumsum(np.hypot(np.diff(x), np.diff(y)))
    back = np.hypot(x[1:] - x[0], y[1:] - y[0]) <= LAP_CLOSE
    closed = np.flatnonzero((travelled > loop / 2) & back)
    return float(t[closed[0] + 1] - t[0]) if len(closed) else None


def describe(result: FollowResult) -> str:
    if result.found_at is None:
        return "never found the line"
    lap = f"lap time {result.lap_time:.1f} s" if result.lap_time is not None else "no full lap"
    return (
        f"mean distance from the line {result.mean_error:.2f} cm, "
        f"largest {result.worst_error:.2f} cm, {lap}"
    )


def start_logging() -> Log:
    """Starts foundation's logging with the demo's and opticline's lines in it; returns the
    demo's log function."""
    import foundation
    import ternlog

    foundation.initialize_logging()
    ternlog.install("demo")  # the demo's own lines, with demo.py in the source column
    log = logging.getLogger("demo").info
    # opticline's own lines (why a calibration attempt failed, the thresholds it found) and the
    # calibration routine's status messages go to the log as well.
    ternlog.install("opticline")
    ternlog.route_opticline()
    ternlog.on_calibration_status(lambda activity, text: log(f"Status ({activity}): {text}"))
    return log


def compare_gains(
    sim: ternsim.Simulation,
    left: opticline.IRSensor,
    right: opticline.IRSensor,
    seconds: float,
    log: Log,
) -> list[tuple[str, Gains, FollowResult]]:
    """The same run again from the start, calibration included, with each set of COMPARED
    gains: on the deterministic clock and with the same noise, only the gains differ."""
    compared = []
    for name, gains in COMPARED:
        sim.attach()
        _, other = calibrate_and_follow(sim, left, right, seconds, gains)
        compared.append((name, gains, other))
        log(f"With {name} gains ({gains}): {describe(other)}")
    return compared


def print_summary(
    args: argparse.Namespace,
    out: pathlib.Path,
    plot: str,
    travelled: float,
    clusters: list[tuple[int, str, float, float, float]],
    result: FollowResult,
    compared: list[tuple[str, Gains, FollowResult]],
) -> None:
    """`clusters`: (port, side, white, black, noise) of each sensor; `compared`: (name, gains,
    FollowResult) of each other set of gains."""
    print()
    print("Summary")
    for port, side, white, black, sigma in clusters:
        apart = (
            f"{(black - white) / sigma:.0f} x the noise ({sigma:.1f})" if sigma > 0 else "no noise"
        )
        print(
            f"  sensor on port {port} ({side}): clusters at {white:.1f} and {black:.1f}, "
            f"{black - white:.1f} apart = {apart}"
        )
    print(f"  distance travelled: {travelled:.1f} cm")
    print(f"  following the line for {args.seconds:g} s with {args.gains}: {describe(result)}")
    for name, gains, other in compared:
        print(f"  the same with {name} gains ({gains}): {describe(other)}")
    print(f"  calibration: {out / 'kestrl.calibration.yml'}")
    print(f"  log:         {out / '.kestrel' / 'logs' / 'libtern.log'}")
    print(f"  plot:        {plot}")


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    world_file = args.world.resolve()
    out = _common.enter_output_directory(args.out)

    import foundation
    import opticline
    import ternlog
    import ternsim

    log = start_logging()
    try:
        ternsim.set_clock("real" if args.real_time else "deterministic")
        sim = ternsim.Simulation.from_file(world_file).attach()
        left_port, right_port = left_and_right(sim.sensors)
        left, right = opticline.IRSensor(left_port), opticline.IRSensor(right_port)
        log(
            f"World {world_file.name}: robot at ({sim.robot.start.x:g}, {sim.robot.start.y:g}), "
            f"sensors on ports {left_port} (left) and {right_port} (right), clock {ternsim.clock()}"
        )

        noise = {s.port: noise_at_rest(s) for s in (left, right)}
        readings = ternsim.SensorLog()
        thresholds, result = calibrate_and_follow(
            sim, left, right, args.seconds, args.gains, readings, log
        )
        if thresholds is None:
            logging.getLogger("demo").error(
                "Calibration failed: the sensors never saw both the line and the floor"
            )
            return 1
        travelled = sim.path_length()
        plot = ternsim.save_plot(
            out / "line_follow.png",
            sim,
            readings,
            thresholds={
                f"left (port {left_port})": thresholds[left_port],
                f"right (port {right_port})": thresholds[right_port],
            },
            title="Calibration across the line, then line following",
        )
        log(f"Done: travelled {travelled:.1f} cm; {describe(result)}")

        compared = [] if args.real_time else compare_gains(sim, left, right, args.seconds, log)
    finally:
        ternlog.unroute_opticline()
        ternlog.on_calibration_status(None)
        foundation.shutdown_logging()

    clusters = [
        (
            sensor.port,
            "left" if sensor.port == left_port else "right",
            *thresholds[sensor.port],
            noise[sensor.port],
        )
        for sensor in (left, right)
    ]
    print_summary(args, out, plot, travelled, clusters, result, compared)
    return 0 if result.found_at is not None else 1


if __name__ == "__main__":
    sys.exit(main())
