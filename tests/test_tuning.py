"""Scoring whole runs at once: distances of many points to the marks, the trajectory as an array,
the line follower's array score against the pose-by-pose definition, and the tuning example run
from a copy outside the repository."""

import json
import math
import pathlib
import shutil

import numpy as np
import pytest
import ternsim

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture
def world():
    # Segments of several directions and lengths, and one of length 0 (a dot).
    world = ternsim.World(100, 100)
    world.add_line([(10, 10), (80, 10), (80, 70), (20, 90)], width=3)
    world.add_mark((50, 50), (50, 50))
    world.add_mark((0, 100), (100, 0), width=1)
    return world


def test_distances_of_many_points_match_the_scalar_call(world):
    rng = np.random.default_rng(5)
    xs, ys = rng.uniform(-30, 130, 5000), rng.uniform(-30, 130, 5000)
    # Points on the marks themselves: ends, the dot and a middle.
    xs[:4], ys[:4] = [10, 80, 50, 45], [10, 70, 50, 10]

    distances = world.distance_to_marks(xs, ys)

    expected = [world.distance_to_marks(float(x), float(y)) for x, y in zip(xs, ys)]
    assert distances.dtype == np.float64 and distances.shape == (5000,)
    assert distances == pytest.approx(expected, rel=1e-12, abs=1e-12)
    assert list(distances[:4]) == [0, 0, 0, 0]


@pytest.mark.parametrize(
    "x, y, shape",
    [
        pytest.param(np.zeros((2, 3)), np.ones((2, 3)), (2, 3), id="same-shape"),
        pytest.param(np.arange(4.0), 10.0, (4,), id="array-and-scalar"),
        pytest.param([[1.0], [2.0]], [5.0, 6.0, 7.0], (2, 3), id="broadcast-lists"),
        pytest.param(np.zeros(0), np.zeros(0), (0,), id="no-points"),
    ],
)
def test_distances_broadcast_like_numpy(world, x, y, shape):
    distances = world.distance_to_marks(x, y)
    bx, by = np.broadcast_arrays(x, y)
    assert distances.shape == shape
    assert distances.ravel().tolist() == pytest.approx(
        [world.distance_to_marks(float(a), float(b)) for a, b in zip(bx.ravel(), by.ravel())]
    )


def test_scalars_stay_scalars_and_no_marks_is_infinitely_far(world):
    assert type(world.distance_to_marks(np.float64(10), 12)) is float
    assert world.distance_to_marks(np.float64(10), 12) == pytest.approx(2)
    assert ternsim.World().distance_to_marks(np.arange(3.0), np.zeros(3)).tolist() == [math.inf] * 3


def test_trajectory_array_holds_the_trajectory(run_python):
    proc = run_python(
        """
        import json, ternsim
        ternsim.set_clock("deterministic")
        sim = ternsim.Simulation(ternsim.World(200, 200), trajectory_capacity=30).attach()
        empty = sim.trajectory_array()
        sim.drive(4, 6)
        for _ in range(20):
            ternsim.sleep(0.02)
        live = sim.trajectory_array()
        assert live.tolist() == [[*p, p.t] for p in sim.trajectory]
        for _ in range(20):  # past the capacity: the oldest go
            ternsim.sleep(0.02)
        sim.detach()
        kept = sim.trajectory_array()
        print(json.dumps([empty.shape, str(live.dtype), len(live), kept.tolist(),
                          [[*p, p.t] for p in sim.trajectory]]))
        """
    )
    empty, dtype, live, kept, trajectory = json.loads(proc.stdout)
    assert (empty, dtype, live) == ([0, 4], "float64", 20)
    assert kept == trajectory and len(kept) == 30
    assert kept[-1][3] == pytest.approx(0.8)


def test_line_following_score_matches_the_pose_by_pose_definition(run_python):
    proc = run_python(
        f"""
        import json, math, statistics, sys
        sys.path.insert(0, {str(EXAMPLES)!r})
        import demo, opticline, ternsim

        ternsim.set_clock("deterministic")
        sim = ternsim.Simulation.from_file(ternsim.example_world("line")).attach()
        left, right = (opticline.IRSensor(p) for p in demo.left_and_right(sim.sensors))
        _, result = demo.calibrate_and_follow(sim, left, right, 30.0, demo.GAINS)

        # By the definition: every pose from the line's finding on, one at a time.
        poses = [p for p in sim.trajectory if p.t >= result.found_at]
        errors = [sim.world.distance_to_marks(p.x, p.y) for p in poses]
        loop = sum(math.dist(m.start, m.end) for m in sim.world.marks)
        lap, travelled = None, 0.0
        for a, b in zip(poses, poses[1:]):
            travelled += math.dist(a[:2], b[:2])
            if travelled > loop / 2 and math.dist(poses[0][:2], b[:2]) <= demo.LAP_CLOSE:
                lap = b.t - poses[0].t
                break
        print(json.dumps([list(result), [result.found_at, statistics.fmean(errors), max(errors), lap]]))
        """
    )
    scored, expected = json.loads(proc.stdout)
    assert expected[3] is not None  # the run closes a lap, so the lap time is compared too
    assert scored == pytest.approx(expected, rel=1e-9)


def test_tuning_example_runs_from_a_copy_outside_the_repository(run_python, tmp_path):
    for name in ("tune_pid.py", "demo.py", "_common.py"):
        shutil.copy(EXAMPLES / name, tmp_path / name)
    proc = run_python(
        """
        import sys
        sys.path.insert(0, ".")
        import tune_pid
        sys.exit(tune_pid.main(["--kp", "2", "16", "--kd", "0", "--seconds", "5", "--workers", "2"]))
        """
    )
    rows = proc.stdout[: proc.stdout.index("\n\n")].splitlines()[1:]
    assert sorted(row.split()[:3] for row in rows) == [["16", "0.5", "0"], ["2", "0.5", "0"]]
    assert (tmp_path / "out" / "tuning.png").read_bytes().startswith(b"\x89PNG")
