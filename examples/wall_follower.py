"""Wall following on the simulated robot, with distance sensors.

The robot of examples/worlds/walls.yml keeps the wall on its right at a set distance: a PID
controller steers on the distance that the right-hand sensor reports (turned into centimetres
with `ternsim.distance_cm`), and the robot turns left on the spot when the sensor ahead sees a
wall close in front, or when it bumps into one (`Simulation.wall_contact`, as a bumper would
feel it). It goes round the room, in and out of the corners of the box that stands
against the lower wall, then saves a picture of the run and prints a summary.

    python examples/wall_follower.py [--out DIR] [--world FILE] [--seconds S] [--real-time]

Outputs go to the output directory (default examples/out/): wall_follow.png. By default time
is virtual ("deterministic"): the run takes a few seconds and is the same every time.
"""

from __future__ import annotations

import math
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import _common  # noqa: E402

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Sequence

    import ternsim

PERIOD = 0.02  # s, control loop period
CRUISE = 8.0  # rad/s wheel speed along the wall (24 cm/s with 3 cm wheels)
TURN = 3.0  # rad/s wheel speed when turning on the spot
TARGET = 18.0  # cm from the right-hand sensor to the wall
FRONT_CLEARANCE = 22.0  # cm: closer than this ahead, turn left


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = _common.run_parser(__doc__, "walls.yml", 40.0, "follow the wall")
    return _common.parse_run_args(parser, argv)


def distance_sensors(
    sensors: Sequence[ternsim.model.Sensor],
) -> tuple[ternsim.DistanceSensor, ternsim.DistanceSensor]:
    """Ports of the sensor looking right (angle nearest -90 degrees) and the one looking ahead
    (angle nearest 0)."""
    import ternsim

    ranged = [s for s in sensors if isinstance(s, ternsim.DistanceSensor)]
    if len(ranged) < 2:
        raise SystemExit("the world file must mount at least two distance sensors")
    side = min(ranged, key=lambda s: abs(s.angle + math.pi / 2))
    front = min(ranged, key=lambda s: abs(s.angle))
    if side is front:
        raise SystemExit("the world file must mount a sensor looking right and one looking ahead")
    return side, front


def follow(
    sim: ternsim.Simulation,
    side: ternsim.DistanceSensor,
    front: ternsim.DistanceSensor,
    seconds: float,
    readings: ternsim.SensorLog,
) -> tuple[list[float], int]:
    """Follows the wall for `seconds`; returns the distances to the wall (cm) seen while driving
    along it and the number of bumps."""
    import foundation
    import ternsim

    pid = foundation.PidController(
        foundation.PidConfig(
            kp=0.3, ki=0.02, kd=0.05, integral_max=20.0, output_min=-2.5, output_max=2.5
        )
    )
    along: list[float] = []
    bumps = 0
    start = ternsim.now()
    while ternsim.now() - start < seconds:
        ternsim.sleep(PERIOD)
        t = ternsim.now()
        side_reading = ternsim.read_analog(side.port)
        front_reading = ternsim.read_analog(front.port)
        readings.record(f"right (port {side.port})", side_reading, t)
        readings.record(f"ahead (port {front.port})", front_reading, t)
        if sim.wall_contact:
            bumps += sim.contact_steps == 1
            pid.reset()
            sim.drive(-TURN, TURN)  # bumped into a wall: turn left on the spot, away from it
            continue
        if ternsim.distance_cm(front_reading) < FRONT_CLEARANCE:
            pid.reset()
            sim.drive(-TURN, TURN)  # a wall ahead: turn left on the spot
            continue
        distance = ternsim.distance_cm(side_reading)
        along.append(distance)
        correction = pid.update(distance - TARGET, PERIOD)  # positive: too far, steer right
        sim.drive(CRUISE + correction, CRUISE - correction)
    sim.stop()
    return along, bumps


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)

    import ternsim

    ternsim.set_clock("real" if args.real_time else "deterministic")
    sim = ternsim.Simulation.from_file(args.world.resolve()).attach()
    side, front = distance_sensors(sim.sensors)
    readings = ternsim.SensorLog()
    along, bumps = follow(sim, side, front, args.seconds, readings)
    plot = ternsim.save_plot(
        out / "wall_follow.png", sim, readings, title="Wall following with distance sensors"
    )

    # How far the footprint kept from every wall, along the whole run.
    errors = [abs(d - TARGET) for d in along]
    print("Summary")
    print(f"  distance travelled: {sim.path_length():.1f} cm in {args.seconds:g} s")
    print(
        f"  right-hand distance to the wall: target {TARGET:g} cm, "
        f"mean error {sum(errors) / max(len(errors), 1):.2f} cm, largest {max(errors, default=0):.2f} cm"
    )
    print(f"  bumps into a wall: {bumps}")
    print(f"  plot: {plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
