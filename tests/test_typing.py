"""What `mypy --strict` says about programs that use ternsim: the ways the documentation writes
calls pass, with the types a program relies on, and real mistakes are still caught."""

import pathlib
import re
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

ACCEPTED = """
import numpy as np
import ternsim
from numpy.typing import NDArray

world = ternsim.World(100, 100)
world.add_line([(10, 10), [80, 10]], width=3)
robot = ternsim.Robot(start=(30, 40, 0.8))  # a tuple of three numbers
again = ternsim.Robot(start=ternsim.Pose(30, 40, 0.8))
sensors = [ternsim.FloorSensor(0, x=7, y=1), ternsim.DistanceSensor(2, x=7, angle=0)]
sim = ternsim.Simulation(world, robot, sensors)
log = ternsim.SensorLog()
log.record("left", 100)

def four(sim: ternsim.Simulation) -> float:
    a, b, c, d = sim.wheel_travel
    e, f, g, h = sim.wheel_speeds
    i, j, k, m = sim.motor_commands
    return a + b + c + d + e + f + g + h + i + j + k + m

one: float = world.distance_to_marks(1.0, 2.0)
many: NDArray[np.float64] = world.distance_to_marks(np.zeros(3), np.ones(3))
poses: NDArray[np.float64] = sim.trajectory_array()
x, y, theta = sim.pose
first = sim.trajectory[0]
when: float = first.t

def trial(kp: float) -> dict[str, float]:
    return {"error": kp}

rows: list[dict[str, object]] = ternsim.sweep(trial, {"kp": [1.0, 2.0]}, progress=False)

def two(kp: float, kd: float) -> dict[str, float]:
    return {"error": kp + kd}

# As the sweep's documentation writes it: a grid of ints and floats.
table = ternsim.sweep(two, {"kp": [1, 2, 4], "kd": [0.0, 0.3]})
best = min(table, key=lambda row: row["error"])
listed = ternsim.sweep(two, [{"kp": 1, "kd": 0.5}, {"kp": 2.5, "kd": 0}])
log.record("contact", sim.wall_contact)  # a bool, recorded as 0 or 1
"""

# Each program with the error mypy must report for it.
REJECTED = [
    pytest.param(
        "ternsim.Robot(start=(1.0, 2.0))",
        'Argument "start" to "Robot" has incompatible type "tuple[float, float]"',
        id="start-pose-of-two-numbers",
    ),
    pytest.param(
        "a, b = ternsim.Simulation(ternsim.World()).wheel_speeds",
        "Too many values to unpack (2 expected, 4 provided)",
        id="wheel-speeds-are-four",
    ),
    pytest.param(
        "ternsim.Simulation(ternsim.World(), sensors=[ternsim.World()])",
        'List item 0 has incompatible type "World"',
        id="sensors-are-sensors",
    ),
    pytest.param(
        "text: str = ternsim.World().distance_to_marks(1.0, 2.0)",
        'Incompatible types in assignment (expression has type "float", variable has type "str")',
        id="scalar-distance-is-a-float",
    ),
    pytest.param(
        "ternsim.misspelt_name",
        'Module has no attribute "misspelt_name"',
        id="no-catch-all-module-attributes",
    ),
]


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy --strict over the accepted program and every rejected one (one file each), with the
    project's settings: its messages by file name."""
    from mypy import api

    folder = tmp_path_factory.mktemp("typed")
    (folder / "accepted.py").write_text(textwrap.dedent(ACCEPTED))
    for i, case in enumerate(REJECTED):
        (folder / f"rejected_{i}.py").write_text(f"import ternsim\n{case.values[0]}\n")
    stdout, stderr, _ = api.run(
        [
            "--strict",
            "--config-file",
            str(ROOT / "pyproject.toml"),
            "--cache-dir",
            str(folder / ".mypy_cache"),
            *sorted(str(p) for p in folder.glob("*.py")),
        ]
    )
    report: dict[str, list[str]] = {}
    for line in stdout.splitlines():
        match = re.match(r"(?:.*[/\\])?(\w+)\.py:\d+: error: (.*)", line)
        if match:
            report.setdefault(match.group(1), []).append(match.group(2))
    assert "python/ternsim" not in stdout, stdout  # the package itself passes --strict
    return report


def test_documented_calls_type_check(mypy_report):
    assert mypy_report.get("accepted", []) == []


def test_checking_the_package_prints_no_notes():
    from mypy import api

    stdout, _, status = api.run(
        ["--config-file", str(ROOT / "pyproject.toml"), str(ROOT / "python/ternsim")]
    )
    assert status == 0 and ": note:" not in stdout, stdout


@pytest.mark.parametrize("code, message", REJECTED)
def test_mistakes_are_still_reported(mypy_report, code, message):
    i = [case.values[0] for case in REJECTED].index(code)
    assert any(message in error for error in mypy_report.get(f"rejected_{i}", [])), mypy_report
