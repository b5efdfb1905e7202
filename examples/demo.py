"""Line following on the simulated robot.

The robot of examples/worlds/line.yml starts beside a closed dark line with two IR sensors in
front. It drives across the line while `IRSensorCalibration.calibrateSensors` samples the sensors
(the thresholds land in kestrl.calibration.yml), then follows the line with a PID controller fed
from the sensors' `probabilityOfBlack`, logging its progress through foundation's logging. At the
end it saves a picture of the run and prints a summary.

Outputs go to the output directory (default examples/out/), which becomes the working
directory: kestrl.calibration.yml, .kestrel/logs/libtern.log and line_follow.png.

    python examples/demo.py [--out DIR] [--world FILE] [--seconds S] [--real-time]

By default time is virtual ("deterministic"): the run takes a few seconds and is the same every
time. With --real-time the robot moves in real time.

examples/wheel_speed.py shows the wheel-speed control loop on its own.
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent

PERIOD = 0.02  # s, control loop period
CRUISE = 5.0  # rad/s wheel speed on the line (15 cm/s with 3 cm wheels)
SEARCH = 1.5  # rad/s forward wheel speed while searching for the line
CALIBRATION_SPEED = 4.0  # rad/s while crossing the line
CALIBRATION_SECONDS = 1.0
CALIBRATION_ATTEMPTS = 3
PROGRESS_EVERY = 5.0  # s between progress log lines


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "out",
                        help="output and working directory (default: examples/out)")
    parser.add_argument("--world", type=pathlib.Path, default=HERE / "worlds" / "line.yml",
                        help="world file (default: examples/worlds/line.yml)")
    parser.add_argument("--seconds", type=float, default=45.0,
                        help="how long to follow the line, simulated seconds (default: 45)")
    parser.add_argument("--real-time", action="store_true", help="run on the real clock")
    args = parser.parse_args(argv)
    if not args.seconds > 0 or not math.isfinite(args.seconds):
        parser.error("--seconds must be a positive number")
    return args


def left_and_right(sensors):
    """Ports of the leftmost and the rightmost floor sensor."""
    import ternsim

    floor = sorted((s for s in sensors if isinstance(s, ternsim.FloorSensor)), key=lambda s: s.y)
    if len(floor) < 2:
        raise SystemExit("the world file must mount at least two floor sensors")
    return floor[-1].port, floor[0].port


def calibrate(sim, sensors, log):
    """Drives across the line while the calibration routine samples; back and forth until an
    attempt succeeds."""
    import opticline

    speed = CALIBRATION_SPEED
    for attempt in range(1, CALIBRATION_ATTEMPTS + 1):
        log(f"Calibration attempt {attempt}: driving across the line at {speed:g} rad/s")
        sim.drive(speed, speed)
        if opticline.IRSensorCalibration.calibrateSensors(sensors, durationSeconds=CALIBRATION_SECONDS):
            sim.stop()
            return True
        speed = -speed  # cross the line again on the way back
    sim.stop()
    return False


def follow(sim, left, right, floor_is_black, seconds, readings, log):
    """Follows the line for `seconds`; returns the trajectory index from which the robot was on
    the line (None if it never found it)."""
    import foundation
    import ternsim

    pid = foundation.PidController(foundation.PidConfig(
        kp=1.6, ki=0.4, kd=0.08, integral_max=2.0, output_min=-3.0, output_max=3.0))

    def on_line(sensor):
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
        t = ternsim.now()
        readings.record(f"left IR (port {left.port})", left.read(), t)
        readings.record(f"right IR (port {right.port})", right.read(), t)
        for port in distance_ports:
            readings.record(f"distance (port {port})", ternsim.read_analog(port), t)
        if seen_left < 0.5 and seen_right < 0.5:
            # Lost: turn towards the side where the line was last seen.
            correction = pid.update(2.0 * last_side, PERIOD)
            sim.drive(SEARCH - correction, SEARCH + correction)
            continue
        if found_at is None:
            found_at = len(sim.trajectory)
            log(f"Line found after {elapsed:.2f} s at ({sim.pose.x:.1f}, {sim.pose.y:.1f})")
        error = seen_left - seen_right  # positive: the line lies to the left
        if error:
            last_side = math.copysign(1.0, error)
        correction = pid.update(error, PERIOD)
        sim.drive(CRUISE - correction, CRUISE + correction)
        if elapsed >= next_report:
            pose = sim.pose
            log(f"t={elapsed:4.1f} s  pose=({pose.x:6.1f}, {pose.y:6.1f}, {math.degrees(pose.theta):6.1f} deg)  "
                f"travelled {sim.path_length():6.1f} cm")
            next_report += PROGRESS_EVERY
    sim.stop()
    return found_at


def main(argv=None):
    args = parse_args(argv)
    world_file = args.world.resolve()
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    os.chdir(out)

    import foundation
    import opticline
    import ternlog
    import ternsim

    foundation.initialize_logging()
    log = foundation.info
    # opticline's own lines (why a calibration attempt failed, the thresholds it found) and the
    # calibration routine's status messages go to the log as well.
    ternlog.install("opticline")
    ternlog.route_opticline()
    ternlog.on_calibration_status(lambda activity, text: log(f"Status ({activity}): {text}"))
    try:
        ternsim.set_clock("real" if args.real_time else "deterministic")
        sim = ternsim.Simulation.from_file(world_file).attach()
        left_port, right_port = left_and_right(sim.sensors)
        left, right = opticline.IRSensor(left_port), opticline.IRSensor(right_port)
        log(f"World {world_file.name}: robot at ({sim.robot.start.x:g}, {sim.robot.start.y:g}), "
            f"IR sensors on ports {left_port} (left) and {right_port} (right), clock {ternsim.clock()}")

        # The robot starts off the line, so what the sensors see now is the bare floor.
        floor = [left.read(), right.read()]
        if not calibrate(sim, [left, right], log):
            foundation.error("Calibration failed: the sensors never saw both the line and the floor")
            return 1
        thresholds = {s.port: (s.whiteThreshold, s.blackThreshold) for s in (left, right)}
        for port, (white, black) in thresholds.items():
            log(f"Sensor on port {port}: white threshold {white:.1f}, black threshold {black:.1f}")
        # Line and floor can be either way round (a light line on a dark floor reads the
        # opposite of a dark line on a light one): judge the floor seen at the start.
        floor_is_black = sum(floor) / 2 > sum(w + b for w, b in thresholds.values()) / 4
        log(f"Following the line for {args.seconds:g} s (floor reads {'black' if floor_is_black else 'white'})")

        readings = ternsim.SensorLog()
        found_at = follow(sim, left, right, floor_is_black, args.seconds, readings, log)
        following = sim.trajectory[found_at:] if found_at is not None else []
        worst = max((sim.world.distance_to_marks(p.x, p.y) for p in following), default=math.nan)
        travelled = sim.path_length()

        plot = ternsim.save_plot(
            out / "line_follow.png", sim, readings,
            thresholds={f"left IR (port {left_port})": thresholds[left_port],
                        f"right IR (port {right_port})": thresholds[right_port]},
            title="Calibration across the line, then line following")
        log(f"Done: travelled {travelled:.1f} cm, largest distance from the line {worst:.2f} cm")
    finally:
        ternlog.unroute_opticline()
        ternlog.on_calibration_status(None)
        foundation.shutdown_logging()

    print()
    print("Summary")
    for port, (white, black) in thresholds.items():
        side = "left" if port == left_port else "right"
        print(f"  IR sensor on port {port} ({side}): white threshold {white:.1f}, black threshold {black:.1f}")
    print(f"  distance travelled: {travelled:.1f} cm")
    if found_at is None:
        print("  the robot never found the line")
    else:
        print(f"  largest distance from the line while following: {worst:.2f} cm")
    print(f"  calibration: {out / 'kestrl.calibration.yml'}")
    print(f"  log:         {out / '.kestrel' / 'logs' / 'libtern.log'}")
    print(f"  plot:        {plot}")
    return 0 if found_at is not None else 1


if __name__ == "__main__":
    sys.exit(main())
