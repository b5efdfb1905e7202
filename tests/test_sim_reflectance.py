"""The simulated reflectance sensor: a smooth reading across a line's edge, seeded noise that
repeats, calibration on noisy readings, and bad values refused with the field's name."""

import json
import math

import pytest
import ternsim
from ternsim import FloorMark, ReflectanceSensor, Simulation, World

# A dark line 3 cm wide along y = 50 (48.5 to 51.5) on a light floor: the floor reads
# (1 - 0.9) x 1023 = 102.3 and the line (1 - 0.05) x 1023 = 971.85, before noise.
FLOOR_LEVEL, LINE_LEVEL = 102.3, 971.85
SETUP = """
import json
import opticline, ternsim

world = ternsim.World(200, 100)
world.add_mark((0, 50), (200, 50), width=3)
"""


def run_json(run_python, code):
    proc = run_python(SETUP + code)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_reading_rises_monotonically_across_the_edge_over_the_spot_width(run_python):
    # The sensor at the pose point moves across the lower edge (y = 48.5) of the line.
    readings = run_json(
        run_python,
        """
readings = []
for i in range(61):
    y = 47.9 + 0.02 * i                # from a spot radius below the edge to one above
    sim = ternsim.Simulation(world, ternsim.Robot(start=(100, y, 0)),
                             [ternsim.ReflectanceSensor(0, spot_radius=0.6, noise=0)]).attach(enabled=False)
    readings.append(sim.sample(0))
print(json.dumps(readings))
""",
    )
    assert readings[0] == int(FLOOR_LEVEL) and readings[-1] == int(LINE_LEVEL)
    assert all(a <= b for a, b in zip(readings, readings[1:]))
    assert readings[30] == int((FLOOR_LEVEL + LINE_LEVEL) / 2)  # spot centred on the edge
    # Smooth: the steepest change (at the edge) is 0.02 cm x 2 / (pi x 0.6 cm) of the full swing.
    steepest = (LINE_LEVEL - FLOOR_LEVEL) * 0.02 * 2 / (math.pi * 0.6)
    assert max(b - a for a, b in zip(readings, readings[1:])) <= steepest + 1


# A closed loop on noisy sensors: both read and steer, on the deterministic clock.
NOISY_RUN = """
ternsim.set_clock("deterministic")
sensors = [ternsim.ReflectanceSensor(0, x=7, y=1, noise=30, ambient=15),
           ternsim.ReflectanceSensor(1, x=7, y=-1, noise=30, ambient=15)]
sim = ternsim.Simulation(world, ternsim.Robot(start=(20, 40, 0.6)), sensors, seed={seed}).attach()
left, right = opticline.IRSensor(0), opticline.IRSensor(1)
left.setCalibration(900, 200)
right.setCalibration(900, 200)
readings = []
for _ in range(100):
    ternsim.sleep(0.02)
    readings.append([left.read(), right.read()])
    turn = 3.0 * (left.probabilityOfBlack() - right.probabilityOfBlack())
    sim.drive(6 - turn, 6 + turn)
print(json.dumps([readings, [list(p) for p in sim.trajectory]]))
"""


def test_a_seeded_noisy_run_repeats_exactly(run_python):
    first = run_json(run_python, NOISY_RUN.format(seed=5))
    again = run_json(run_python, NOISY_RUN.format(seed=5))
    other = run_json(run_python, NOISY_RUN.format(seed=6))

    assert first == again
    assert first[0] != other[0]
    # The noise is there: readings over the floor spread around the noise-free level.
    floor = [r for pair in first[0][:10] for r in pair]
    assert len(set(floor)) > 5


def test_calibration_on_noisy_sensors_puts_thresholds_between_the_two_levels(run_python, tmp_path):
    ok, thresholds = run_json(
        run_python,
        """
ternsim.set_clock("deterministic")
sensors = [ternsim.ReflectanceSensor(0, x=7, y=1, noise=25), ternsim.ReflectanceSensor(1, x=7, y=-1, noise=25)]
sim = ternsim.Simulation(world, ternsim.Robot(start=(100, 35, 1.2)), sensors, seed=11).attach()
ir = [opticline.IRSensor(0), opticline.IRSensor(1)]
sim.drive(5, 5)                        # across the line within the second of sampling
ok = opticline.IRSensorCalibration.calibrateSensors(ir, durationSeconds=1.0)
print(json.dumps([ok, [[s.whiteThreshold, s.blackThreshold] for s in ir]]))
""",
    )
    assert ok is True
    for white, black in thresholds:
        # Between the two levels, but for the noise of a cluster's mean (25 / sqrt(10) or less);
        # readings taken on the line's edges pull the centres inwards.
        assert FLOOR_LEVEL - 10 < white < black < LINE_LEVEL + 10
        assert black - white > 700
    stored = (tmp_path / "kestrl.calibration.yml").read_text()
    assert "default_port0" in stored and "default_port1" in stored


BAD_VALUES = [
    pytest.param(
        lambda: FloorMark((0, 0), (1, 0), reflectance=1.5), "reflectance", id="mark-above-1"
    ),
    pytest.param(
        lambda: World().add_line([(0, 0), (1, 0)], reflectance=-0.1),
        "reflectance",
        id="line-below-0",
    ),
    pytest.param(lambda: World(floor_reflectance=math.nan), "floor_reflectance", id="floor-nan"),
    pytest.param(lambda: ReflectanceSensor(0, spot_radius=-0.1), "spot_radius", id="negative-spot"),
    pytest.param(lambda: ReflectanceSensor(0, noise=-1), "noise", id="negative-noise"),
    pytest.param(lambda: ReflectanceSensor(0, ambient=math.inf), "ambient", id="infinite-ambient"),
    pytest.param(lambda: Simulation(World(), seed=math.nan), "seed", id="nan-seed"),
    pytest.param(lambda: Simulation(World(), seed=-1), "seed", id="negative-seed"),
    pytest.param(lambda: Simulation(World(), seed=2**32), "seed", id="seed-too-large"),
    pytest.param(
        lambda: Simulation(World(), trajectory_capacity=-5),
        "trajectory_capacity",
        id="negative-capacity",
    ),
]


@pytest.mark.parametrize("make, field", BAD_VALUES)
def test_bad_value_raises_value_error_naming_the_field(make, field):
    with pytest.raises(ValueError) as caught:
        make()
    assert str(caught.value).startswith(f"{field}: "), str(caught.value)


# Line numbers matter: the mistakes below refer to them.
WORLD_FILE = """\
world:
  width: 200
  height: 100
  floor_reflectance: 0.8
  marks:
    - {start: [0, 50], end: [200, 50], width: 3, reflectance: 0.1}
sensors:
  - {type: reflectance, port: 0, x: 7, y: 1, spot_radius: 0.4, noise: 12, ambient: 5}
  - {type: floor, port: 1, x: 7, y: -1}
seed: 42
"""


def test_world_file_describes_reflectance(tmp_path):
    path = tmp_path / "world.yml"
    path.write_text(WORLD_FILE)
    scene = ternsim.load_world(path)
    assert scene.world.floor_reflectance == 0.8
    assert scene.world.marks[0].reflectance == 0.1
    assert scene.sensors[0] == ReflectanceSensor(0, 7, 1, spot_radius=0.4, noise=12, ambient=5)
    assert scene.seed == 42
    assert Simulation.from_file(path).seed == 42


@pytest.mark.parametrize(
    "old, new, line, field",
    [
        pytest.param(
            "floor_reflectance: 0.8",
            "floor_reflectance: 1.2",
            4,
            "world.floor_reflectance",
            id="floor-above-1",
        ),
        pytest.param(
            "reflectance: 0.1}",
            "reflectance: -0.5}",
            6,
            "world.marks[0].reflectance",
            id="mark-below-0",
        ),
        pytest.param(
            "spot_radius: 0.4", "spot_radius: -1", 8, "sensors[0].spot_radius", id="negative-spot"
        ),
        pytest.param("noise: 12", "noise: -2", 8, "sensors[0].noise", id="negative-noise"),
        pytest.param("seed: 42", "seed: .nan", 10, "seed", id="nan-seed"),
        pytest.param(
            "{type: floor, port: 1,",
            "{type: floor, port: 1, noise: 3,",
            9,
            "sensors[1].noise",
            id="noise-of-a-floor-sensor",
        ),
    ],
)
def test_world_file_mistake_names_file_line_and_field(tmp_path, old, new, line, field):
    assert old in WORLD_FILE
    path = tmp_path / "bad.yml"
    path.write_text(WORLD_FILE.replace(old, new, 1))
    with pytest.raises(ternsim.WorldFileError) as caught:
        ternsim.load_world(path)
    assert (caught.value.line, caught.value.field) == (line, field)
    assert str(caught.value).startswith(f"{path}:{line}: {field}: ")
