"""Tuning the line follower: a grid of PID gains, each tried in a simulated run.

Every run is the demo's line follower (examples/demo.py) on ternsim's example world "line" (or
the world file given), from a fresh start: calibrate by crossing the line, find it, follow it
for a while. `ternsim.sweep` hands the runs to a pool of worker processes, or with --dask to the
workers of a Dask cluster; each worker reads the world file once and simulates on its own mock
platform, each run in a scratch directory of its own for the calibration file. On the
deterministic clock a run depends only on its gains, so the table is the same on every machine
and with any number of workers. A run is scored from its trajectory as a numpy array, every pose
at once (demo.measure). At the end the runs are printed sorted by the mean distance from the line, and a plot
of that error against the gains is saved as tuning.png in the output directory, with how many
runs one core simulates per second.

    python examples/tune_pid.py [--out DIR] [--world FILE] [--kp KP ...] [--ki KI ...]
                                [--kd KD ...] [--seconds S] [--workers N] [--dask ADDRESS]
"""

from __future__ import annotations

import argparse
import functools
import math
import os
import pathlib
import sys
import tempfile
import time
from typing import TYPE_CHECKING, Any

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import demo  # noqa: E402  (the line follower; imports nothing native at import time)

if TYPE_CHECKING:
    from concurrent.futures import Executor

    import ternsim

KP = (0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0)
KI = (0.5,)
KD = (0.0, 0.3)


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument(
        "--out",
        type=pathlib.Path,
        default=pathlib.Path("out"),
        help="output directory (default: out, in the working directory)",
    )
    parser.add_argument(
        "--world",
        type=pathlib.Path,
        default=None,
        help="world file (default: ternsim's example world 'line')",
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
        help="worker processes of the local pool (default: one per core)",
    )
    parser.add_argument(
        "--dask",
        metavar="ADDRESS",
        help="run on the Dask cluster whose scheduler is at ADDRESS instead of the local pool "
        "(give its workers one thread each)",
    )
    args = parser.parse_args(argv)
    if not args.seconds > 0 or not math.isfinite(args.seconds):
        parser.error("--seconds must be a positive number")
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    return args


@functools.cache
def _simulation(world_file: str) -> ternsim.Simulation:
    # The world file is read once per worker process; every run attaches the same simulation
    # afresh (robot at its start, empty trajectory).
    import ternsim

    return ternsim.Simulation.from_file(world_file)


def trial(world: str, seconds: float, kp: float, ki: float, kd: float) -> dict[str, Any]:
    """One simulated run with the gains, in a worker: the FollowResult's fields, the simulated
    seconds and the CPU seconds it took."""
    import numpy  # noqa: F401  (scoring uses it: imported before the run's CPU time starts)
    import opticline
    import ternsim

    started = time.process_time()
    here = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="tune-pid-") as scratch:
        os.chdir(scratch)  # the calibration file of this run
        try:
            ternsim.set_clock(
                "deterministic"
            )  # restarts virtual time: the run depends on nothing else
            sim = _simulation(world).attach()
            left_port, right_port = demo.left_and_right(sim.sensors)
            left, right = opticline.IRSensor(left_port), opticline.IRSensor(right_port)
            floor = [left.read(), right.read()]
            if not demo.calibrate(sim, [left, right], lambda message: None):
                result = demo.FollowResult(None, math.nan, math.nan, None)
            else:
                thresholds = [(s.whiteThreshold, s.blackThreshold) for s in (left, right)]
                floor_is_black = sum(floor) / 2 > sum(w + b for w, b in thresholds) / 4
                gains = demo.Gains(kp, ki, kd)
                found_at = demo.steer(sim, left, right, floor_is_black, seconds, gains)
                result = demo.measure(sim, found_at)
            simulated = sim.time
            sim.detach()
            del left, right  # frees the ports for the next run in this process
        finally:
            os.chdir(here)
    return {**result._asdict(), "simulated": simulated, "cpu": time.process_time() - started}


def tune(
    world: str,
    seconds: float,
    kp: list[float],
    ki: list[float],
    kd: list[float],
    executor: Executor | None = None,
) -> list[dict[str, Any]]:
    """Every combination of the gains, one row each (kp, ki, kd, the FollowResult's fields,
    simulated and CPU seconds), in the order of the gains given."""
    import ternsim

    run = functools.partial(trial, world, seconds)
    return ternsim.sweep(run, {"kp": kp, "ki": ki, "kd": kd}, executor=executor)


def save_plot(path: pathlib.Path, rows: list[dict[str, Any]]) -> pathlib.Path:
    """Mean distance from the line against kp, one line per (ki, kd)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5))
    for ki, kd in sorted({(r["ki"], r["kd"]) for r in rows}):
        points = sorted((r["kp"], r["mean_error"]) for r in rows if (r["ki"], r["kd"]) == (ki, kd))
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


def _executor(args: argparse.Namespace, runs: int) -> tuple[Executor, str]:
    if args.dask:
        import importlib

        # An optional extra (pip install libtern[sweep]), loaded only when asked for.
        distributed = importlib.import_module("distributed")
        client = distributed.Client(args.dask)
        workers = len(client.scheduler_info()["workers"])
        return client.get_executor(), f"{workers} Dask worker{'s' if workers != 1 else ''}"
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    workers = min(args.workers, runs)
    # Fresh interpreters rather than forks: each worker builds its own platform from scratch.
    pool = ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"))
    return pool, f"{workers} worker{'s' if workers > 1 else ''}"


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    import ternsim

    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    world = str((args.world or ternsim.example_world("line")).resolve())
    runs = len(args.kp) * len(args.ki) * len(args.kd)

    started = time.perf_counter()
    executor, workers = _executor(args, runs)
    with executor:
        rows = tune(world, args.seconds, args.kp, args.ki, args.kd, executor)
    elapsed = time.perf_counter() - started

    simulated = sum(r["simulated"] for r in rows)
    cpu = sum(r["cpu"] for r in rows)
    ranked = sorted(rows, key=lambda r: (math.isnan(r["mean_error"]), r["mean_error"]))
    print(f"{'kp':>6} {'ki':>6} {'kd':>6}   {'mean (cm)':>9} {'largest (cm)':>12} {'lap (s)':>8}")
    for r in ranked:
        lap = f"{r['lap_time']:8.1f}" if r["lap_time"] is not None else f"{'-':>8}"
        print(
            f"{r['kp']:6g} {r['ki']:6g} {r['kd']:6g}   "
            f"{r['mean_error']:9.3f} {r['worst_error']:12.3f} {lap}"
        )
    plot = save_plot(out / "tuning.png", rows)
    print()
    print(
        f"{runs} runs of {args.seconds:g} simulated seconds in {elapsed:.1f} s with {workers}; "
        f"one core simulates {runs / cpu:.1f} runs per second "
        f"({simulated / cpu:.0f} simulated seconds per second)"
    )
    print(f"plot: {plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
