"""Cost of the logging calls of `foundation` from Python, against the binding floor, Python's
standard `logging` package and loguru (from requirements-bench.txt, left out when missing).

Run after the build (scripts/setup.sh), from the repository root:

    PYTHONPATH=build/python .venv/bin/python bench/bench_logging.py

LIBTERN_PYTHON_DIR points at another build's python/ folder. Logging is initialised in a
temporary working directory; while lines are written, standard output is redirected to
/dev/null, so the console sink costs what it costs on a console that is not a terminal.
Every figure is the best of several repeats of a timed loop, loop overhead included, and all
ratios compare figures measured in this one run. Loops are timed in CPU time of the calling
thread (its system calls included), which a busy shared machine disturbs far less than wall
time; --wall times them by the wall clock instead.
"""

import logging as stdlib_logging
import logging.handlers
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("LIBTERN_PYTHON_DIR", str(ROOT / "build" / "python")))

try:
    from loguru import logger as loguru_logger
except ImportError:
    loguru_logger = None

import foundation  # noqa: E402  (registers Level before the floor module converts it)

# isort: split
import _floor_logging  # noqa: E402
import _timing  # noqa: E402
from _timing import stdout_to_devnull  # noqa: E402
from foundation import Level  # noqa: E402

# A robot program's source path: long enough that its base name does not fit a short string.
SOURCE = "/home/robot/project/libtern/step/motion/differential_drive_controller.py"
MESSAGE = "wheel speeds left=0.4213 right=0.4187 target=0.4200 error=-0.0013"


TIMER = time.thread_time


def best_ns_per_call(cases, env, number, repeat):
    """Best time per call of each (name, statement, setup) case, all in the globals `env`."""
    return _timing.best_ns(
        [(name, statement, env, setup) for name, statement, setup in cases], number, repeat, TIMER
    )


def no_filters():
    foundation.clear_filters()


def file_and_package_filter():
    # A file filter on another file and a package fragment that does not match: the call
    # looks the base name up and searches the path once before the global level decides.
    foundation.clear_filters()
    foundation.set_file_level("another_long_source_file_name.py", Level.trace)
    foundation.set_package_level("libtern-hal", Level.trace)


def file_and_three_package_filters():
    file_and_package_filter()
    for fragment in ("libtern-sensor-ir", "libtern/vision"):
        foundation.set_package_level(fragment, Level.trace)


def stdlib_logger(directory):
    """Python's standard logging writing lines like ours to a rotating file and /dev/null."""
    logger = stdlib_logging.getLogger("bench.stdlib")
    logger.propagate = False
    logger.setLevel(stdlib_logging.INFO)
    formatter = stdlib_logging.Formatter(
        "%(asctime)s | %(relativeCreated)9.3fs | %(levelname)-8s | %(filename)-30s | %(message)s",
        datefmt="%Y-%m-%d %H:%M:%S",
    )
    rotating = logging.handlers.RotatingFileHandler(
        directory / "stdlib.log", maxBytes=0x500000, backupCount=3
    )
    console = stdlib_logging.StreamHandler(open(os.devnull, "w"))
    for handler in (rotating, console):
        handler.setFormatter(formatter)
        logger.addHandler(handler)
    return logger


def benchmark_env(work):
    """The globals of the timed statements, with loguru (when present) set up like our sinks."""
    env = {
        "foundation": foundation,
        "floor": _floor_logging.floor,
        "Level": Level,
        "log": foundation._log_filtered,
        "info": foundation.info,
        "SOURCE": SOURCE,
        "MESSAGE": MESSAGE,
        "disabled": stdlib_logging.getLogger("bench.disabled"),
    }
    env["disabled"].setLevel(stdlib_logging.INFO)
    if loguru_logger is not None:
        loguru_logger.remove()
        loguru_logger.add(work / "loguru.log", level="INFO", rotation=0x500000)
        loguru_logger.add(open(os.devnull, "w"), level="INFO")
        env["loguru"] = loguru_logger
    return env


def report_dropped(env, number, repeat):
    print("Dropped calls (ns per call, debug below the info threshold)")
    drop_cases = [
        ("floor", "floor(Level.debug, SOURCE, MESSAGE)", no_filters),
        ("none", "log(Level.debug, SOURCE, MESSAGE)", no_filters),
        ("file+1", "log(Level.debug, SOURCE, MESSAGE)", file_and_package_filter),
        ("file+3", "log(Level.debug, SOURCE, MESSAGE)", file_and_three_package_filters),
        ("stdlib", "disabled.debug(MESSAGE)", no_filters),
    ]
    if loguru_logger is not None:
        drop_cases.append(("loguru", "loguru.debug(MESSAGE)", no_filters))
    dropped = best_ns_per_call(drop_cases, env, number, repeat)
    foundation.clear_filters()
    stdlib_ns = dropped["stdlib"]
    for name, label in (
        ("floor", "pybind11 floor (empty function, same arguments)"),
        ("none", "_log_filtered, no filters"),
        ("file+1", "_log_filtered, 1 file + 1 package filter"),
        ("file+3", "_log_filtered, 1 file + 3 package filters"),
        ("stdlib", "logging.Logger.debug, disabled (stdlib)"),
        ("loguru", "loguru logger.debug, below its sinks' level"),
    ):
        if name in dropped:
            ratio = "" if name == "stdlib" else f"   {dropped[name] / stdlib_ns:5.2f}x stdlib"
            print(f"  {label:<47}{dropped[name]:8.1f}{ratio}")
    return dropped


def measure_written(env, work, number, repeat):
    env["stdlib"] = stdlib_logger(work)
    with stdout_to_devnull():
        return best_ns_per_call(
            [
                ("filtered", "log(Level.info, SOURCE, MESSAGE)", no_filters),
                ("direct", "info(MESSAGE)", no_filters),
                ("stdlib", "stdlib.info(MESSAGE)", no_filters),
                *([("loguru", "loguru.info(MESSAGE)", no_filters)] if loguru_logger else []),
            ],
            env,
            number,
            repeat,
        )


def report_written(written, dropped):
    rate = {name: 1e9 / ns for name, ns in written.items()}
    print("Written lines (lines per second; console to /dev/null, rotating file)")
    print(
        f"  _log_filtered at info                          {rate['filtered']:10,.0f}   "
        f"{rate['filtered'] / rate['stdlib']:5.1f}x stdlib"
    )
    print(
        f"  info                                           {rate['direct']:10,.0f}   "
        f"{rate['direct'] / rate['stdlib']:5.1f}x stdlib"
    )
    print(f"  stdlib RotatingFileHandler + StreamHandler     {rate['stdlib']:10,.0f}")
    if "loguru" in rate:
        print(
            f"  loguru, rotating file + stream                 {rate['loguru']:10,.0f}   "
            f"{rate['loguru'] / rate['stdlib']:5.1f}x stdlib"
        )
    ratio = dropped["none"] / dropped["stdlib"]
    print(
        f"Goal: a dropped _log_filtered call at most 0.6x the stdlib's disabled debug: "
        f"{ratio:4.2f}x [{'met' if ratio <= 0.6 else 'MISSED'}]"
    )


def main():
    global TIMER
    args, TIMER = _timing.parse_args(__doc__)
    drop_n, line_n, repeat = (50_000, 5_000, 3) if args.quick else (200_000, 20_000, 7)

    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-logging-"))
    os.chdir(work)
    foundation.initialize_logging()
    env = benchmark_env(work)
    dropped = report_dropped(env, drop_n, repeat)
    written = measure_written(env, work, line_n, repeat)
    foundation.shutdown_logging()
    report_written(written, dropped)


if __name__ == "__main__":
    main()
