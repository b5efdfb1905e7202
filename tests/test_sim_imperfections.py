"""A simulated robot as imperfect as a real one: every imperfection against its closed form,
every default bit for bit what the simulator gave before the imperfections existed, and every
noise repeating with its seed."""

import json
import math
import pathlib

import numpy as np
import pytest
import ternsim
from ternsim import Robot, Simulation, World

DATA = pathlib.Path(__file__).resolve().parent / "data"
STEP = 0.05  # the platform's largest step: one sleep of it is one step


def steps(sim, count, dt=STEP):
    """`count` steps of `dt`, yielding after each."""
    for i in range(count):
        ternsim.sleep(dt)
        yield i


# Defaults.


def test_every_default_gives_the_run_recorded_before_the_imperfections_bit_for_bit(run_python):
    # The mixed run (walls, marks, every older sensor kind, a hard launch, a spin, a push into a
    # wall, a four-wheel drive) was recorded by tests/data/mixed_run.py before the new fields.
    recorded = json.loads((DATA / "mixed_run.json").read_text())
    now = json.loads(run_python((DATA / "mixed_run.py").read_text()).stdout)
    for run in ("differential", "four_wheel"):
        assert now[run]["periods"] == recorded[run]["periods"], run
        assert now[run]["trajectory"] == recorded[run]["trajectory"], run


def test_the_imperfections_are_off_by_default():
    robot = Robot()
    assert robot.max_wheel_speed is None and robot.traction is None
    assert robot.wheel_gains == robot.wheel_radius_scales == (1.0, 1.0, 1.0, 1.0)
    assert (robot.gyro_bias, robot.gyro_bias_walk, robot.gyro_noise) == (0.0, 0.0, 0.0)
    assert ternsim.DistanceSensor(2).noise == 0.0
    assert ternsim.BumperSensor(3).side == "front"


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: Robot(max_wheel_speed=0), "max_wheel_speed: must be positive, got 0"),
        (lambda: Robot(traction=-1.0), "traction: must be positive, got -1.0"),
        (lambda: Robot(wheel_gains=(1, -1, 1, 1)), r"wheel_gains\[1\]: must not be negative"),
        (lambda: Robot(wheel_gains=(1, 0.97)), "wheel_gains: expected 4 values, got 2"),
        (lambda: Robot(wheel_radius_scales=(1, 1, 0, 1)), r"wheel_radius_scales\[2\]: must be pos"),
        (lambda: Robot(gyro_bias_walk=-0.1), "gyro_bias_walk: must not be negative"),
        (lambda: Robot(gyro_noise=math.inf), "gyro_noise: must be a finite number"),
        (lambda: ternsim.DistanceSensor(2, noise=-1), "noise: must not be negative, got -1"),
        (
            lambda: ternsim.BumperSensor(3, side="top"),
            "side: unknown bumper side 'top' \\(expected one of 'front', 'back', 'left', 'right'\\)",
        ),
    ],
)
def test_bad_imperfections_name_their_field(make, message):
    with pytest.raises(ValueError, match=message):
        make()


# The motors.


def test_top_speed_is_the_max_wheel_speed(deterministic):
    robot = Robot(max_wheel_speed=20.0, motor_time_constant=0.05)
    sim = Simulation(World(0, 0), robot).attach()
    sim.drive(1000.0, -1000.0)
    speeds = []
    for _ in steps(sim, 100):
        speeds.append(sim.wheel_speeds[:2])
    assert max(left for left, _ in speeds) <= 20.0
    assert min(right for _, right in speeds) >= -20.0
    assert speeds[-1] == pytest.approx((20.0, -20.0), abs=1e-4)


def fit_circle(x, y):
    """Centre and radius of the least-squares circle through the points."""
    a = np.column_stack([x, y, np.ones_like(x)])
    b = x * x + y * y
    (c0, c1, c2), *_ = np.linalg.lstsq(a, b, rcond=None)
    cx, cy = c0 / 2, c1 / 2
    return cx, cy, math.sqrt(c2 + cx * cx + cy * cy)


@pytest.mark.parametrize("gains", [(1.0, 0.97), (0.9, 1.0)])
def test_mismatched_motors_drive_the_circle_their_gains_give(deterministic, gains):
    robot = Robot(wheel_gains=(*gains, 1.0, 1.0), track_width=0.15, wheel_radius=0.03)
    sim = Simulation(World(0, 0), robot).attach()
    sim.drive(10.0, 10.0)
    ternsim.sleep(20.0)
    poses = sim.trajectory_array()
    steady = poses[poses[:, 3] > 2.0]  # after the motors settled
    *_, radius = fit_circle(steady[:, 0], steady[:, 1])
    left, right = 10.0 * gains[0], 10.0 * gains[1]
    expected = 100 * robot.track_width / 2 * (left + right) / abs(right - left)  # cm
    assert radius == pytest.approx(expected, rel=0.01)
    # The weaker side is the inside of the circle.
    assert (sim.heading > 0) == (right > left)


@pytest.mark.parametrize("scale", [1.03, 0.98])
def test_odometry_with_the_nominal_radius_is_off_by_the_true_radius_scale(deterministic, scale):
    robot = Robot(wheel_radius_scales=(scale, scale, 1.0, 1.0), start=(0, 0, 0))
    sim = Simulation(World(0, 0), robot).attach()
    sim.drive(10.0, 10.0)
    ternsim.sleep(8.0)
    true_distance = sim.pose.x
    ticks = (ternsim.read_encoder(0) + ternsim.read_encoder(1)) / 2
    odometry_distance = ticks / robot.encoder_ticks_per_rev * 2 * math.pi * robot.wheel_radius
    # One tick is 0.013 cm of 240: the ratio holds to far better than the tolerance.
    assert odometry_distance * 100 / true_distance == pytest.approx(1 / scale, rel=2e-4)
    assert sim.pose.y == 0.0 and sim.heading == 0.0


def test_unequal_wheel_radii_turn_the_robot_as_their_circumferences_say(deterministic):
    robot = Robot(wheel_radius_scales=(1.0, 1.02, 1.0, 1.0))
    sim = Simulation(World(0, 0), robot).attach()
    sim.drive(10.0, 10.0)
    ternsim.sleep(5.0)
    travel = sim.wheel_travel
    turned = (travel[1] * 1.02 - travel[0]) * robot.wheel_radius / robot.track_width
    assert sim.heading == pytest.approx(turned, rel=1e-5)
    assert ternsim.read_encoder(0) == ternsim.read_encoder(1)  # both wheels turned alike


# Traction.


def ramp_run(robot, seconds=4.0, rate=4.0):
    """Commands ramping up at `rate` rad/s per second: the trajectory and encoder counts."""
    sim = Simulation(World(0, 0), robot).attach()
    for i in steps(sim, int(seconds / STEP)):
        sim.drive(rate * STEP * (i + 1), rate * STEP * (i + 1))
    return sim.trajectory_array(), sim.encoder_ticks


def test_a_gentle_ramp_never_slips(deterministic):
    # 4 rad/s per second on a 3 cm wheel asks 0.12 m/s^2 of the ground, far below 2 m/s^2.
    ideal = ramp_run(Robot())
    gripping = ramp_run(Robot(traction=2.0))
    assert np.array_equal(gripping[0], ideal[0])
    assert gripping[1] == ideal[1]


def test_a_hard_launch_slips_and_the_encoders_overcount_by_the_slip(deterministic):
    traction, command, tau, dt, radius = 3.0, 30.0, 0.1, STEP, 0.03
    robot = Robot(traction=traction, motor_time_constant=tau, wheel_radius=radius, start=(0, 0, 0))
    sim = Simulation(World(0, 0), robot).attach()
    sim.drive(command, command)
    count = 40
    wheel, rolling = [], []
    for _ in steps(sim, count):
        wheel.append(sim.wheel_speeds[0])
        rolling.append(sim.ground_speeds[0])
    poses = sim.trajectory_array()
    x = np.concatenate([[0.0], poses[:, 0]]) / 100  # m
    ground = np.diff(x) / dt  # m/s, each step's ground speed

    # The ground never accelerates beyond the traction, though the motor asks 9 m/s^2 at first.
    assert np.max(np.abs(np.diff(np.concatenate([[0.0], ground])))) <= traction * dt * (1 + 1e-4)
    assert ground[0] == pytest.approx(traction * dt, rel=1e-5)

    # The closed form: the motor's first-order approach, and the ground following it at most
    # traction x dt faster per step.
    decay = math.exp(-dt / tau)
    motor = [command * (1 - decay ** (k + 1)) for k in range(count)]
    expected_ground, speed = [], 0.0
    for w in motor:
        speed = min(speed + traction * dt, w * radius)
        expected_ground.append(speed)
    slip = sum((w * radius - g) * dt for w, g in zip(motor, expected_ground))  # m
    assert slip > 0.02  # a real slip: centimetres
    assert wheel == pytest.approx(motor, rel=1e-5)
    assert ground == pytest.approx(expected_ground, rel=1e-4, abs=1e-6)
    assert np.array(rolling) * radius == pytest.approx(ground, rel=1e-4, abs=1e-6)
    assert expected_ground[-1] == pytest.approx(motor[-1] * radius)  # it grips again

    ticks = ternsim.read_encoder(0)
    encoder_distance = ticks / robot.encoder_ticks_per_rev * 2 * math.pi * radius
    tick = 2 * math.pi * radius / robot.encoder_ticks_per_rev
    assert encoder_distance - x[-1] == pytest.approx(slip, abs=tick + 1e-5)


def test_pushing_into_a_wall_keeps_the_wheels_turning(deterministic):
    robot = Robot(traction=3.0, start=(170, 100, 0))
    sim = Simulation(World(200, 200), robot).attach()
    sim.drive(10.0, 10.0)
    ternsim.sleep(3.0)
    assert round(sim.pose.x, 3) == 192.5  # against the wall
    assert sim.wheel_speeds[0] == pytest.approx(10.0, rel=1e-3)
    assert ternsim.read_encoder(0) > 1440 * 4  # the wheels kept turning


# The gyro.


def test_the_ideal_gyro_reads_the_true_unwrapped_heading(deterministic):
    robot = Robot(start=(0, 0, 2.5))
    sim = Simulation(World(0, 0), robot).attach()
    sim.drive(-8.0, 8.0)  # 3.2 rad/s on the spot
    ternsim.sleep(6.0)
    heading = sim.heading
    assert heading > 3 * math.pi  # more than a turn and a half: not wrapped
    assert ternsim.read_gyro() == heading  # bit for bit
    assert ternsim.read_gyro() == heading  # and the same on every read
    assert math.remainder(heading + 2.5 - sim.pose.theta, math.tau) == pytest.approx(0, abs=1e-4)


def test_a_wall_turning_the_robot_aside_turns_the_heading(deterministic):
    # Driving at 30 degrees into the right-hand wall, the robot slides along it, heading up.
    robot = Robot(start=(150, 50, 0.5236))
    sim = Simulation(World(200, 200), robot).attach()
    sim.drive(10.0, 10.0)
    ternsim.sleep(2.0)
    assert sim.pose.theta == pytest.approx(math.pi / 2, abs=1e-6)  # along the wall
    assert sim.heading == pytest.approx(math.pi / 2 - 0.5236, abs=1e-6)
    assert ternsim.read_gyro() == sim.heading


def test_a_gyro_bias_drifts_at_its_rate(deterministic):
    robot = Robot(gyro_bias=0.002)
    sim = Simulation(World(0, 0), robot).attach()
    sim.drive(3.0, 5.0)
    ternsim.sleep(60.0)
    # The bias as the simulator's 32-bit float holds it.
    bias = float(np.float32(0.002))
    assert ternsim.read_gyro() - sim.heading == pytest.approx(bias * 60.0, rel=1e-7)


def gyro_errors(robot, seeds, seconds):
    """The gyro's error (reading minus true heading) after `seconds`, once per seed."""
    errors = []
    for seed in seeds:
        sim = Simulation(World(0, 0), robot, seed=seed).attach()
        sim.drive(2.0, 4.0)
        ternsim.sleep(seconds)
        errors.append(ternsim.read_gyro() - sim.heading)
    return np.array(errors)


def test_the_bias_walk_spreads_the_drift_as_integrated_brownian_motion(deterministic):
    bias, walk, seconds, runs = 0.001, 0.002, 10.0, 400
    errors = gyro_errors(Robot(gyro_bias=bias, gyro_bias_walk=walk), range(runs), seconds)
    # The bias of step k has walked k steps: the drift after n steps of dt has variance
    # walk^2 dt^3 (0^2 + 1^2 + ... + (n - 1)^2).
    n = round(seconds / STEP)
    std = walk * math.sqrt(STEP**3 * (n - 1) * n * (2 * n - 1) / 6)
    assert std == pytest.approx(walk * math.sqrt(seconds**3 / 3), rel=0.02)
    assert errors.mean() == pytest.approx(bias * seconds, abs=4 * std / math.sqrt(runs))
    assert errors.std(ddof=1) == pytest.approx(std, rel=0.12)  # 400 runs: 3.5 % is one sigma


def test_the_gyro_noise_has_its_standard_deviation_over_seeds_and_reads(deterministic):
    noise = 0.01
    robot = Robot(gyro_noise=noise)
    errors = gyro_errors(robot, range(400), 1.0)
    assert abs(errors.mean()) < 4 * noise / math.sqrt(400)
    assert errors.std(ddof=1) == pytest.approx(noise, rel=0.12)
    # Reads at one instant draw fresh noise, and no time passes.
    sim = Simulation(World(0, 0), robot, seed=3).attach()
    ternsim.sleep(1.0)
    reads = np.array([ternsim.read_gyro() for _ in range(2000)])
    assert sim.time == pytest.approx(1.0) and sim.heading == 0.0
    assert reads.std(ddof=1) == pytest.approx(noise, rel=0.06)
    assert abs(reads.mean()) < 4 * noise / math.sqrt(2000)


# The sensors.


def test_distance_noise_has_its_standard_deviation(deterministic):
    world = World(200, 200)
    sensors = [ternsim.DistanceSensor(2, x=0, y=0, noise=6.0), ternsim.DistanceSensor(3, x=0, y=0)]
    sim = Simulation(world, Robot(start=(180, 100, 0)), sensors, seed=5).attach()  # wall 20 cm
    assert sim.sample(3) == 421  # the response curve at 20 cm
    readings = np.array([sim.sample(2) for _ in range(4000)])
    assert readings.std(ddof=1) == pytest.approx(math.sqrt(6.0**2 + 1 / 12), rel=0.05)
    # Truncated towards zero: half a count below the noiseless value on average.
    assert readings.mean() == pytest.approx(421.45 - 0.5, abs=4 * 6.0 / math.sqrt(4000) + 0.1)


def test_distance_noise_is_clamped_to_the_readings_range(deterministic):
    sensors = [ternsim.DistanceSensor(2, x=0, y=0, noise=2000.0)]
    sim = Simulation(World(200, 200), Robot(start=(180, 100, 0)), sensors).attach()
    readings = [sim.sample(2) for _ in range(500)]
    assert min(readings) == 0 and max(readings) == 1023


SIDES = ("front", "back", "left", "right")


def bumpers():
    return [ternsim.BumperSensor(port, side) for port, side in enumerate(SIDES)]


def pressed(sim):
    return {side for port, side in enumerate(SIDES) if ternsim.read_analog(port) == 1023}


@pytest.mark.parametrize(
    ("start", "commands", "side"),
    [
        pytest.param((170, 100, 0), (10.0, 10.0), "front", id="front"),
        pytest.param((30, 100, 0), (-10.0, -10.0), "back", id="back"),
        pytest.param((100, 170, -math.pi / 2), (-10.0, -10.0), "back", id="back-turned"),
    ],
)
def test_a_bumper_is_pressed_only_on_its_side(deterministic, start, commands, side):
    robot = Robot(start=start, coulomb_friction=2.0)  # friction brings the wheels to rest
    sim = Simulation(World(200, 200), robot, bumpers()).attach()
    ternsim.sleep(0.2)
    assert pressed(sim) == set()
    sim.drive(*commands)
    ternsim.sleep(3.0)
    assert sim.wall_contact
    assert pressed(sim) == {side}
    # Standing still against the wall, nothing pushes: the bumper reads as the last step felt.
    sim.stop()
    ternsim.sleep(1.0)
    assert pressed(sim) == set()


@pytest.mark.parametrize(("strafe", "side"), [(1.0, "left"), (-1.0, "right")])
def test_a_sideways_push_presses_the_side_bumper(deterministic, strafe, side):
    robot = Robot(drive="four_wheel", start=(100, 100, 0))
    sim = Simulation(World(200, 200), robot, bumpers()).attach()
    a = 10.0 * strafe
    sim.set_motors((a, -a, -a, a))  # mecanum strafe
    ternsim.sleep(4.0)
    assert pressed(sim) == {side}


def test_bumpers_and_distance_noise_come_from_world_files(deterministic):
    scene = ternsim.parse_world(
        """
world: {width: 200, height: 200}
robot: {max_wheel_speed: 25, wheel_gains: [1.0, 0.97, 1.0, 1.0], traction: null,
        gyro_noise: 0.001}
sensors:
  - {type: distance, port: 2, x: 7, y: 0, noise: 4}
  - {type: bumper, port: 3, side: left}
"""
    )
    assert scene.robot.max_wheel_speed == 25.0 and scene.robot.traction is None
    assert scene.robot.wheel_gains == (1.0, 0.97, 1.0, 1.0)
    assert scene.sensors == (
        ternsim.DistanceSensor(2, x=7, y=0, noise=4),
        ternsim.BumperSensor(3, side="left"),
    )


# Determinism.


def imperfect_run(seed):
    robot = Robot(
        max_wheel_speed=15.0,
        wheel_gains=(1.0, 0.96, 1.0, 1.0),
        wheel_radius_scales=(1.01, 0.99, 1.0, 1.0),
        traction=4.0,
        gyro_bias=0.001,
        gyro_bias_walk=0.0005,
        gyro_noise=0.002,
        start=(50, 50, 0.3),
    )
    sensors = [ternsim.DistanceSensor(2, x=7, y=0, noise=5.0), ternsim.BumperSensor(3)]
    sim = Simulation(World(200, 200), robot, sensors, seed=seed).attach()
    readings = []
    for i in range(300):
        sim.drive(20.0 * math.sin(i / 20.0) + 5.0, 20.0 * math.cos(i / 30.0) + 5.0)
        ternsim.sleep(0.02)
        readings.append(
            (ternsim.read_gyro(), sim.sample(2), sim.sample(3), ternsim.read_encoder(1))
        )
    return sim.trajectory_array(), readings


def test_an_imperfect_run_repeats_exactly_with_its_seed(deterministic):
    first, again, other = imperfect_run(11), imperfect_run(11), imperfect_run(12)
    assert np.array_equal(first[0], again[0]) and first[1] == again[1]
    assert [r[0] for r in first[1]] != [r[0] for r in other[1]]  # the gyro's noise differs
    assert [r[1] for r in first[1]] != [r[1] for r in other[1]]  # and the distance noise's
    assert np.array_equal(first[0], other[0])  # but noise moves nothing
