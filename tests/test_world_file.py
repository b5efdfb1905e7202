"""World files: what a valid file describes, and mistakes reported with file, line and field."""

import json
import math
import os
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
        ((20, 20), (120, 20), 3),
        ((20, 50), (80, 50), 4),
        ((80, 50), (120, 90), 4),
    ]
    robot = scene.robot
    assert (robot.footprint_width, robot.drive, robot.wheel_radius) == (12, "four_wheel", 0.04)
    assert robot.wheel_inverted == (False, True, False, True)
    assert robot.start == ternsim.Pose(40, 100, 0.5)
    assert robot.track_width == ternsim.Robot().track_width  # unset fields keep their defaults
    assert scene.sensors == (
        ternsim.FloorSensor(0, 6, 1.5),
        ternsim.DistanceSensor(2, 7, 0, 0.25, 60),
    )


def test_robot_and_sensors_are_optional():
    scene = ternsim.parse_world("world: {width: 0, height: 0}\n")
    assert scene.robot == ternsim.Robot()
    assert scene.sensors == ()


def test_example_worlds_load():
    files = sorted(EXAMPLE_WORLDS.glob("*.yml"))
    assert files
    for path in files:
        scene = ternsim.load_world(path)
        assert (scene.world.marks or scene.world.walls) and len(scene.sensors) >= 2


# (replace this, with that) in VALID -> the line and field the error must name.
MISTAKES = [
    pytest.param(
        "width: 300", "width: -300", 2, "world.width", "must not be negative", id="negative-size"
    ),
    pytest.param(
        "thickness: 2",
        "thickness: -1",
        5,
        "world.walls[0].thickness",
        "must not be negative",
        id="negative-wall-thickness",
    ),
    pytest.param(
        "[80, 50]",
        "[80, fifty]",
        8,
        "world.marks[1].points[1][1]",
        "expected a number",
        id="word-in-line-points",
    ),
    pytest.param(
        "{start: [20, 20], end: [120, 20], width: 3}",
        "{start: [20, 20], width: 3}",
        7,
        "world.marks[0].end",
        "required field missing",
        id="mark-without-end",
    ),
    pytest.param(
        "drive: four_wheel",
        "drive: tank",
        11,
        "robot.drive",
        "unknown drive type 'tank'",
        id="unknown-drive",
    ),
    pytest.param(
        "wheel_radius: 0.04",
        "wheel_radus: 0.04",
        12,
        "robot.wheel_radus",
        "unknown field",
        id="misspelt-field",
    ),
    pytest.param(
        "[false, true, false, true]",
        "[false, true]",
        13,
        "robot.wheel_inverted",
        "expected 4 values",
        id="short-wheel-list",
    ),
    pytest.param(
        "{x: 40, y: 100, theta: 0.5}",
        "{x: 40, theta: 0.5}",
        14,
        "robot.start.y",
        "required field missing",
        id="start-without-y",
    ),
    pytest.param(
        "port: 2", "port: 6", 17, "sensors[1].port", "must be from 0 to 5", id="port-out-of-range"
    ),
    pytest.param(
        "port: 2",
        "port: 0",
        17,
        "sensors[1].port",
        "port 0 already has a sensor",
        id="port-used-twice",
    ),
    pytest.param(
        "type: distance",
        "type: sonar",
        17,
        "sensors[1].type",
        "unknown sensor type",
        id="unknown-sensor-type",
    ),
    pytest.param(
        "{type: floor, port: 0, x: 6, y: 1.5}",
        "{type: floor, port: 0, angle: 1}",
        16,
        "sensors[0].angle",
        "not a field of a floor sensor",
        id="field-of-other-sensor",
    ),
    pytest.param(
        "  height: 200\n",
        "  height: 200\n  width: 10\n",
        4,
        "world.width",
        "repeated field",
        id="repeated-key",
    ),
    pytest.param(
        "  height: 200\n", "", 2, "world.height", "required field missing", id="missing-height"
    ),
    pytest.param(
        "  walls:\n    - {start: [100, 0], end: [100, 80], thickness: 2}\n",
        "  walls: 5\n\n",
        4,
        "world.walls",
        "expected a list",
        id="walls-not-a-list",
    ),
    pytest.param(
        "  wheel_radius: 0.04\n",
        "  wheel_radius: 0.04\n  wheel_gains: [1.0, -0.97, 1.0, 1.0]\n",
        13,
        "robot.wheel_gains[1]",
        "must not be negative",
        id="negative-wheel-gain",
    ),
    pytest.param(
        "  wheel_radius: 0.04\n",
        "  wheel_radius: 0.04\n  traction: 0\n",
        13,
        "robot.traction",
        "must be positive",
        id="zero-traction",
    ),
    pytest.param(
        "max_range: 60}",
        "max_range: 60, noise: -2}",
        17,
        "sensors[1].noise",
        "must not be negative",
        id="negative-distance-noise",
    ),
    pytest.param(
        "  - {type: floor, port: 0, x: 6, y: 1.5}",
        "  - {type: bumper, port: 0, side: top}",
        16,
        "sensors[0].side",
        "unknown bumper side 'top'",
        id="unknown-bumper-side",
    ),
    pytest.param(
        "  - {type: floor, port: 0, x: 6, y: 1.5}",
        "  - {type: floor, port: 0, side: left}",
        16,
        "sensors[0].side",
        "not a field of a floor sensor",
        id="side-of-a-floor-sensor",
    ),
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


@pytest.mark.parametrize(
    "text, line, problem",
    [
        pytest.param(
            VALID.replace("[120, 90]]", "[120, 90]"), 8, "not valid YAML", id="unclosed-bracket"
        ),
        pytest.param("world:\n  width: 3\n\tbad: tab\n", 3, "not valid YAML", id="tab-indent"),
        pytest.param("", 1, "required field missing", id="empty-file"),
        pytest.param("- 1\n- 2\n", 1, "expected a mapping", id="top-level-list"),
    ],
)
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


# A classic alias bomb: nine levels of nine aliases each stand for 9^9 values in 405 bytes.
ALIAS_BOMB = """\
world:
  walls:
  - &a [lol,lol,lol,lol,lol,lol,lol,lol,lol]
  - &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]
  - &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]
  - &d [*c,*c,*c,*c,*c,*c,*c,*c,*c]
  - &e [*d,*d,*d,*d,*d,*d,*d,*d,*d]
  - &f [*e,*e,*e,*e,*e,*e,*e,*e,*e]
  - &g [*f,*f,*f,*f,*f,*f,*f,*f,*f]
  - &h [*g,*g,*g,*g,*g,*g,*g,*g,*g]
  - &i [*h,*h,*h,*h,*h,*h,*h,*h,*h]
  width: *i
  height: 1
"""


# AddressSanitizer reserves terabytes of address space for its shadow memory at start-up.
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="an address-space limit leaves no room for the sanitizer's shadow memory",
)
def test_alias_bomb_is_refused_in_bounded_memory(run_python, tmp_path):
    assert len(ALIAS_BOMB) <= 405
    (tmp_path / "bomb.yml").write_text(ALIAS_BOMB)
    # Expanded, the document would need gigabytes; 1 GiB of address space is plenty for refusing it.
    proc = run_python(
        """
import json, resource
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import ternsim
try:
    ternsim.load_world("bomb.yml")
except ternsim.WorldFileError as error:
    print(json.dumps([error.line, error.field, str(error)]))
""",
        timeout=60,
    )
    line, field, message = json.loads(proc.stdout)
    # Levels a to e stand for 74,718 values; the first alias of level f passes 100,000.
    assert (line, field) == (8, "world.walls[5][0]")
    assert (
        message == "bomb.yml:8: world.walls[5][0]: aliases stand for more than 100000 values in all"
    )


def nested(depth):
    return "[" * depth + "1" + "]" * depth


# Values the YAML library or Python cannot turn into numbers or that nest without bound: each is
# a mistake at its line and field. The values sit at line 2, in world.width.
UNREADABLE = [
    pytest.param(
        "9" * 400,
        "world.width",
        "too large for a floating-point number, got 99999",
        id="400-digits",
    ),
    pytest.param(
        "9" * 5000,
        "world.width",
        "cannot read this value: Exceeds the limit (4300 digits)",
        id="5000-digits",
    ),
    pytest.param(
        nested(5000),
        "world.width" + "[0]" * 30,
        "nested more than 32 levels deep",
        id="deep-nesting",
    ),
    pytest.param(
        "&w [1, *w]", "world.width[1]", "alias refers to a value that contains it", id="self-alias"
    ),
    pytest.param(
        "!!python/object:os.system ls",
        "world.width",
        "could not determine a constructor",
        id="unsafe-tag",
    ),
    pytest.param(
        "2001-02-30",
        "world.width",
        "cannot read this value: day is out of range",
        id="no-such-date",
    ),
]


@pytest.mark.parametrize("value, field, problem", UNREADABLE)
def test_unreadable_value_names_file_line_and_field(tmp_path, value, field, problem):
    path = write(tmp_path, f"world:\n  width: {value}\n  height: 10\n")
    with pytest.raises(WorldFileError) as caught:
        ternsim.load_world(path)
    error = caught.value
    assert (error.filename, error.line, error.field) == (str(path), 2, field)
    assert error.problem.startswith(problem), error.problem
    assert len(error.problem) < 150


def test_aliases_nesting_deeper_than_the_bound_are_refused():
    # Each level adds ten brackets around the previous one: the fourth passes 32 levels.
    levels = ["&a " + nested(10)]
    levels += [
        f"&{name} " + "[" * 10 + f"*{previous}" + "]" * 10 for previous, name in zip("abc", "bcd")
    ]
    text = (
        "world:\n  walls:\n"
        + "".join(f"  - {level}\n" for level in levels)
        + "  width: 1\n  height: 1\n"
    )
    with pytest.raises(WorldFileError) as caught:
        ternsim.parse_world(text, "deep.yml")
    assert (caught.value.line, caught.value.field) == (5, "world.walls[2]" + "[0]" * 10)
    assert caught.value.problem == "nested more than 32 levels deep"


@pytest.mark.parametrize(
    "text, line, field",
    [
        pytest.param(
            "world:\n  width: [" + ", ".join(["1"] * 2000) + "]\n  height: 1\n",
            2,
            "world.width",
            id="long-list",
        ),
        pytest.param(
            "world:\n  width: '" + "x" * 100000 + "'\n  height: 1\n",
            2,
            "world.width",
            id="long-string",
        ),
        # Four levels of aliases: 7,381 values, within the bound, shown as a few items per level.
        # An aliased value is reported at the line where it is written (its anchor, line 6).
        pytest.param(
            "".join(ALIAS_BOMB.splitlines(True)[:6]) + "  width: *d\n  height: 1\n",
            6,
            "world.width",
            id="shared-lists",
        ),
        pytest.param(
            "world:\n  width: 1\n  height: 1\n  " + "k" * 500 + ": 1\n",
            4,
            "world." + "k" * 57 + "...",
            id="long-unknown-key",
        ),
    ],
)
def test_messages_show_a_shortened_value(text, line, field):
    with pytest.raises(WorldFileError) as caught:
        ternsim.parse_world(text, "big.yml")
    assert (caught.value.line, caught.value.field) == (line, field)
    assert len(str(caught.value)) < 250, str(caught.value)


# Text the YAML reader or its constructors refuse on their own terms, each a mistake at its line.
@pytest.mark.parametrize(
    "content, line, field, problem",
    [
        pytest.param(
            b"world: {width: 1, height: 1}\n\n# \x01\n",
            3,
            None,
            "not valid YAML: character U+0001 is not allowed (not even in a comment)",
            id="control-character-in-comment",
        ),
        pytest.param(
            b"world: {width: 1, height: 1}\n# \xe2\x80\xa8\x7f\n",
            3,
            None,
            "not valid YAML: character U+007F is not allowed",
            id="counted-after-a-line-separator",
        ),
        pytest.param(b"!!int", 1, None, "cannot read '' as !!int", id="int-tag-alone"),
        pytest.param(
            b'world:\n  width: !!float ""\n  height: 1\n',
            2,
            "world.width",
            "cannot read '' as !!float",
            id="float-tag-empty",
        ),
        pytest.param(
            b"world: !!timestamp x\n",
            1,
            "world",
            "cannot read 'x' as !!timestamp",
            id="timestamp-tag-word",
        ),
        pytest.param(
            b"world:\n  width: 1 # caf\xe9\n  height: 1\n",
            2,
            None,
            "not UTF-8 text: byte 0xe9 at column 17",
            id="latin-1-byte",
        ),
    ],
)
def test_text_the_reader_refuses_names_file_and_line(tmp_path, content, line, field, problem):
    path = tmp_path / "odd.yml"
    path.write_bytes(content)
    with pytest.raises(WorldFileError) as caught:
        ternsim.load_world(path)
    error = caught.value
    assert (error.filename, error.line, error.field) == (str(path), line, field)
    assert error.problem.startswith(problem), error.problem


CORPUS = pathlib.Path(__file__).resolve().parent / "world_file_corpus"


@pytest.mark.parametrize("path", sorted(CORPUS.iterdir()), ids=lambda path: path.name)
def test_every_corpus_file_loads_or_names_its_mistake(path):
    # Odd files met while fuzzing the reader: any file whatever is a scene or a WorldFileError.
    try:
        ternsim.load_world(path)
    except WorldFileError as error:
        assert error.filename == str(path)
        assert 1 <= error.line <= path.read_bytes().count(b"\n") + 1
        assert str(error).startswith(f"{path}:{error.line}: ")
