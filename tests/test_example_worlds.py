"""The example worlds by name (`ternsim.example_world`), and the realistic robot's world with the
examples that take it."""

import pathlib
import re

import pytest
import ternsim


@pytest.mark.parametrize("name", ["line", "line.yml"])
def test_example_world_loads_by_name(name):
    path = ternsim.example_world(name)
    assert path.name == "line.yml"
    scene = ternsim.load_world(path)
    assert len(scene.sensors) == 3
    assert "line" in ternsim.example_worlds()


@pytest.mark.parametrize("name", ["lines", "", "../worlds/line", "/etc/passwd", "."])
def test_unknown_example_world_lists_the_known_ones(name):
    with pytest.raises(ValueError, match=r"^name: no example world .* \(there are: .*line"):
        ternsim.example_world(name)


EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def test_the_realistic_world_is_the_line_world_with_every_imperfection():
    line = ternsim.load_world(ternsim.example_world("line"))
    realistic = ternsim.load_world(ternsim.example_world("realistic"))
    assert realistic.world.marks == line.world.marks and realistic.world.walls == line.world.walls
    ideal = ternsim.Robot()
    for field in ternsim.Robot._fields:
        if field in IMPERFECTIONS:
            assert getattr(realistic.robot, field) != getattr(ideal, field), field
        else:
            assert getattr(realistic.robot, field) == getattr(line.robot, field), field
    kinds = {type(sensor) for sensor in realistic.sensors}
    assert ternsim.BumperSensor in kinds
    assert any(isinstance(s, ternsim.DistanceSensor) and s.noise > 0 for s in realistic.sensors)


IMPERFECTIONS = (
    "max_wheel_speed",
    "wheel_gains",
    "wheel_radius_scales",
    "traction",
    "gyro_bias",
    "gyro_bias_walk",
    "gyro_noise",
)


def run_example(run_python, name, *args):
    return run_python(f"""
        import sys
        sys.path.insert(0, {str(EXAMPLES)!r})
        import {name}
        sys.exit({name}.main({list(args)!r}))
    """).stdout


def number_after(text, label):
    return float(re.search(re.escape(label) + r"\s*([-\d.]+)", text).group(1))


def test_the_square_on_the_realistic_robot_shows_its_odometry_error(run_python, tmp_path):
    world = str(ternsim.example_world("realistic"))
    out = run_example(run_python, "drive_square", "--out", str(tmp_path), "--world", world)
    assert "robot of realistic.yml" in out
    # Half a percent of wheel size and slipping tyres: centimetres off, where the ideal robot
    # ends within a fraction of a millimetre (tests/test_terndrive_sim.py).
    assert 3.0 < number_after(out, "odometry error:") < 20.0
    assert 0.2 < abs(number_after(out, "gyro heading error:")) < 3.0  # degrees


def test_characterizing_the_realistic_robot_finds_each_wheels_own_coefficients(
    run_python, tmp_path
):
    world = str(ternsim.example_world("realistic"))
    out = run_example(run_python, "characterize", "--out", str(tmp_path), "--world", world)
    rows = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 5 and parts[1] in ("true", "found"):
            rows[parts[0], parts[1]] = [float(v) for v in parts[2:5]]
    for side in ("left", "right"):
        assert rows[side, "found"] == pytest.approx(rows[side, "true"], rel=0.05)
    # The right motor is 4 % weaker: it needs 4 % more command for the same speed.
    assert rows["right", "true"][1] / rows["left", "true"][1] == pytest.approx(1 / 0.96, rel=1e-3)
