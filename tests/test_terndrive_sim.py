"""Encoders on the simulated wheels, and terndrive on the simulated robot: characterization
recovers the simulator's own motor coefficients, odometry follows the true pose, and the
example programs run."""

import math
import pathlib
import re

import numpy as np
import pytest
import terndrive
import ternsim
from ternsim import Robot, Simulation, World

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
PERIOD = 0.02


def motor_turns(sim, motor):
    """Encoder ticks that the precise travel of the wheel on `motor` gives, by the robot's
    mapping: the first wheel whose command index is `motor`, negated when inverted."""
    robot = sim.robot
    if robot.drive == "differential":
        wheels = [
            (robot.left_motor, robot.left_inverted),
            (robot.right_motor, robot.right_inverted),
        ]
    else:
        wheels = list(zip(robot.wheel_motors, robot.wheel_inverted))
    for wheel, (index, inverted) in enumerate(wheels):
        if index == motor:
            travel = sim.wheel_travel[wheel] * (-1 if inverted else 1)
            return travel / (2 * math.pi) * robot.encoder_ticks_per_rev
    return 0.0


@pytest.mark.parametrize(
    ("robot", "commands"),
    [
        pytest.param(Robot(), (5.0, -3.0, 0.0, 0.0), id="differential"),
        pytest.param(Robot(left_inverted=True, right_motor=3), (4.0, 0.0, 0.0, 6.0), id="inverted"),
        pytest.param(Robot(encoder_ticks_per_rev=90), (7.0, 2.0, 0.0, 0.0), id="coarse"),
        pytest.param(
            Robot(
                drive="four_wheel",
                wheel_motors=(2, 3, 0, 0),
                wheel_inverted=(True, False, False, True),
            ),
            (1.0, 2.0, 3.0, 4.0),
            id="four-wheel",  # motor 0 drives two wheels: the first counts; motor 1 none
        ),
    ],
)
def test_encoders_count_the_wheels_travel_in_their_motors_direction(deterministic, robot, commands):
    sim = Simulation(World(0, 0), robot).attach()
    sim.set_motors(commands)
    ternsim.sleep(1.5)
    counts = sim.encoder_ticks
    for motor in range(4):
        assert counts[motor] == math.floor(motor_turns(sim, motor))
        assert ternsim.read_encoder(motor) == counts[motor]
        assert type(ternsim.read_encoder(motor)) is int
        # A positive command turns the motor forwards: its count grows.
        if commands[motor] and motor_turns(sim, motor):
            assert np.sign(counts[motor]) == np.sign(commands[motor])
    # Every call form gives the same count (the keyword and numpy forms take the checked path).
    assert ternsim.read_encoder(motor=0) == ternsim.read_encoder(np.int64(0)) == counts[0]


def test_encoders_stay_within_a_tick_of_the_travel_over_hours(deterministic):
    # After two hours at 25 rad/s a wheel has turned 180,000 rad: a 32-bit float of that size is
    # 0.016 rad (3.6 ticks) coarse, so counts from a 32-bit travel would be ticks off.
    sim = Simulation(World(0, 0), Robot()).attach()
    sim.drive(25.0, -25.0)
    ternsim.sleep(7200.0)
    exact = motor_turns(sim, 0)  # sim.wheel_travel reads the 64-bit sums
    assert exact > 180_000 / (2 * math.pi) * 1440 * 0.99
    assert ternsim.read_encoder(0) == math.floor(exact)
    assert ternsim.read_encoder(1) == math.floor(motor_turns(sim, 1))


def test_encoders_count_from_the_attach_and_take_the_world_files_resolution(
    deterministic, tmp_path
):
    path = tmp_path / "world.yml"
    path.write_text("world: {width: 0, height: 0}\nrobot: {encoder_ticks_per_rev: 360}\n")
    sim = Simulation.from_file(path)
    assert sim.robot.encoder_ticks_per_rev == 360
    sim.attach()
    sim.drive(2 * math.pi, 2 * math.pi)  # one revolution a second, once up to speed
    ternsim.sleep(2.0)
    assert 500 < ternsim.read_encoder(0) < 720
    sim.attach()
    assert sim.encoder_ticks == (0, 0, 0, 0)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: ternsim.read_encoder(4), ValueError, "motor: must be from 0 to 3, got 4"),
        (lambda: ternsim.read_encoder(True), ValueError, "motor: expected an integer from 0 to 3"),
        (lambda: ternsim.read_encoder(0), RuntimeError, "no simulation is attached"),
        (
            lambda: Robot(encoder_ticks_per_rev=0),
            ValueError,
            "encoder_ticks_per_rev: must be from 1 to",
        ),
        (
            lambda: Robot(encoder_ticks_per_rev=1440.0),
            ValueError,
            "encoder_ticks_per_rev: expected an integer",
        ),
    ],
)
def test_encoder_refusals(deterministic, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def sim_truth(tau, b, c, period=PERIOD):
    k = (1 - math.exp(-period / tau)) / period
    return c / k, 1 + b / k, 1 / k


def assert_within_tolerances(ff, truth):
    k_s, k_v, k_a = truth
    assert ff.kV == pytest.approx(k_v, rel=0.03)
    assert ff.kS == pytest.approx(k_s, rel=0.10)
    assert ff.kA == pytest.approx(k_a, rel=0.10)


def characterize_right_wheel(robot, period=PERIOD, **options):
    sim = Simulation(World(0, 0), robot).attach()
    return terndrive.characterize(
        lambda u: sim.drive(0.0, u),
        lambda: ternsim.read_encoder(robot.right_motor),
        lambda: ternsim.sleep(period),
        period=period,
        ticks_per_rev=robot.encoder_ticks_per_rev,
        **options,
    )


@pytest.mark.parametrize(
    ("tau", "b", "c"),
    [(0.1, 0.5, 2.0), (0.05, 2.0, 5.0), (0.25, 0.2, 1.0), (0.08, 0.2, 0.5)],
)
def test_characterization_recovers_the_simulators_coefficients(deterministic, tau, b, c):
    robot = Robot(motor_time_constant=tau, viscous_friction=b, coulomb_friction=c)
    result = characterize_right_wheel(robot)
    assert_within_tolerances(result.feedforward, sim_truth(tau, b, c))
    # Continuously: the time constant, 1 + b tau and c tau.
    assert_within_tolerances(result.continuous, (c * tau, 1 + b * tau, tau))
    assert result.r_squared > 0.99 and result.velocity_r_squared > 0.99


# Each encoder resolution and period: the fit within the tolerances, or refused as too coarse.
@pytest.mark.parametrize(
    ("ticks_per_rev", "period", "refused"),
    [
        (48, 0.005, True),
        (48, 0.02, True),
        (100, 0.005, True),
        (100, 0.02, False),
        (360, 0.005, False),
        (360, 0.02, False),
    ],
)
def test_coarse_encoders_are_fitted_within_the_tolerances_or_refused(
    deterministic, ticks_per_rev, period, refused
):
    robot = Robot(
        motor_time_constant=0.1,
        viscous_friction=0.5,
        coulomb_friction=2.0,
        encoder_ticks_per_rev=ticks_per_rev,
    )
    if refused:
        with pytest.raises(terndrive.CharacterizationError, match="the encoder is too coarse"):
            characterize_right_wheel(robot, period)
        return
    result = characterize_right_wheel(robot, period)
    assert_within_tolerances(result.feedforward, sim_truth(0.1, 0.5, 2.0, period))
    assert_within_tolerances(result.continuous, (0.2, 1.05, 0.1))
    assert result.velocity_r_squared >= 0.9


def curving_run(sim, odometry, seconds):
    for i in range(round(seconds / PERIOD)):
        t = i * PERIOD
        sim.drive(7.0 + 4.0 * math.sin(t / 1.3), 7.0 - 4.0 * math.sin(t / 2.1 + 0.5))
        ternsim.sleep(PERIOD)
        odometry.update(ternsim.read_encoder(0), ternsim.read_encoder(1))
    return odometry.pose


def test_odometry_follows_a_curving_minute_within_a_fifth_of_a_percent(deterministic):
    robot = Robot(track_width=0.12, viscous_friction=0.3, coulomb_friction=1.0, start=(0, 0, 0.4))
    sim = Simulation(World(0, 0), robot).attach()
    odometry = terndrive.Odometry(robot.wheel_radius, robot.track_width, start=robot.start)
    estimate = curving_run(sim, odometry, 60.0)
    true = sim.pose
    travelled = sim.path_length()
    assert travelled > 1000  # cm: a long way, turning both ways
    assert math.hypot(estimate.x - true.x, estimate.y - true.y) < 0.002 * travelled
    assert abs(math.remainder(estimate.theta - true.theta, math.tau)) < 0.002
    assert odometry.distance == pytest.approx(travelled, rel=0.002)


def test_odometry_drifts_while_the_wheels_push_against_a_wall(deterministic):
    robot = Robot(start=(150, 100, 0))
    sim = Simulation(World(200, 200), robot).attach()
    odometry = terndrive.Odometry(robot.wheel_radius, robot.track_width, start=robot.start)
    sim.drive(8.0, 8.0)
    for _ in range(200):
        ternsim.sleep(PERIOD)
        odometry.update(ternsim.read_encoder(0), ternsim.read_encoder(1))
    assert sim.wall_contact
    assert sim.pose.x == pytest.approx(192.5)  # stopped by the wall
    assert odometry.pose.x > 150 + 0.9 * 8.0 * 0.03 * 100 * 200 * PERIOD  # as if it drove on


def number_after(text, label):
    return float(re.search(re.escape(label) + r"\s*([-\d.]+)", text).group(1))


def run_example(run_python, name, *args):
    return run_python(f"""
        import sys
        sys.path.insert(0, {str(EXAMPLES)!r})
        import {name}
        sys.exit({name}.main({list(args)!r}))
    """).stdout


def test_characterize_example(run_python, tmp_path):
    out = run_example(run_python, "characterize", "--out", str(tmp_path / "out"), "--quick")
    found = [line.split() for line in out.splitlines() if "found" in line]
    errors = [line.split() for line in out.splitlines() if line.split()[:1] == ["error"]]
    assert [f[0] for f in found] == ["left", "right"] and len(errors) == 2
    for error in errors:
        k_s, k_v, k_a = (abs(float(e.rstrip("%"))) for e in error[1:])
        assert k_v < 3 and k_s < 10 and k_a < 10
    for side in ("left", "right"):
        assert (tmp_path / "out" / f"characterize_{side}.png").read_bytes()[:4] == b"\x89PNG"


def test_drive_square_example(run_python, tmp_path):
    out = run_example(run_python, "drive_square", "--out", str(tmp_path / "out"), "--quick")
    assert number_after(out, "odometry error:") < 0.5  # cm
    assert number_after(out, "distance from the start corner:") < 2.0  # cm
    travelled = float(re.search(r"([\d.]+) cm travelled", out).group(1))
    assert 400 < travelled < 405  # the four sides, and a little on the turns
    assert "<html" in (tmp_path / "out" / "drive_square.html").read_text()[:200].lower()


def characterize_drive_on(sim, robot, **options):
    return terndrive.characterize_drive(
        lambda u: sim.set_motor(robot.left_motor, u),
        lambda u: sim.set_motor(robot.right_motor, u),
        lambda: ternsim.read_encoder(robot.left_motor),
        lambda: ternsim.read_encoder(robot.right_motor),
        lambda: ternsim.sleep(PERIOD),
        period=PERIOD,
        **options,
    )


def test_drive_characterization_finds_the_weaker_motor_and_the_track_width(deterministic):
    robot = Robot(
        motor_time_constant=0.1,
        viscous_friction=0.5,
        coulomb_friction=2.0,
        wheel_gains=(1.0, 0.97, 1.0, 1.0),
        gyro_bias=0.02,  # rad/s: cancels between the turn each way
    )
    sim = Simulation(World(0, 0), robot).attach()
    result = characterize_drive_on(
        sim, robot, read_heading=ternsim.read_gyro, wheel_radius=robot.wheel_radius
    )
    left, right = result.left.feedforward, result.right.feedforward
    assert right.kV / left.kV == pytest.approx(1 / 0.97, rel=0.005)
    assert_within_tolerances(left, sim_truth(0.1, 0.5, 2.0))
    # The simulated wheels do not scrub: the effective track width is the robot's.
    assert result.track_width == pytest.approx(robot.track_width, rel=0.01)


def test_odometry_with_the_gyro_keeps_its_heading_where_the_wheels_lose_it(deterministic):
    # The right wheel 3 % larger than the left: by the wheels alone the robot seems to turn
    # less to the left than it does.
    robot = Robot(
        wheel_radius_scales=(1.0, 1.03, 1.0, 1.0),
        gyro_bias=0.00087,
        gyro_bias_walk=0.0002,
        gyro_noise=0.001,
    )
    sim = Simulation(World(0, 0), robot, seed=3).attach()
    wheels = terndrive.Odometry(robot.wheel_radius, robot.track_width, start=robot.start)
    gyro = terndrive.Odometry(
        robot.wheel_radius, robot.track_width, start=robot.start, heading=ternsim.read_gyro()
    )
    for i in range(round(30.0 / PERIOD)):
        t = i * PERIOD
        sim.drive(7.0 + 4.0 * math.sin(t / 1.3), 7.0 - 4.0 * math.sin(t / 2.1 + 0.5))
        ternsim.sleep(PERIOD)
        left, right = ternsim.read_encoder(0), ternsim.read_encoder(1)
        wheels.update(left, right)
        gyro.update(left, right, heading=ternsim.read_gyro())
    true = sim.pose

    def errors(odometry):
        pose = odometry.pose
        return (
            math.hypot(pose.x - true.x, pose.y - true.y),
            abs(math.remainder(pose.theta - true.theta, math.tau)),
        )

    wheels_position, wheels_heading = errors(wheels)
    gyro_position, gyro_heading = errors(gyro)
    # The gyro's own error: its bias over the 30 s (0.026 rad) and a little drift.
    assert wheels_heading > 0.5 and gyro_heading < 0.05
    assert gyro_position < 0.1 * wheels_position


def test_follow_path_example(run_python, tmp_path):
    out = run_example(run_python, "follow_path", "--out", str(tmp_path / "out"), "--quick")
    # On the realistic robot at 0.5 m/s: within 2 cm of the path on root-mean-square.
    rms = float(re.search(r"distance from the path: rms ([\d.]+) cm", out).group(1))
    largest = float(re.search(r"largest ([\d.]+) cm", out).group(1))
    assert rms <= 2.0 and rms <= largest < 5.0
    assert number_after(out, "final odometry error:") < 3.0  # cm
    assert "<html" in (tmp_path / "out" / "follow_path.html").read_text()[:200].lower()
