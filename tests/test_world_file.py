"""World files: what a valid file describes, and mistakes reported with file, line and field."""

import math
import pathlib

import pytest

import ternsim
from ternsim import WorldFileError

EXAMPLE_WORLDS = pathlib.Path(__file__).resolve().parent.parent / "examples" / "worlds"

# Line numbers matter: the mistakes below refer to them.
VALID = """\
world:
  width: 300
  height: 200
  walls:
    - {start: [100, 0], end: [100, 80], thickness: 2}
  marks:
    - {start: [20, 20], end: [120, 20], width: 3}
    - {points: [[20, 50], [80, 50], [120, 90]], width: 4}
robot:
  footprint_width: 12
  drive: four_wheel
  wheel_radius: 0.04
  wheel_inverted: [false, true, false, true]
  start: {x: 40, y: 100, theta: 0.5}
sensors:
  - {type: floor, port: 0, x: 6, y: 1.5}
  - {type: distance, port: 2, x: 7, y: 0, angle: 0.25, max_range: 60}
"""


def write(tmp_path, text, name="world.yml"):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_valid_file_describes_world_robot_and_sensors(tmp_path):
    scene = ternsim.load_world(write(tmp_path, VALID))

    assert (scene.world.width, scene.world.height) == (300.0, 200.0)
    assert scene.world.walls == (ternsim.Wall((100, 0), (100, 80), 2),)
    # The three-point line becomes two marks after the single one.
    assert [(m.start, m.end, m.width) for m in scene.world.marks] == [
        ((20, 20), (120, 20), 3), ((20, 50), (80, 50), 4), ((80, 50), (120, 90), 4)]
    robot = scene.robot
    assert (robot.footprint_width, robot.drive, robot.wheel_radius) == (12, "four_wheel", 0.04)
    assert robot.wheel_inverted == (False, True, False, True)
    assert robot.start == ternsim.Pose(40, 100, 0.5)
    assert robot.track_width == ternsim.Robot().track_width  # unset fields keep their defaults
    assert scene.sensors == (ternsim.FloorSensor(0, 6, 1.5), ternsim.DistanceSensor(2, 7, 0, 0.25, 60))


def test_robot_and_sensors_are_optional():
    scene = ternsim.parse_world("world: {width: 0, height: 0}\n")
    assert scene.robot == ternsim.Robot()
    assert scene.sensors == ()


def test_example_worlds_load():
    files = sorted(EXAMPLE_WORLDS.glob("*.yml"))
    assert files
    for path in files:
        scene = ternsim.load_world(path)
        assert scene.world.marks and len(scene.sensors) >= 2


# (replace this, with that) in VALID -> the line and field the error must name.
MISTAKES = [
    pytest.param("width: 300", "width: -300", 2, "world.width", "must not be negative", id="negative-size"),
    pytest.param("thickness: 2", "thickness: -1", 5, "world.walls[0].thickness", "must not be negative",
                 id="negative-wall-thickness"),
    pytest.param("[80, 50]", "[80, fifty]", 8, "world.marks[1].points[1][1]", "expected a number",
                 id="word-in-line-points"),
    pytest.param("{start: [20, 20], end: [120, 20], width: 3}", "{start: [20, 20], width: 3}", 7,
                 "world.marks[0].end", "required field missing", id="mark-without-end"),
    pytest.param("drive: four_wheel", "drive: tank", 11, "robot.drive", "unknown drive type 'tank'",
                 id="unknown-drive"),
    pytest.param("wheel_radius: 0.04", "wheel_radus: 0.04", 12, "robot.wheel_radus", "unknown field",
                 id="misspelt-field"),
    pytest.param("[false, true, false, true]", "[false, true]", 13, "robot.wheel_inverted",
                 "expected 4 values", id="short-wheel-list"),
    pytest.param("{x: 40, y: 100, theta: 0.5}", "{x: 40, theta: 0.5}", 14, "robot.start.y",
                 "required field missing", id="start-without-y"),
    pytest.param("port: 2", "port: 6", 17, "sensors[1].port", "must be from 0 to 5", id="port-out-of-range"),
    pytest.param("port: 2", "port: 0", 17, "sensors[1].port", "port 0 already has a sensor",
                 id="port-used-twice"),
    pytest.param("type: distance", "type: sonar", 17, "sensors[1].type", "unknown sensor type",
                 id="unknown-sensor-type"),
    pytest.param("{type: floor, port: 0, x: 6, y: 1.5}", "{type: floor, port: 0, angle: 1}", 16,
                 "sensors[0].angle", "not a field of a floor sensor", id="field-of-other-sensor"),
    pytest.param("  height: 200\n", "  height: 200\n  width: 10\n", 4, "world.width", "repeated field",
                 id="repeated-key"),
    pytest.param("  height: 200\n", "", 2, "world.height", "required field missing", id="missing-height"),
    pytest.param("  walls:\n    - {start: [100, 0], end: [100, 80], thickness: 2}\n", "  walls: 5\n\n", 4,
                 "world.walls", "expected a list", id="walls-not-a-list"),
]


@pytest.mark.parametrize("old, new, line, field, problem", MISTAKES)
def test_mistake_names_file_line_and_field(tmp_path, old, new, line, field, problem):
    assert old in VALID
    path = write(tmp_path, VALID.replace(old, new, 1), "mistake.yml")

    with pytest.raises(WorldFileError) as caught:
        ternsim.load_world(path)

    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.filename, error.line, error.field) == (str(path), line, field)
    assert str(error).startswith(f"{path}:{line}: {field}: ")
    assert problem in error.problem


@pytest.mark.parametrize("text, line, problem", [
    pytest.param(VALID.replace("[120, 90]]", "[120, 90]"), 8, "not valid YAML", id="unclosed-bracket"),
    pytest.param("world:\n  width: 3\n\tbad: tab\n", 3, "not valid YAML", id="tab-indent"),
    pytest.param("", 1, "required field missing", id="empty-file"),
    pytest.param("- 1\n- 2\n", 1, "expected a mapping", id="top-level-list"),
])
def test_unreadable_structure_names_line(text, line, problem):
    with pytest.raises(WorldFileError) as caught:
        ternsim.parse_world(text, "broken.yml")
    assert caught.value.line == line
    assert str(caught.value).startswith(f"broken.yml:{line}: ")
    assert problem in str(caught.value)


def test_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        ternsim.load_world(tmp_path / "absent.yml")


def test_distance_to_marks_is_measured_to_the_centre_line():
    scene = ternsim.parse_world(VALID)
    world = scene.world
    assert world.distance_to_marks(70, 20) == 0.0
    assert world.distance_to_marks(70, 25) == 5.0  # straight above the first mark
    assert world.distance_to_marks(0, 20) == 20.0  # beyond its start point
    assert math.isinf(ternsim.World(10, 10).distance_to_marks(1, 1))
