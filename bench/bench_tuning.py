"""Tuning runs per CPU second: the line follower of examples/tune_pid.py scored the old way and
the new way, in one process and the same run; then one sweep on a local process pool and on a
Dask cluster of as many worker processes.

Run after the build (scripts/setup.sh), from the repository root:

    .venv/bin/python bench/bench_tuning.py [--quick] [--seconds S] [--no-sweep]

LIBTERN_PYTHON_DIR points at another build's python/ folder.

Runs per CPU second: each run calibrates on the example world "line", finds the line and follows
it for S simulated seconds (default 30) on the deterministic clock, then is scored (the mean and
the largest distance from the line, the lap time). The ways take turns, run after run, so a burst
of load on the machine hits them alike; each figure is the total of the runs' CPU time.
- old: the world file read for every run; the score computed pose by pose in Python, over the
  `TimedPose` objects of `sim.trajectory`, with the scalar `World.distance_to_marks`;
- new: the world file read once (tune_pid.trial): the score computed over
  `sim.trajectory_array()` with the array form of `World.distance_to_marks` (demo.measure);
- floor: the same run with the world read once and no score at all: what no scoring method can
  beat. Goal: new at least 3x old.

The sweep: a grid of gains (12 runs) through `ternsim.sweep`, wall-clock seconds from the call
to the table: on its default pool, on a process pool started beforehand and on a
`distributed.LocalCluster` on 127.0.0.1 with one thread per worker process (started beforehand),
each twice: the second sweep finds the workers warm, the world file read and the modules
imported. The default pool's first sweep starts its worker interpreters within the call; the
pool is kept, so the next ones find them started (the start-up saving is the difference);
workers that ran nothing in the first sweep import the function's modules in the second.
"""

import argparse
import functools
import math
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_PYTHON = os.environ.get("LIBTERN_PYTHON_DIR", str(ROOT / "build" / "python"))
sys.path[:0] = [BUILD_PYTHON, str(ROOT / "python"), str(ROOT / "examples")]

import demo  # noqa: E402
import tune_pid  # noqa: E402

GOAL = 3.0
GAINS = [demo.Gains(kp, 0.5, kd) for kp in (4.0, 16.0, 64.0) for kd in (0.0, 0.3)]


def old_lap_time(world, poses):
    # The pose-by-pose lap time that scored the runs before.
    if not poses:
        return None
    loop = sum(math.dist(m.start, m.end) for m in world.marks)
    first, travelled = poses[0], 0.0
    for a, b in zip(poses, poses[1:]):
        travelled += math.hypot(b.x - a.x, b.y - a.y)
        if travelled > loop / 2 and math.hypot(b.x - first.x, b.y - first.y) <= demo.LAP_CLOSE:
            return b.t - first.t
    return None


def old_measure(sim, found_at):
    # The pose-by-pose score that tuned the runs before.
    if found_at is None:
        return demo.FollowResult(None, math.nan, math.nan, None)
    following = [p for p in sim.trajectory if p.t >= found_at]
    errors = [sim.world.distance_to_marks(p.x, p.y) for p in following]
    return demo.FollowResult(
        found_at, statistics.fmean(errors), max(errors), old_lap_time(sim.world, following)
    )


def run(sim, gains, seconds, scorer):
    """Calibrate, find and follow the line; `scorer(sim, found_at)` or None."""
    import opticline
    import ternsim

    ternsim.set_clock("deterministic")
    sim.attach()
    left_port, right_port = demo.left_and_right(sim.sensors)
    left, right = opticline.IRSensor(left_port), opticline.IRSensor(right_port)
    floor = [left.read(), right.read()]
    assert demo.calibrate(sim, [left, right], lambda message: None)
    thresholds = [(s.whiteThreshold, s.blackThreshold) for s in (left, right)]
    floor_is_black = sum(floor) / 2 > sum(w + b for w, b in thresholds) / 4
    found_at = demo.steer(sim, left, right, floor_is_black, seconds, gains)
    result = scorer(sim, found_at) if scorer else None
    sim.detach()
    del left, right
    return result


def old_way(world, gains, seconds):
    import ternsim

    return run(ternsim.Simulation.from_file(world), gains, seconds, old_measure)


def new_way(world, gains, seconds):
    return run(tune_pid._simulation(world), gains, seconds, demo.measure)


def floor_way(world, gains, seconds):
    return run(tune_pid._simulation(world), gains, seconds, None)


def runs_per_cpu_second(world, seconds, rounds):
    ways = {"old": old_way, "new": new_way, "floor": floor_way}
    cpu = dict.fromkeys(ways, 0.0)
    runs = 0
    for way in ways.values():  # warm-up: imports, the world read once, numpy
        way(world, GAINS[0], 1.0)
    for _ in range(rounds):
        for gains in GAINS:
            scores = []
            for name, way in ways.items():
                started = time.process_time()
                scores.append(way(world, gains, seconds))
                cpu[name] += time.process_time() - started
            old, new, _ = scores
            assert old.found_at == new.found_at and old.lap_time == new.lap_time, (old, new)
            assert math.isclose(old.mean_error, new.mean_error, rel_tol=1e-9), (old, new)
            runs += 1
    return {name: runs / seconds_used for name, seconds_used in cpu.items()}, runs


def sweep_seconds(world, seconds):
    """Wall-clock seconds of the sweep: (name, seconds) pairs, and the number of runs and of
    worker processes."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    import distributed
    import ternsim

    grid = {"kp": [g.kp for g in GAINS], "ki": [0.5], "kd": [0.0, 0.3]}
    trial = functools.partial(tune_pid.trial, world, seconds)
    count = len(grid["kp"]) * len(grid["ki"]) * len(grid["kd"])
    workers = min(os.cpu_count() or 1, count)  # as many as the default pool starts
    tables, times = [], []

    def timed(name, executor=None):
        started = time.perf_counter()
        tables.append(ternsim.sweep(trial, grid, executor=executor, progress=False))
        times.append((name, time.perf_counter() - started))

    timed("default pool, its workers started by the sweep")
    # The pool is kept: the second sweep finds its workers started, though those that ran
    # nothing in the first one still import the function's modules; the third finds all warm.
    timed("default pool, again (the pool kept warm)")
    timed("default pool, a third time")
    spawn = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(workers, mp_context=spawn) as pool:
        timed("process pool, first sweep", pool)
        timed("process pool, again", pool)
    with (
        distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address=None,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        # pure=False: the second sweep runs again instead of finding the first one's results.
        executor = client.get_executor(pure=False)
        timed("Dask LocalCluster, first sweep", executor)
        timed("Dask LocalCluster, again", executor)

    def table(rows):
        return [{k: v for k, v in row.items() if k != "cpu"} for row in rows]

    assert all(table(rows) == table(tables[0]) for rows in tables)
    return times, count, workers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one round of runs")
    parser.add_argument("--seconds", type=float, default=30.0, help="simulated seconds per run")
    parser.add_argument("--no-sweep", action="store_true", help="leave out the sweep timing")
    args = parser.parse_args()

    import ternsim

    world = str(ternsim.example_world("line"))
    here = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="bench-tuning-") as scratch:
        os.chdir(scratch)  # the calibration file
        try:
            rates, runs = runs_per_cpu_second(world, args.seconds, 1 if args.quick else 4)
        finally:
            os.chdir(here)
    print(f"Runs per CPU second ({runs} runs each of {args.seconds:g} simulated seconds):")
    for name, rate in rates.items():
        print(f"  {name:<6} {rate:8.2f} runs/s   {rate / rates['old']:5.2f}x old")
    ratio = rates["new"] / rates["old"]
    verdict = "meets" if ratio >= GOAL else "misses"
    print(
        f"  new / old = {ratio:.2f}x ({verdict} the goal of {GOAL:g}x); new / floor = "
        f"{rates['new'] / rates['floor']:.2f}"
    )

    if not args.no_sweep:
        times, count, workers = sweep_seconds(world, args.seconds)
        print()
        print(
            f"Sweep of {count} runs ({args.seconds:g} simulated seconds each) on {workers} "
            "worker processes, wall clock:"
        )
        for name, seconds in times:
            print(f"  {name:<48} {seconds:6.2f} s")
        cold, again, warm = (seconds for _, seconds in times[:3])
        print(
            f"  the kept default pool saves {cold - again:.2f} s in the second sweep and "
            f"{cold - warm:.2f} s in the third: the first takes {cold / again:.1f}x the second, "
            f"{cold / warm:.1f}x the third"
        )


if __name__ == "__main__":
    main()
