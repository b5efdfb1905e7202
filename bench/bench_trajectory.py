"""The trajectory of an hour of 50 Hz steps (180,000 poses) as a handle keeps it: natively in the
handle's store, against the deque of Python tuples it was kept in before, in one process and the
same run.

Run after the build (scripts/setup.sh), from the repository root:

    .venv/bin/python bench/bench_trajectory.py [--quick]

LIBTERN_PYTHON_DIR points at another build's python/ folder.

One simulation on the deterministic clock drives a circle for 180,000 steps of 0.02 s. Two
handles' worth of trajectory read it: the `Simulation` itself (new: `opticline._sim`'s
`TrajectoryStore`), and `Previous`, the handle's former code (a `collections.deque` of the
tuples that `_sim.trajectory_since` hands out, every read made from them in Python). Both fetch
the same poses at the same moments. The figures:
- memory of the fetched hour: the growth of the resident set at the first fetch (the native
  store is invisible to tracemalloc), and for the tuples what tracemalloc counts as well;
- `trajectory_array()` with nothing new since the last call and with 1,000 new poses, against
  the floor of copying a finished (n, 4) float64 array (`ndarray.copy`, one memcpy);
- `sim.trajectory` (a new list of TimedPose), and `path_length()` with nothing new, with 1,000
  new and after the oldest poses have been dropped (summed afresh), against what a user would
  write instead with numpy (`np.hypot` over `np.diff` of the array, summed: not the same float);
- a whole robot program: 20 simulated minutes of 50 Hz steps (a sensor read and a drive command
  each) that scores its run every simulated minute with `trajectory_array()` and
  `path_length()`, run once with each way of keeping.
Times are the best of several repeats (perf_counter); ratios are of figures of this one run.
"""

import argparse
import gc
import math
import os
import pathlib
import sys
import time
import tracemalloc

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [
    os.environ.get("LIBTERN_PYTHON_DIR", str(ROOT / "build" / "python")),
    str(ROOT / "python"),
    str(ROOT / "tests" / "data"),  # the handle's former code, which the tests compare with
]

import numpy as np  # noqa: E402
import opticline  # noqa: E402
import ternsim  # noqa: E402
from previous_trajectory import Previous  # noqa: E402

HOUR = 180_000  # steps of 0.02 s
NEW = 1_000


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def steps(n):
    for _ in range(n):
        ternsim.sleep(0.02)


def best(function, repeat, before=None):
    """Best seconds of `function()` over `repeat` runs, `before()` untimed ahead of each."""
    result = math.inf
    for _ in range(repeat):
        if before is not None:
            before()
        gc.collect()
        start = time.perf_counter()
        function()
        result = min(result, time.perf_counter() - start)
    return result


def hour(capacity):
    world = ternsim.World(400, 400)
    robot = ternsim.Robot(start=(200, 120, 0))
    sim = ternsim.Simulation(world, robot, trajectory_capacity=capacity).attach()
    sim.drive(5.0, 4.0)
    return sim, Previous(sim)


def row(name, old, new, floor=None, unit="ms"):
    scale = 1e3 if unit == "ms" else 1.0
    text = f"{name:<44} {old * scale:10.3f} {new * scale:10.3f} {old / new:9.1f}x"
    if floor is not None:
        text += f" {floor * scale:10.3f} {new / floor:8.2f}x"
    print(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, a shorter program")
    args = parser.parse_args()
    repeat = 3 if args.quick else 7
    ternsim.set_clock("deterministic")

    # Room for the poses added below: nothing is dropped until the last part.
    sim, previous = hour(capacity=HOUR + 40 * NEW * repeat)
    steps(HOUR)
    print(f"{HOUR:,} poses of 50 Hz steps (an hour); times in ms, best of {repeat}")

    # The first fetch of the hour: the store, then the tuples, each measured as it grows.
    gc.collect()
    before = rss_mib()
    sim._fetch_trajectory()
    store_mib = rss_mib() - before
    gc.collect()
    before = rss_mib()
    previous.fetch()
    tuples_mib = rss_mib() - before
    # tracemalloc's own records of each allocation would swell the resident set: the tuples
    # are counted again by a second deque of them.
    tracemalloc.start()
    counted = Previous(sim)
    counted.fetch()
    kept, peak = (b / 2**20 for b in tracemalloc.get_traced_memory())
    tracemalloc.stop()
    del counted
    print(
        f"memory of the fetched hour: tuples {tuples_mib:.1f} MiB resident growth "
        f"({kept:.1f} MiB kept, {kept * 2**20 / HOUR:.0f} B a pose, and {peak:.1f} MiB at the "
        f"peak of the fetch, by tracemalloc), store {store_mib:.1f} MiB resident growth "
        f"({store_mib * 2**20 / HOUR:.0f} B a pose): {tuples_mib / store_mib:.1f}x less"
    )

    print(f"{'':<44} {'before':>10} {'after':>10} {'gain':>10} {'floor':>10} {'to floor':>9}")
    done = sim.trajectory_array()
    assert np.array_equal(done, previous.trajectory_array())
    row(
        "trajectory_array(), nothing new",
        best(previous.trajectory_array, repeat),
        best(sim.trajectory_array, repeat),
        best(done.copy, repeat),
    )
    old = best(previous.trajectory_array, repeat, lambda: steps(NEW))
    new = best(sim.trajectory_array, repeat, lambda: steps(NEW))
    row(f"trajectory_array(), {NEW:,} new", old, new, best(done.copy, repeat))
    row(
        "sim.trajectory (rows.tolist() as floor)",
        best(previous.trajectory, repeat),
        best(lambda: sim.trajectory, repeat),
        best(done.tolist, repeat),
    )

    rows = sim.trajectory_array()
    numpy_sum = best(lambda: np.hypot(np.diff(rows[:, 0]), np.diff(rows[:, 1])).sum(), repeat)
    assert sim.path_length() == previous.path_length()
    row(
        "path_length(), nothing new (numpy as floor)",
        best(previous.path_length, repeat),
        best(sim.path_length, repeat),
        numpy_sum,
    )
    old = best(previous.path_length, repeat, lambda: steps(NEW))
    new = best(sim.path_length, repeat, lambda: steps(NEW))
    row(f"path_length(), {NEW:,} new", old, new, numpy_sum)
    sim.detach()

    # Full: every fetch drops the oldest poses, so the length is summed afresh each time.
    sim, previous = hour(capacity=HOUR)
    steps(HOUR)
    previous.fetch()
    sim.path_length()
    old = best(previous.path_length, repeat, lambda: steps(NEW))
    new = best(sim.path_length, repeat, lambda: steps(NEW))
    row(f"path_length(), {NEW:,} new, oldest dropped", old, new, numpy_sum)
    sim.detach()

    # A whole robot program: a sensor read and a drive command per step, scored every minute.
    minutes = 5 if args.quick else 20
    seconds = {}
    for way in ("before", "after"):
        world = ternsim.World(400, 400)
        world.add_line([(100, 200), (300, 200)], width=3)
        robot = ternsim.Robot(start=(200, 120, 0))
        sim = ternsim.Simulation(world, robot, [ternsim.FloorSensor(0, 7, 0)]).attach()
        reader = Previous(sim) if way == "before" else sim
        sensor = opticline.IRSensor(0)
        scores = []
        start = time.perf_counter()
        for _ in range(minutes):
            for _ in range(3000):
                turn = 0.5 if sensor.read() > 500 else 0.0
                sim.drive(5.0 - turn, 4.0 + turn)
                ternsim.sleep(0.02)
            poses = reader.trajectory_array()
            scores.append((poses[:, 0].mean(), reader.path_length()))
        seconds[way] = time.perf_counter() - start
        sim.detach()
        del sensor
        if way == "before":
            reference = scores
    assert scores == reference
    print(
        f"whole program, {minutes} simulated minutes scored every minute: "
        f"before {seconds['before']:.2f} s, after {seconds['after']:.2f} s, "
        f"{seconds['before'] / seconds['after']:.1f}x"
    )


if __name__ == "__main__":
    main()
