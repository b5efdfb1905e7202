"""Finding the feedforward coefficients of both wheels of the example robot.

The robot of examples/worlds/line.yml stands in an empty world. Each wheel in turn runs
`terndrive.characterize`: a slow ramp of the command each way, then a step each way, read back
through the wheel's encoder (`ternsim.read_encoder`), the other wheel held at 0 (the robot
pivots about it). The fit gives kS, kV and kA in the motor command's units (rad/s of target
wheel speed); the program prints them next to the simulator's own values for this period,
kA = 1/k, kV = 1 + b/k, kS = c/k with k = (1 - exp(-period/tau)) / period, each divided by the
wheel's gain (`Robot.wheel_gains`: a weaker motor needs more command for the same speed), and
saves one plot of each fit. `--world examples/worlds/realistic.yml` characterizes a robot with
mismatched motors: the fit finds each wheel's own coefficients.

    python examples/characterize.py [--out DIR] [--world FILE] [--period S] [--quick]

Outputs go to the output directory (default examples/out/): characterize_left.png and
characterize_right.png. Time is virtual: the run takes a second or two.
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

TYPE_CHECKING = False
if TYPE_CHECKING:
    import terndrive
    import ternsim


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = _common.characterizing_parser(
        __doc__,
        "line.yml",
        "--period",
        world_help="world file whose robot is characterized",
        quick_help="shorter ramps and steps (a rougher fit)",
        type=float,
        default=0.02,
        help="sample period, s",
    )
    return parser.parse_args(argv)


def true_feedforward(
    robot: ternsim.Robot, period: float, wheel: int = 0
) -> tuple[float, float, float]:
    """The simulator's model of wheel `wheel` (0 left, 1 right) stepped once per `period`, as kS,
    kV, kA: the wheel settles at its gain times the command, so each is divided by the gain."""
    k = (1.0 - math.exp(-period / max(robot.motor_time_constant, 1e-4))) / period
    gain = robot.wheel_gains[wheel]
    return (
        robot.coulomb_friction / k / gain,
        (1.0 + robot.viscous_friction / k) / gain,
        1.0 / k / gain,
    )


def characterize_wheel(
    robot: ternsim.Robot, side: str, period: float, options: dict[str, float]
) -> terndrive.CharacterizationResult:
    """Runs the characterization of the `side` ("left" or "right") wheel in an empty world."""
    import terndrive
    import ternsim

    sim = ternsim.Simulation(ternsim.World(0, 0), robot).attach()
    motor = robot.left_motor if side == "left" else robot.right_motor

    def apply(command: float) -> None:
        if side == "left":
            sim.drive(command, 0.0)
        else:
            sim.drive(0.0, command)

    try:
        return terndrive.characterize(
            apply,
            lambda: ternsim.read_encoder(motor),
            lambda: ternsim.sleep(period),
            period=period,
            ticks_per_rev=robot.encoder_ticks_per_rev,
            **options,
        )
    finally:
        sim.detach()


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)

    import ternsim

    ternsim.set_clock("deterministic")
    robot = ternsim.load_world(args.world.resolve()).robot
    robot = copy.replace(robot, start=ternsim.Pose(0.0, 0.0, 0.0))
    options = {"ramp_time": 3.0, "ramp_rate": 2.0, "step_time": 0.5} if args.quick else {}

    print(
        f"robot of {args.world.name}: tau={robot.motor_time_constant:g} s, "
        f"b={robot.viscous_friction:g} 1/s, c={robot.coulomb_friction:g} rad/s^2, "
        f"{robot.encoder_ticks_per_rev} ticks/rev, period {args.period:g} s"
    )
    print(f"{'wheel':>6} {'':>6} {'kS':>9} {'kV':>9} {'kA':>9} {'R^2':>8}")
    for wheel, side in enumerate(("left", "right")):
        true_s, true_v, true_a = true_feedforward(robot, args.period, wheel)
        print(f"{side:>6} {'true':>6} {true_s:9.4f} {true_v:9.4f} {true_a:9.4f}")
        result = characterize_wheel(robot, side, args.period, options)
        ff = result.feedforward
        print(
            f"{side:>6} {'found':>6} {ff.kS:9.4f} {ff.kV:9.4f} {ff.kA:9.4f} {result.r_squared:8.5f}"
        )
        errors = [
            100 * (f - t) / t if t else math.nan
            for f, t in ((ff.kS, true_s), (ff.kV, true_v), (ff.kA, true_a))
        ]
        print(f"{'':>6} {'error':>6} " + " ".join(f"{e:8.2f}%" for e in errors))
        plot = out / f"characterize_{side}.png"
        result.save_plot(plot)
        print(f"{'':>6} plot: {plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
