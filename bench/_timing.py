"""Timing helpers shared by the logging benchmarks."""

import argparse
import contextlib
import os
import sys
import time
import timeit


def best_ns(cases, number, repeat, timer):
    """Best time per call, in ns, of each (name, statement, globals[, setup]) case, timed with
    `timer`. The cases take turns within each round, so a burst of load on the machine hits all
    of them alike; a case's setup, when given, runs before each of its timed loops."""
    best = {}
    for _ in range(repeat):
        for name, statement, env, *setup in cases:
            for step in setup:
                step()
            seconds = timeit.Timer(statement, globals=env, timer=timer).timeit(number)
            best[name] = min(best.get(name, float("inf")), seconds / number * 1e9)
    return best


@contextlib.contextmanager
def stdout_to_devnull():
    """Sends file descriptor 1 to /dev/null, so native writes to standard output go there too."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(devnull)
        os.close(saved)


def parse_args(doc):
    """The options every logging benchmark takes; returns them and the timer they choose."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer iterations")
    parser.add_argument("--wall", action="store_true", help="time by the wall clock")
    args = parser.parse_args()
    return args, time.perf_counter if args.wall else time.thread_time
