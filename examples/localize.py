"""Localizing on floor lines: odometry against an estimator that uses the lines the sensors cross.

The robot of examples/worlds/grid.yml drives laps of an ellipse over a grid of dark lines. It
calibrates its reflectance sensors crossing the first line, then steers along the ellipse by
where `terndrive.PoseEstimator` says it is: the encoders and the gyro predict, and each time a
sensor passes a line's edge (its calibrated reading crosses the middle between floor and line)
the estimator corrects the pose with that one-dimensional fix. Beside it run odometry from the
encoders alone and odometry with the gyro, fed the same counts. At the end it prints the
root-mean-square and the largest position and heading error of each against the simulator's
true pose, the edges the estimator used and refused, and saves a replay and a picture with the
estimate and odometry with the gyro drawn beside the true path, and their errors over time.

    python examples/localize.py [--out DIR] [--world FILE] [--seconds S] [--quick]

Outputs go to the output directory (default examples/out/), which becomes the working
directory: localize.html, localize.png and kestrl.calibration.yml. Time is virtual: two minutes
of driving take a few seconds.
"""

from __future__ import annotations

import math
import pathlib
import sys
from typing import TYPE_CHECKING, NamedTuple

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import _common  # noqa: E402

if TYPE_CHECKING:
    import argparse
    from collections.abc import Sequence

    import opticline
    import terndrive
    import ternsim

PERIOD = 0.02  # s, control loop period
SPEED = 0.15  # m/s along the ellipse
LOOKAHEAD = 15.0  # cm along the ellipse: the point the robot steers towards
MAX_TURN = 3.0  # rad/s
# The laps: an ellipse round the wall in the middle of the grid, crossing the lines at every
# angle (cm).
CENTRE = (140.0, 95.0)
AXES = (85.0, 65.0)
CALIBRATION_SPEED = 4.0  # rad/s while crossing the first line
CALIBRATION_SECONDS = 2.0
CALIBRATION_ATTEMPTS = 3
QUICK_SECONDS = 30.0


class Errors(NamedTuple):
    """Root-mean-square and largest position (cm) and heading (deg) error of one estimate."""

    rms: float
    largest: float
    heading_rms: float
    heading_largest: float


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = _common.run_parser(__doc__, "grid.yml", 120.0, "drive laps")
    parser.add_argument(
        "--quick", action="store_true", help=f"drive for {QUICK_SECONDS:g} s (unless --seconds)"
    )
    given = argv if argv is not None else sys.argv[1:]
    args = _common.parse_run_args(parser, argv)
    if args.quick and not any(a.startswith("--seconds") for a in given):
        args.seconds = QUICK_SECONDS
    return args


def wrap(angle: float) -> float:
    return math.remainder(angle, math.tau)


def steer(pose: terndrive.OdometryPose) -> float:
    """Turn rate (rad/s) that takes the robot at `pose` towards the point LOOKAHEAD cm further
    along the ellipse than the point nearest it (pure pursuit, counter-clockwise)."""
    (cx, cy), (a, b) = CENTRE, AXES
    along = math.atan2((pose.y - cy) / b, (pose.x - cx) / a)
    along += LOOKAHEAD / math.sqrt(0.5 * (a * a + b * b))
    tx, ty = cx + a * math.cos(along) - pose.x, cy + b * math.sin(along) - pose.y
    c, s = math.cos(pose.theta), math.sin(pose.theta)
    ahead, left = c * tx + s * ty, -s * tx + c * ty
    curvature = 2.0 * left / (ahead * ahead + left * left)  # 1/cm
    return max(-MAX_TURN, min(MAX_TURN, 100.0 * SPEED * curvature))


def sensors_now(robot: ternsim.Robot) -> tuple[tuple[int, int], float]:
    """The encoders' counts (left, right) and the gyro's heading (rad since the start,
    unwrapped), all read at one instant: no simulated time passes on a read."""
    import ternsim

    ticks = (ternsim.read_encoder(robot.left_motor), ternsim.read_encoder(robot.right_motor))
    return ticks, ternsim.read_gyro()


class EdgeDetector:
    """A calibrated reflectance sensor's line edges: it reports when the reading crosses the
    middle between its floor and line thresholds, and how far into the last period that was."""

    def __init__(self, sensor: opticline.IRSensor) -> None:
        self.sensor = sensor
        self.white, self.black = sensor.whiteThreshold, sensor.blackThreshold
        self.previous = self.darkness()
        self.on_line = self.previous > 0.5

    def darkness(self) -> float:
        """The reading between the thresholds: 0 on the floor, 1 on a line."""
        return (self.sensor.read() - self.white) / (self.black - self.white)

    def step(self) -> float | None:
        """Reads the sensor; returns the share of the last period (0 to 1) that was still to go
        when it crossed an edge, or None when it did not."""
        value, previous = self.darkness(), self.previous
        self.previous = value
        # A little hysteresis: noise near the middle does not make edges of its own.
        crossed = value < 0.4 if self.on_line else value > 0.6
        if not crossed:
            return None
        self.on_line = not self.on_line
        if value == previous:
            return 0.0
        # Readings change nearly linearly across an edge: where 0.5 was passed between them.
        return min(1.0, max(0.0, (value - 0.5) / (value - previous)))


def calibrate(sim: ternsim.Simulation, sensors: list[opticline.IRSensor]) -> bool:
    """Drives across the first line while the calibration routine samples."""
    import opticline

    speed = CALIBRATION_SPEED
    for _ in range(CALIBRATION_ATTEMPTS):
        sim.drive(speed, speed)
        if opticline.IRSensorCalibration.calibrateSensors(
            sensors, durationSeconds=CALIBRATION_SECONDS
        ):
            return True
        speed = -speed
    return False


def errors(
    truth: Sequence[tuple[float, float, float, float]],
    estimate: Sequence[tuple[float, float, float, float]],
) -> Errors:
    position = [math.hypot(e[1] - t[1], e[2] - t[2]) for t, e in zip(truth, estimate)]
    heading = [math.degrees(abs(wrap(e[3] - t[3]))) for t, e in zip(truth, estimate)]

    def rms(values: list[float]) -> float:
        return math.sqrt(sum(v * v for v in values) / len(values))

    return Errors(rms(position), max(position), rms(heading), max(heading))


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    world_file = args.world.resolve()
    out = _common.enter_output_directory(args.out)

    import opticline
    import terndrive
    import ternsim

    ternsim.set_clock("real" if args.real_time else "deterministic")
    sim = ternsim.Simulation.from_file(world_file).attach()
    robot = sim.robot
    floor = [s for s in sim.sensors if isinstance(s, ternsim.ReflectanceSensor)]
    if not floor:
        raise SystemExit("the world file must mount reflectance sensors")
    lines = [(m.start, m.end, m.width) for m in sim.world.marks]
    # Mounting points relative to the pose point, as the estimator takes them.
    mounts = [(s.x - robot.offset_forward, s.y - robot.offset_lateral) for s in floor]
    geometry = (robot.wheel_radius, robot.track_width, robot.encoder_ticks_per_rev)
    start = tuple(robot.start)
    ticks, heading = sensors_now(robot)
    estimator = terndrive.PoseEstimator(*geometry, start, lines=lines, ticks=ticks, heading=heading)
    odometry = terndrive.Odometry(*geometry, start, ticks=ticks)
    with_gyro = terndrive.Odometry(*geometry, start, ticks=ticks, heading=heading)

    ir = [opticline.IRSensor(s.port) for s in floor]
    if not calibrate(sim, ir):
        print("Calibration failed: the sensors never saw both a line and the floor")
        return 1
    detectors = [EdgeDetector(sensor) for sensor in ir]

    drive = terndrive.DifferentialDrive(*geometry)
    truth: list[tuple[float, float, float, float]] = []
    paths: dict[str, list[tuple[float, float, float, float]]] = {
        "estimate": [],
        "odometry + gyro": [],
        "odometry": [],
    }
    begin = sim.time
    last = ticks
    while sim.time - begin < args.seconds:
        ticks, heading = sensors_now(robot)
        t = ternsim.now()
        estimates = {
            "estimate": estimator.update(*ticks, heading, dt=PERIOD),
            "odometry + gyro": with_gyro.update(*ticks, heading),
            "odometry": odometry.update(*ticks),
        }
        travel = 0.5 * drive.ticks_to_meters(ticks[0] - last[0] + ticks[1] - last[1]) * 100.0
        last = ticks
        for mount, detector in zip(mounts, detectors):
            late = detector.step()
            if late is not None:
                # The edge was passed `late` of a period ago: the point of the robot that is
                # there now lies that much of the period's travel behind the sensor.
                point = (mount[0] - late * travel, mount[1])
                estimator.add_line_edge(point, entered=detector.on_line)
        pose = estimates["estimate"] = estimator.pose
        true = sim.pose
        truth.append((t, true.x, true.y, true.theta))
        for name, estimate in estimates.items():
            paths[name].append((t, *estimate))
        sim.drive(*drive.to_wheels(SPEED, steer(pose)))
        ternsim.sleep(PERIOD)
    sim.stop()

    travelled = sim.path_length()
    results = {name: errors(truth, path) for name, path in paths.items()}
    print("Summary")
    print(f"  {args.seconds:g} s of laps on {world_file.name}, {travelled:.0f} cm travelled")
    print(f"  {'':18s} {'position error (cm)':>22s}   {'heading error (deg)':>20s}")
    print(f"  {'':18s} {'rms':>10s} {'largest':>10s}   {'rms':>9s} {'largest':>9s}")
    for name in ("odometry", "odometry + gyro", "estimate"):
        e = results[name]
        label = "estimator" if name == "estimate" else name
        print(
            f"  {label + ':':18s} {e.rms:10.2f} {e.largest:10.2f}   "
            f"{e.heading_rms:9.2f} {e.heading_largest:9.2f}"
        )
    print(f"  edges: {estimator.edges_used} used, {estimator.edges_refused} refused")
    print(f"  gyro drift estimated: {math.degrees(estimator.gyro_drift_rate) * 60:.2f} deg/min")
    # Encoders-only odometry ends far off the floor: the pictures show the other two.
    shown = {name: paths[name] for name in ("estimate", "odometry + gyro")}
    error_traces = {
        f"{name} error (cm)": [
            (t[0], math.hypot(p[1] - t[1], p[2] - t[2])) for t, p in zip(truth, path)
        ]
        for name, path in shown.items()
    }
    title = "Localizing on floor lines"
    replay = ternsim.save_replay(out / "localize.html", sim, error_traces, title=title, paths=shown)
    log = ternsim.SensorLog()
    for name, trace in error_traces.items():
        for t, value in trace:
            log.record(name, value, t)
    plot = ternsim.save_plot(out / "localize.png", sim, log, title=title, paths=shown)
    print(f"  replay: {replay}")
    print(f"  plot:   {plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
