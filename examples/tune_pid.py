"""Tuning the line follower: a grid of PID gains, each tried in a simulated run.

Every run is the demo's line follower (examples/demo.py) on examples/worlds/line.yml, from a
fresh start: calibrate by crossing the line, find it, follow it for a while. The runs go to a
pool of worker processes, each with its own mock platform (and its own working directory for
the calibration file); on the deterministic clock a run depends only on its gains, so the
table is the same on every machine and with any number of workers. At the end the runs are
printed sorted by the mean distance from the line, and a plot of that error against the gains
is saved as tuning.png in the output directory, with how many runs one core simulates per
second.

    python examples/tune_pid.py [--out DIR] [--kp KP ...] [--ki KI ...] [--kd KD ...]
                                [--seconds S] [--workers N]
"""

from __future__ import annotations

import argparse
import math
import multiprocessing
import os
import pathlib
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import demo  # noqa: E402  (the line follower; imports nothing native at import time)

KP = (0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0)
KI = (0.5,)
KD = (0.0, 0.3)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--out",
        type=pathlib.Path,
        default=HERE / "out",
        help="output directory (default: examples/out)",
    )
    parser.add_argument(
        "--world",
        type=pathlib.Path,
        default=HERE / "worlds" / "line.yml",
        help="world file (default: examples/worlds/line.yml)",
    )
    parser.add_argument("--kp", type=float, nargs="+", default=KP, help="proportional gains to try")
    parser.add_argument("--ki", type=float, nargs="+", default=KI, help="integral gains to try")
    parser.add_argument("--kd", type=float, nargs="+", default=KD, help="derivative gains to try")
    parser.add_argument(
        "--seconds",
        type=float,
        default=30.0,
        help="how long each run follows the line, simulated seconds (default: 30)",
    )
    parser.add_argument(
        "--workers",
        type=int,
        default=os.cpu_count() or 1,
        help="worker processes (default: one per core)",
    )
    args = parser.parse_args(argv)
    if not args.seconds > 0 or not math.isfinite(args.seconds):
        parser.error("--seconds must be a positive number")
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    return args


def _start_worker(scratch):
    # Each worker keeps its calibration file in a directory of its own, under `scratch`.
    os.chdir(tempfile.mkdtemp(dir=scratch))


def run(job):
    """One simulated run: (world file, gains, seconds) -> (gains, FollowResult, simulated
    seconds, CPU seconds)."""
    world_file, gains, seconds = job
    import opticline
    import ternsim

    started = time.process_time()
    ternsim.set_clock("deterministic")  # restarts virtual time: the run depends on nothing else
    sim = ternsim.Simulation.from_file(world_file).attach()
    left_port, right_port = demo.left_and_right(sim.sensors)
    left, right = opticline.IRSensor(left_port), opticline.IRSensor(right_port)
    floor = [left.read(), right.read()]
    if not demo.calibrate(sim, [left, right], lambda message: None):
        result = demo.FollowResult(None, math.nan, math.nan, None)
    else:
        thresholds = [(s.whiteThreshold, s.blackThreshold) for s in (left, right)]
        floor_is_black = sum(floor) / 2 > sum(w + b for w, b in thresholds) / 4
        result = demo.follow(sim, left, right, floor_is_black, seconds, gains)
    simulated = sim.time
    sim.detach()
    del left, right  # frees the ports for the next run in this process
    return gains, result, simulated, time.process_time() - started


def save_plot(path, results):
    """Mean distance from the line against kp, one line per (ki, kd)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5))
    for ki, kd in sorted({(g.ki, g.kd) for g, _ in results}):
        points = sorted((g.kp, r.mean_error) for g, r in results if (g.ki, g.kd) == (ki, kd))
        ax.plot(
            [p[0] for p in points],
            [p[1] for p in points],
            marker="o",
            label=f"ki={ki:g}, kd={kd:g}",
        )
    ax.set_xscale("log")
    ax.set_xlabel("kp")
    ax.set_ylabel("mean distance from the line (cm)")
    ax.set_title("Line follower: error against PID gains")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def main(argv=None):
    args = parse_args(argv)
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    world_file = str(args.world.resolve())
    jobs = [
        (world_file, demo.Gains(kp, ki, kd), args.seconds)
        for kp in args.kp
        for ki in args.ki
        for kd in args.kd
    ]

    started = time.perf_counter()
    # Fresh interpreters rather than forks: each worker builds its own platform from scratch.
    context = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory(prefix="tune-pid-") as scratch:
        with context.Pool(
            min(args.workers, len(jobs)), initializer=_start_worker, initargs=(scratch,)
        ) as pool:
            runs = pool.map(run, jobs)
    elapsed = time.perf_counter() - started

    results = [(gains, result) for gains, result, _, _ in runs]
    simulated = sum(seconds for _, _, seconds, _ in runs)
    cpu = sum(seconds for _, _, _, seconds in runs)
    ranked = sorted(results, key=lambda r: (math.isnan(r[1].mean_error), r[1].mean_error))
    print(f"{'kp':>6} {'ki':>6} {'kd':>6}   {'mean (cm)':>9} {'largest (cm)':>12} {'lap (s)':>8}")
    for gains, r in ranked:
        lap = f"{r.lap_time:8.1f}" if r.lap_time is not None else f"{'-':>8}"
        print(
            f"{gains.kp:6g} {gains.ki:6g} {gains.kd:6g}   {r.mean_error:9.3f} {r.worst_error:12.3f} {lap}"
        )
    plot = save_plot(out / "tuning.png", results)
    print()
    workers = min(args.workers, len(jobs))
    print(
        f"{len(jobs)} runs of {args.seconds:g} simulated seconds in {elapsed:.1f} s with {workers} "
        f"worker{'s' if workers > 1 else ''}; one core simulates {len(jobs) / cpu:.1f} runs per second "
        f"({simulated / cpu:.0f} simulated seconds per second)"
    )
    print(f"plot: {plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
