"""Driving a 1 m square on odometry, with closed-loop wheel speeds.

The robot of examples/worlds/line.yml (or of the world file given with --world), in an empty
3 m x 3 m room, first finds the feedforward
of its wheels (`terndrive.characterize`, as examples/characterize.py does), then drives the four
sides of a square: for each side it turns on the spot to face the next corner and drives to it.
It knows where it is only from its wheel encoders (`terndrive.Odometry`); each wheel holds the
speed asked of it with a `terndrive.WheelVelocityController` (the fitted feedforward plus a PI
correction), and a proportional heading controller steers towards the corner.

At the end it prints where odometry thinks the robot is, where the simulator put it, and the
difference, and saves a replay of the run. With `--world examples/worlds/realistic.yml` the robot
has a real one's imperfections (mismatched motors and wheels, slipping tyres): the odometry
error shows what they cost.

    python examples/drive_square.py [--out DIR] [--world FILE] [--side CM] [--quick]

Outputs go to the output directory (default examples/out/): drive_square.html. Time is
virtual: the run takes a few seconds.
"""

from __future__ import annotations

import argparse
import copy
import math
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import _common  # noqa: E402
from characterize import characterize_wheel  # noqa: E402

PERIOD = 0.02  # s, control loop period
CRUISE = 0.25  # m/s along a side
ACCEL = 0.5  # m/s^2, speeding up and slowing down along a side
TURN_RATE = 2.5  # rad/s, fastest turn on the spot
HEADING_GAIN = 6.0  # rad/s of turn per rad of heading error
ARRIVED = 0.2  # cm from the corner along the side: stop
ALIGNED = 0.005  # rad of heading error: done turning
START = (100.0, 100.0, 0.0)

TYPE_CHECKING = False
if TYPE_CHECKING:
    import foundation
    import terndrive
    import ternsim


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = _common.characterizing_parser(
        __doc__,
        "line.yml",
        "--side",
        world_help="world file whose robot drives",
        type=float,
        default=100.0,
        help="side of the square, cm",
    )
    args = parser.parse_args(argv)
    if not 0 < args.side <= 150:
        parser.error("--side must be above 0 and at most 150 cm (the room is 3 m wide)")
    return args


def wrap(angle: float) -> float:
    return math.remainder(angle, math.tau)


def characterize(robot: ternsim.Robot, quick: bool) -> list[foundation.Feedforward]:
    """Feedforward of the left and the right wheel, each characterized in an empty world."""
    options: dict[str, float] = (
        {"ramp_time": 3.0, "ramp_rate": 2.0, "step_time": 0.5} if quick else {}
    )
    return [
        characterize_wheel(robot, side, PERIOD, options).feedforward for side in ("left", "right")
    ]


class Driver:
    """The control loop: odometry from the encoders, wheel speed controllers, the heading
    controller; one `step` per period."""

    def __init__(
        self,
        sim: ternsim.Simulation,
        robot: ternsim.Robot,
        feedforwards: list[foundation.Feedforward],
    ) -> None:
        import foundation
        import terndrive

        self.sim, self.robot = sim, robot
        self.drive = terndrive.DifferentialDrive(
            robot.wheel_radius, robot.track_width, robot.encoder_ticks_per_rev
        )
        self.odometry = terndrive.Odometry(
            robot.wheel_radius, robot.track_width, robot.encoder_ticks_per_rev, start=START
        )
        calibration = self.drive.calibration(0.5, foundation.PidGains(0.4, 2.0, 0.0))
        self.wheels = [terndrive.WheelVelocityController(calibration, ff) for ff in feedforwards]
        self.targets: tuple[float, float] = (0.0, 0.0)
        self.vx = 0.0  # m/s asked along the side
        self.time = 0.0

    def step(self, vx: float, wz: float) -> terndrive.OdometryPose:
        """One period: wheel speeds for `vx` (m/s) and `wz` (rad/s), commands out, time on."""
        import ternsim

        ticks = [ternsim.read_encoder(m) for m in (self.robot.left_motor, self.robot.right_motor)]
        pose = self.odometry.update(*ticks)
        targets = self.drive.to_wheels(vx, wz)
        commands = [
            wheel.update(target, count, PERIOD, (target - previous) / PERIOD)
            for wheel, target, previous, count in zip(self.wheels, targets, self.targets, ticks)
        ]
        self.targets = targets
        self.sim.drive(*commands)
        ternsim.sleep(PERIOD)
        self.time += PERIOD
        return pose

    def turn_to(self, heading: float) -> None:
        """Turns on the spot until the odometry heading is within ALIGNED of `heading`."""
        pose = self.odometry.pose
        still = 0
        while still < 5:
            error = wrap(heading - pose.theta)
            wz = max(-TURN_RATE, min(TURN_RATE, HEADING_GAIN * error))
            pose = self.step(0.0, wz)
            still = still + 1 if abs(error) < ALIGNED else 0

    def drive_to(self, x: float, y: float) -> None:
        """Drives to (x, y) cm along the current heading, steering at the point."""
        pose = self.odometry.pose
        direction = (math.cos(pose.theta), math.sin(pose.theta))
        vx = 0.0
        while True:
            remaining = ((x - pose.x) * direction[0] + (y - pose.y) * direction[1]) / 100.0
            if remaining < ARRIVED / 100.0:
                break
            # Trapezoidal speed: accelerate, cruise, and brake to arrive at rest.
            vx = min(vx + ACCEL * PERIOD, CRUISE, math.sqrt(2.0 * ACCEL * remaining))
            error = wrap(math.atan2(y - pose.y, x - pose.x) - pose.theta)
            # Close to the corner the bearing swings: steer only while there is room to.
            wz = HEADING_GAIN * error if remaining > 0.05 else 0.0
            pose = self.step(vx, max(-TURN_RATE, min(TURN_RATE, wz)))
        for _ in range(10):  # come to rest
            pose = self.step(0.0, 0.0)


def drive_square(
    robot: ternsim.Robot, side: float, quick: bool, *, seed: int = 0, show: bool = False
) -> tuple[Driver, ternsim.Simulation]:
    """Characterizes the robot's wheels, then drives the square of `side` cm on odometry; the
    driver (with its odometry) and the simulation at the end. `show` prints the feedforwards."""
    import ternsim

    ternsim.set_clock("deterministic")
    robot = copy.replace(robot, start=ternsim.Pose(*START))
    feedforwards = characterize(robot, quick)
    if show:
        for name, ff in zip(("left", "right"), feedforwards):
            print(f"{name} wheel: {ff}")

    sim = ternsim.Simulation(ternsim.World(300, 300), robot, seed=seed).attach()
    driver = Driver(sim, robot, feedforwards)
    x0, y0, _ = START
    corners = [(x0 + side, y0), (x0 + side, y0 + side), (x0, y0 + side), (x0, y0)]
    for x, y in corners:
        pose = driver.odometry.pose
        driver.turn_to(math.atan2(y - pose.y, x - pose.x))
        driver.drive_to(x, y)
    driver.turn_to(0.0)
    return driver, sim


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)

    import ternsim

    scene = ternsim.load_world(args.world.resolve())
    print(f"robot of {args.world.name}")
    driver, sim = drive_square(scene.robot, args.side, args.quick, seed=scene.seed, show=True)
    x0, y0, _ = START

    estimate, true = driver.odometry.pose, sim.pose
    error = math.hypot(estimate.x - true.x, estimate.y - true.y)
    travelled = sim.path_length()
    print("Summary")
    print(
        f"  square of {args.side:g} cm driven in {driver.time:.1f} s, {travelled:.1f} cm travelled"
    )
    print(
        f"  odometry:  x={estimate.x:8.3f} cm  y={estimate.y:8.3f} cm  theta={math.degrees(estimate.theta):8.3f} deg"
    )
    print(
        f"  simulator: x={true.x:8.3f} cm  y={true.y:8.3f} cm  theta={math.degrees(true.theta):8.3f} deg"
    )
    print(
        f"  odometry error: {error:.3f} cm ({100 * error / travelled:.3f} % of the distance), "
        f"{math.degrees(abs(wrap(estimate.theta - true.theta))):.3f} deg"
    )
    print(f"  distance from the start corner: {math.hypot(true.x - x0, true.y - y0):.2f} cm")
    # The gyro measures the heading turned since the start; odometry does not use it here.
    gyro_error = ternsim.read_gyro() - sim.heading
    print(f"  gyro heading error: {math.degrees(gyro_error):.3f} deg")
    replay = ternsim.save_replay(out / "drive_square.html", sim, title="A 1 m square on odometry")
    print(f"  replay: {replay}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
