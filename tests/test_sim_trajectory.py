"""The trajectory a handle keeps natively gives what the handle gave when it kept the fetched
poses as Python tuples: the same TimedPose lists, the same arrays and the same path length to the
last bit, whether the oldest poses have been dropped or not, after a detach and across attaches.
The platform is process-wide, so every scenario runs in a fresh interpreter."""

import json
import pathlib

import pytest

# The handle as it kept its trajectory before (tests/data/previous_trajectory.py). It fetches at
# the same moments as the handle under test, from the same simulation.
PREVIOUS = (pathlib.Path(__file__).resolve().parent / "data" / "previous_trajectory.py").read_text()
PREVIOUS += """
import json
import ternsim

def bits(value):
    return [type(value).__name__, value.hex() if isinstance(value, float) else value]

def same_poses(mine, theirs):
    return [
        (type(p), tuple(p), p.t.hex(), vars(p)) for p in mine
    ] == [(type(p), tuple(p), p.t.hex(), vars(p)) for p in theirs]

def same_arrays(mine, theirs):
    return (mine.shape, mine.dtype, mine.tobytes()) == (theirs.shape, theirs.dtype, theirs.tobytes())
"""


@pytest.mark.parametrize(
    "capacity, steps",
    [
        pytest.param(80, 400, id="oldest-dropped"),
        pytest.param(100_000, 400, id="nothing-dropped"),
        pytest.param(0, 400, id="nothing-kept"),
    ],
)
def test_reads_are_those_of_the_tuples_kept_before(run_python, capacity, steps):
    proc = run_python(
        PREVIOUS
        + f"""
ternsim.set_clock("deterministic")
world = ternsim.World(120, 120)
world.add_wall((100, 0), (100, 120), thickness=2)
robot = ternsim.Robot(start=(20.3, 60.7, 0.4))
sim = ternsim.Simulation(world, robot, trajectory_capacity={capacity}).attach()
previous = Previous(sim)
checks, lengths = [], []
for step in range({steps}):
    # Turns, stops, backing up and a wall ahead: steps of every length, some standing still.
    sim.drive(8 * math.sin(step / 7), 8 * math.cos(step / 11))
    ternsim.sleep(0.02 + 0.01 * (step % 3))
    # Fetched at uneven moments, and more than the capacity between two fetches as well.
    if step % 13 in (0, 5) or step in (150, 151):
        which = step % 3
        if which == 0:
            checks.append(same_poses(sim.trajectory, previous.trajectory()))
        elif which == 1:
            checks.append(same_arrays(sim.trajectory_array(), previous.trajectory_array()))
        lengths.append([bits(sim.path_length()), bits(previous.path_length())])
previous.detach()
sim.detach()
final = [same_poses(sim.trajectory, previous.trajectory()),
         same_arrays(sim.trajectory_array(), previous.trajectory_array())]
print(json.dumps([checks, final, lengths, len(sim.trajectory)]))
"""
    )
    checks, final, lengths, kept = json.loads(proc.stdout.strip().splitlines()[-1])
    assert all(checks) and len(checks) > 20
    assert final == [True, True]
    assert all(mine == theirs for mine, theirs in lengths), lengths
    assert kept == min(capacity, steps)  # one step per sleep


def test_path_length_from_any_start_is_the_python_sum(run_python):
    # The first step runs from the robot's start as it is now: a new robot after the attach moves
    # it anywhere, down to subnormal distances from the first pose and up to float32's limits,
    # where hypot's scaling works hardest.
    proc = run_python(
        PREVIOUS
        + """
import copy, random
ternsim.set_clock("deterministic")
robot = ternsim.Robot(start=(0, 0, 0))
sim = ternsim.Simulation(ternsim.World(0, 0), robot).attach()
ternsim.sleep(0.02)                        # one pose, standing at (0, 0)
previous = Previous(sim)
rng = random.Random(7)
def coordinate():
    kind = rng.random()
    if kind < 0.1:
        return rng.choice([0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 3.4e38])
    if kind < 0.4:
        return rng.choice([-1, 1]) * rng.random() * 10.0 ** rng.randint(-323, 38)
    # Where hypots that are merely close to correctly rounded part from CPython's most often.
    return rng.uniform(-300, 300)
differ = []
for _ in range(3000):
    start = (coordinate(), coordinate(), 0.0)
    sim.robot = copy.replace(robot, start=start)
    mine, theirs = bits(sim.path_length()), bits(previous.path_length())
    if mine != theirs:
        differ.append([start, mine, theirs])
print(json.dumps(differ[:5]))
"""
    )
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == []


def test_a_handle_keeps_its_trajectory_across_other_attaches_until_its_own(run_python):
    proc = run_python(
        PREVIOUS
        + """
ternsim.set_clock("deterministic")
first = ternsim.Simulation(ternsim.World(200, 200), trajectory_capacity=30).attach()
first.drive(4, 6)
ternsim.sleep(1.0)                              # 20 steps
poses, rows, length = first.trajectory, first.trajectory_array(), first.path_length()
second = ternsim.Simulation(ternsim.World(200, 200)).attach()   # replaces the first
second.drive(6, 6)
ternsim.sleep(2.0)
kept = [first.trajectory == poses, (first.trajectory_array() == rows).all().item(),
        bits(first.path_length()) == bits(length)]
theirs = [len(second.trajectory), second.trajectory[0].t]
first.attach()                                  # starts afresh
again = [first.trajectory, first.trajectory_array().shape, bits(first.path_length())]
print(json.dumps([len(poses), kept, theirs, again]))
"""
    )
    steps, kept, theirs, again = json.loads(proc.stdout.strip().splitlines()[-1])
    assert steps == 20 and kept == [True, True, True]
    assert theirs == [40, pytest.approx(0.05)]
    assert again == [[], [0, 4], ["int", 0]]


@pytest.mark.parametrize(
    "call, error",
    [
        pytest.param("store.copy_into(np.empty(3))", "ValueError", id="copy-too-short"),
        pytest.param("store.copy_into(np.empty(4, np.float32))", "ValueError", id="copy-float32"),
        pytest.param("store.copy_into(bytes(32))", "BufferError", id="copy-read-only"),
        pytest.param("store.timed_poses(list)", "TypeError", id="poses-not-a-tuple"),
        pytest.param("store.fetch()", "RuntimeError", id="fetch-detached"),
    ],
)
def test_the_store_refuses_what_it_cannot_fill(run_python, call, error):
    proc = run_python(
        f"""
import numpy as np
import opticline, ternsim
ternsim.set_clock("deterministic")
sim = ternsim.Simulation(ternsim.World(0, 0)).attach()
ternsim.sleep(0.02)
store = opticline._sim.TrajectoryStore(10)
store.fetch()
sim.detach()
try:
    {call}
except Exception as e:
    print(type(e).__name__, len(store))
"""
    )
    assert proc.stdout.split() == [error, "1"]
