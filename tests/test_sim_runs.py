"""Simulations on the mock platform, driven from Python. The platform, its clock and the
calibration file are process-wide, so every scenario runs in a fresh interpreter in a temporary
working directory."""

import json
import struct

import pytest

# A world with one dark line across the floor at x = 50 (48.5 to 51.5) and a robot heading
# towards it, with floor sensors 7 cm ahead (ports 0 and 1) and a distance sensor (port 2).
SETUP = """
import json, math
import opticline, ternsim

world = ternsim.World(100, 100)
world.add_mark((50, 0), (50, 100), width=3)
robot = ternsim.Robot(footprint_width=10, footprint_length=10, wheel_radius=0.03, track_width=0.15,
                      motor_time_constant=0.05, start=(38, 50, 0))
sensors = [ternsim.FloorSensor(0, 7, 1), ternsim.FloorSensor(1, 7, -1),
           ternsim.DistanceSensor(2, 5, 0, 0, 80)]
sim = ternsim.Simulation(world, robot, sensors)
"""


def run_json(run_python, code):
    """Runs SETUP plus `code` in a fresh interpreter; `code` prints one JSON value last."""
    proc = run_python(SETUP + code)
    return json.loads(proc.stdout.strip().splitlines()[-1])


# A closed loop: sensors steer the motors, and calibration moves the robot while it samples.
CLOSED_LOOP = """
ternsim.set_clock("deterministic")
sim.attach()
left, right = opticline.IRSensor(0), opticline.IRSensor(1)
sim.drive(4, 4)
assert opticline.IRSensorCalibration.calibrateSensors([left, right], durationSeconds=1.0)
for _ in range(150):
    ternsim.sleep(0.02)
    turn = 2.0 * (left.probabilityOfBlack() - right.probabilityOfBlack())
    sim.drive(4 - turn, 4 + turn)
print(json.dumps([list(p) for p in sim.trajectory]))
"""


def test_deterministic_run_reproduces_its_trajectory_exactly(run_python):
    first = run_json(run_python, CLOSED_LOOP)
    second = run_json(run_python, CLOSED_LOOP)

    assert len(first) > 150
    assert first == second
    # The robot really went somewhere: across the line and on.
    assert first[-1][0] > 50


def test_deterministic_run_repeats_within_one_process(run_python):
    runs = run_json(
        run_python,
        """
def run():
    ternsim.set_clock("deterministic")
    sim.attach()
    for i in range(60):
        ternsim.sleep(0.02)
        ternsim.read_analog(2)
        sim.drive(3 + i % 5, 3)
    return [list(p) for p in sim.trajectory]
print(json.dumps([run(), run()]))
""",
    )
    # 60 steps, each recorded: the first, before any command, where the robot started.
    assert len(runs[0]) == 60
    assert runs[0] == runs[1]


@pytest.mark.parametrize("clock", ["deterministic", "real"])
def test_calibration_while_sweeping_over_a_mark_succeeds_and_is_stored(run_python, tmp_path, clock):
    result = run_json(
        run_python,
        f"""
ternsim.set_clock({clock!r})
sim.attach()
left, right = opticline.IRSensor(0), opticline.IRSensor(1)
sim.drive(5, 5)
ok = opticline.IRSensorCalibration.calibrateSensors([left, right], durationSeconds=1.0)
print(json.dumps([ok, left.whiteThreshold, left.blackThreshold, right.whiteThreshold,
                  right.blackThreshold, sim.pose.x]))
""",
    )
    ok, *thresholds, x = result
    assert ok is True
    # The floor sensors read 0 over the mark and 1023 elsewhere; the clusters are exactly those.
    assert thresholds == [0.0, 1023.0, 0.0, 1023.0]
    assert x + 7 > 51.5  # the sensors, 7 cm ahead, crossed the whole mark
    stored = (tmp_path / "kestrl.calibration.yml").read_text()
    assert "default_port0" in stored and "default_port1" in stored
    assert "black_tresh: 1023" in stored


def test_calibration_without_motion_fails_and_stores_nothing(run_python, tmp_path):
    ok = run_json(
        run_python,
        """
ternsim.set_clock("deterministic")
sim.attach()
sensors = [opticline.IRSensor(0), opticline.IRSensor(1)]
print(json.dumps(opticline.IRSensorCalibration.calibrateSensors(sensors, durationSeconds=0.5)))
""",
    )
    assert ok is False
    assert not (tmp_path / "kestrl.calibration.yml").exists()


def test_motor_commands_move_the_robot(run_python):
    # Wheels reach their command within one 20 ms step (time constant 0.1 ms), no friction:
    # 5 rad/s on 3 cm wheels is 15 cm/s, so 10 steps of 20 ms move the robot 3 cm.
    state = run_json(
        run_python,
        """
ternsim.set_clock("deterministic")
sim = ternsim.Simulation(ternsim.World(), ternsim.Robot(motor_time_constant=0, start=(10, 20, 0)))
sim.attach()
sim.drive(5, 5)
for _ in range(10):
    ternsim.sleep(0.02)
    ternsim.read_analog(0)
print(json.dumps([list(sim.pose), list(sim.wheel_travel), sim.angular_velocity, len(sim.trajectory)]))
""",
    )
    pose, travel, turn_rate, steps = state
    assert pose == pytest.approx([13.0, 20.0, 0.0], abs=1e-4)
    assert travel == pytest.approx([1.0, 1.0, 0.0, 0.0], abs=1e-5)  # 5 rad/s for 0.2 s
    # Summed in 64-bit floats: ten steps of 5 rad/s times the 32-bit 0.02 s, to within the
    # rounding of a double rather than of a float.
    dt32 = struct.unpack("f", struct.pack("f", 0.02))[0]
    assert travel[0] == pytest.approx(10 * 5 * dt32, rel=1e-12, abs=0)
    assert turn_rate == 0.0
    assert steps == 10


def test_motor_ports_and_inversions_reach_the_right_wheels(run_python):
    # Left wheel on command index 2, right wheel on index 3 and inverted: equal commands turn
    # the robot clockwise at r / track x (right - left) = 0.03 / 0.15 x (-5 - 5) = -2 rad/s.
    state = run_json(
        run_python,
        """
ternsim.set_clock("deterministic")
robot = ternsim.Robot(left_motor=2, right_motor=3, right_inverted=True, motor_time_constant=0)
sim = ternsim.Simulation(ternsim.World(), robot).attach()
sim.drive(5, 5)
ternsim.sleep(0.02)
ternsim.read_analog(0)
print(json.dumps([list(sim.motor_commands), list(sim.wheel_speeds), sim.angular_velocity]))
""",
    )
    commands, speeds, turn_rate = state
    assert commands == [0.0, 0.0, 5.0, 5.0]
    assert speeds == pytest.approx([5.0, -5.0, 0.0, 0.0])
    assert turn_rate == pytest.approx(-2.0)


def test_four_wheel_drive_maps_commands_through_wheel_ports(run_python):
    # Wheels 0..3 take command indices 3, 2, 1, 0, and wheel 3 is inverted.
    speeds = run_json(
        run_python,
        """
ternsim.set_clock("deterministic")
robot = ternsim.Robot(drive="four_wheel", wheel_motors=(3, 2, 1, 0),
                      wheel_inverted=(False, False, False, True), motor_time_constant=0)
sim = ternsim.Simulation(ternsim.World(), robot).attach()
sim.set_motors([1, 2, 3, 4])
ternsim.sleep(0.02)
ternsim.read_analog(0)
print(json.dumps(list(sim.wheel_speeds)))
""",
    )
    assert speeds == pytest.approx([4.0, 3.0, 2.0, -1.0])


def test_sensors_read_the_simulated_world(run_python):
    readings = run_json(
        run_python,
        """
sim = ternsim.Simulation(world, ternsim.Robot(start=(43, 50, 0)), sensors).attach(enabled=False)
ir = opticline.IRSensor(0)
ternsim.set_analog_value(4, 50)
print(json.dumps({
    "on_mark": [ir.read(), sim.sample(0)],          # sensor at x = 50, on the line
    "distance": sim.sample(2),                      # wall 52 cm ahead: beyond 45 cm
    "no_sensor": sim.sample(4),
    "fallback": ternsim.read_analog(4),             # stored value 50 with noise
    "stored": ternsim.analog_value(4),
}))
""",
    )
    assert readings["on_mark"] == [0, 0]
    assert readings["distance"] == 188
    assert readings["no_sensor"] is None
    assert readings["fallback"] in (549, 550)
    assert readings["stored"] == 50


def test_stored_values_without_simulation_reach_ir_sensors(run_python):
    readings = run_json(
        run_python,
        """
sensor = opticline.IRSensor(3)
before = sensor.read()
ternsim.set_analog_value(3, 50)
sensor.setCalibration(800, 200)
print(json.dumps([before, sensor.read(), sensor.probabilityOfBlack()]))
""",
    )
    before, after, black = readings
    assert before == 1023  # the default stored value 512 reads far above the clamp
    assert after in (549, 550)
    # Each call takes its own reading, which may differ by the noise.
    assert min(abs(black - (reading - 200) / 600) for reading in (549, 550)) < 1e-6


def test_detached_handle_keeps_final_state_and_reads_fall_back(run_python):
    result = run_json(
        run_python,
        """
ternsim.set_clock("deterministic")
sim.attach()
sim.drive(5, 5)
for _ in range(5):
    ternsim.sleep(0.02)
    ternsim.read_analog(2)
pose, steps = sim.pose, len(sim.trajectory)
other = ternsim.Simulation(ternsim.World(10, 10)).attach()   # replaces the first one
kept = [sim.attached, list(sim.pose) == list(pose), len(sim.trajectory) == steps]
other.detach()
try:
    sim.set_motor(0, 1.0)
    error = None
except RuntimeError as e:
    error = str(e)
print(json.dumps([kept, other.attached, ternsim.read_analog(0), error]))
""",
    )
    kept, other_attached, reading, error = result
    assert kept == [False, True, True]
    assert other_attached is False
    assert reading == 1023  # stored default, no simulation any more
    assert "detached" in error


def test_deterministic_clock_advances_only_by_sleeping(run_python):
    result = run_json(
        run_python,
        """
ternsim.set_clock("deterministic")
start = ternsim.now()
ternsim.sleep(0.25)
after_sleep = ternsim.now()
# Polling without sleeping still reaches a deadline, and the calibration routine's busy wait
# with no sensors ends instead of hanging.
while ternsim.now() < after_sleep + 0.01:
    pass
ok = opticline.IRSensorCalibration.calibrateSensors([], durationSeconds=1.0)
print(json.dumps([ternsim.clock(), start, after_sleep, ok]))
""",
    )
    assert result == ["deterministic", 0.0, 0.25, False]


def test_real_clock_sleeps_for_real(run_python):
    result = run_json(
        run_python,
        """
import time
ternsim.set_clock("deterministic")
ternsim.set_clock("real")
wall_start, start = time.monotonic(), ternsim.now()
ternsim.sleep(0.05)
print(json.dumps([ternsim.clock(), ternsim.now() - start, time.monotonic() - wall_start]))
""",
    )
    mode, clock_elapsed, wall_elapsed = result
    assert mode == "real"
    assert clock_elapsed >= 0.049 and wall_elapsed >= 0.049


def test_drawn_footprint_matches_where_the_robot_stops_at_a_wall(run_python):
    # With both footprint offsets set, the robot drives into the right border wall (x = 100);
    # the footprint the plots draw at the final pose must touch that wall.
    corners = run_json(
        run_python,
        """
from ternsim.plot import footprint_corners
ternsim.set_clock("deterministic")
robot = ternsim.Robot(footprint_width=10, footprint_length=16, offset_forward=3, offset_lateral=2,
                      motor_time_constant=0, start=(50, 50, 0))
sim = ternsim.Simulation(ternsim.World(100, 100), robot).attach()
sim.drive(8, 8)
for _ in range(100):
    ternsim.sleep(0.05)
    ternsim.read_analog(0)
print(json.dumps(footprint_corners(robot, sim.pose)))
""",
    )
    xs = [x for x, _ in corners]
    assert max(xs) == pytest.approx(100.0, abs=0.01)
    assert min(xs) == pytest.approx(84.0, abs=0.01)


def test_plot_shows_world_trajectory_and_readings(run_python, tmp_path):
    run_python(
        SETUP
        + """
ternsim.set_clock("deterministic")
sim.attach()
log = ternsim.SensorLog()
sim.drive(5, 5)
for _ in range(40):
    ternsim.sleep(0.02)
    log.record("floor", ternsim.read_analog(0))
ternsim.save_plot("run.png", sim, log, thresholds={"floor": (0, 1023)}, title="test")
sim.detach()
ternsim.save_plot("detached.png", sim)
"""
    )
    for name in ("run.png", "detached.png"):
        data = (tmp_path / name).read_bytes()
        assert data.startswith(b"\x89PNG\r\n\x1a\n")
        assert len(data) > 10_000


def test_import_leaves_heavy_libraries_until_they_are_used(run_python):
    # YAML, plotting, pathlib and the dataclass and typing machinery cost far more to import
    # than ternsim itself: they load only when a world file is read or a plot is saved.
    proc = run_python("""
import sys
import ternsim
heavy = ("yaml", "matplotlib", "numpy", "dataclasses", "typing", "inspect", "pathlib")
before = [name for name in heavy if name in sys.modules]
from ternsim import *
scene = parse_world("world: {width: 10, height: 10}")
print(before, "yaml" in sys.modules, type(scene).__name__, WorldFileError.__name__)
""")
    assert proc.stdout.split() == ["[]", "True", "Scene", "WorldFileError"]


def test_contact_normal_tells_which_side_the_robot_bumped(run_python):
    # A 10 x 10 robot heading up in a 100 x 100 world drives into the top border: in its own
    # frame the wall pushes it straight back. Heading down and reversing into the same wall, it
    # is pushed forward. Before any step there is no contact.
    seen = run_json(
        run_python,
        """
ternsim.set_clock("deterministic")
seen = []
for start, wheels in (((50, 90, 1.5707964), 10), ((50, 90, -1.5707964), -10)):
    sim = ternsim.Simulation(world, ternsim.Robot(footprint_width=10, footprint_length=10,
                                                  motor_time_constant=0, start=start))
    sim.attach()
    seen.append(sim.contact_normal)
    sim.drive(wheels, wheels)
    for _ in range(10):
        ternsim.sleep(0.05)
    seen.append(sim.contact_normal)
    sim.detach()
print(json.dumps(seen))
""",
    )
    assert seen[0] is None and seen[2] is None
    assert seen[1] == pytest.approx([-1.0, 0.0], abs=1e-6)  # a wall ahead pushes back
    assert seen[3] == pytest.approx([1.0, 0.0], abs=1e-6)  # reversing into it: pushes forward
