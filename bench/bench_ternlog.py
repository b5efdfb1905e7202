"""Records per second through `ternlog.FoundationHandler`, against the standard library's
`RotatingFileHandler` and against the floors under it, all measured in this one run.

Run after the build (scripts/setup.sh), from the repository root:

    PYTHONPATH=build/python:python .venv/bin/python bench/bench_ternlog.py

Every case logs `log.info("wheel speeds left=%.4f right=%.4f", 0.4213, 0.4187)` on its own
logger (propagation off); dropped records are the same call at debug, below the library's
global level. ternlog's logger is set up by `ternlog.install`, so its level follows the
library's filters. The library writes each line to the console and to its rotating
file; standard output goes to /dev/null while lines are written, and the standard library's
handlers get a formatter with the same fields. Figures are the best of several repeats of a
timed loop, in CPU time of the calling thread (--wall: wall time).
"""

import logging
import logging.handlers
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, os.environ.get("LIBTERN_PYTHON_DIR", str(ROOT / "build" / "python")))

import _timing  # noqa: E402
import foundation  # noqa: E402
import ternlog  # noqa: E402
from _timing import stdout_to_devnull  # noqa: E402

TIMER = time.thread_time
FORMAT = "%(asctime)s | %(relativeCreated)9.3fs | %(levelname)-8s | %(filename)-30s | %(message)s"
STATEMENT = "log.info('wheel speeds left=%.4f right=%.4f', 0.4213, 0.4187)"


class _NullEmit(logging.Handler):
    """A handler that does nothing: the cost of the logging package itself."""

    def emit(self, record):
        pass


def logger_with(name, *handlers, level=logging.DEBUG):
    logger = logging.getLogger(f"bench.{name}")
    logger.propagate = False
    logger.setLevel(level)
    for handler in handlers:
        logger.addHandler(handler)
    return logger


def formatted(handler):
    handler.setFormatter(logging.Formatter(FORMAT, datefmt="%Y-%m-%d %H:%M:%S"))
    return handler


def best_ns(cases, number, repeat):
    """Best time per call of each (name, statement, globals) case."""
    return _timing.best_ns(cases, number, repeat, TIMER)


def benchmark_loggers(work):
    """The library's handler and the standard library's handlers, each on its own logger."""
    rotating = formatted(
        logging.handlers.RotatingFileHandler(work / "stdlib.log", maxBytes=0x500000, backupCount=3)
    )
    rotating_and_console = [
        formatted(
            logging.handlers.RotatingFileHandler(
                work / "both.log", maxBytes=0x500000, backupCount=3
            )
        ),
        formatted(logging.StreamHandler(open(os.devnull, "w"))),
    ]
    # Installed as a program installs it: the logger's level follows the library's filters.
    installed = logger_with("ternlog", level=logging.NOTSET)
    ternlog.install(installed)
    loggers = {
        "ternlog": installed,
        "rotating": logger_with("rotating", rotating),
        "rotating+console": logger_with("both", *rotating_and_console),
        "null": logger_with("null", _NullEmit()),
    }
    return loggers, rotating


def measure(loggers, rotating, number, repeat):
    """ns per written record and per dropped record of each case."""
    # What the handler adds to a record: its message, level and source, then the native call.
    message = f"wheel speeds left={0.4213:.4f} right={0.4187:.4f}"
    direct = {
        "log": foundation._log_filtered,
        "Level": foundation.Level,
        "path": __file__,
        "message": message,
    }
    cases = [(name, STATEMENT, {"log": logger}) for name, logger in loggers.items()]
    cases.append(("native", "log(Level.info, path, message)", direct))
    with stdout_to_devnull():
        written = best_ns(cases, number, repeat)

    # Dropped records: debug lines below the library's global level (info). ternlog's logger
    # follows the filters and drops them at its level, as the standard library's logger at info
    # does; with the logger at level 1 every record is built and the library's filter drops it.
    dropped_cases = [
        ("ternlog", STATEMENT.replace("info", "debug"), {"log": loggers["ternlog"]}),
        (
            "ternlog at level 1",
            STATEMENT.replace("info", "debug"),
            {"log": logger_with("lowest", ternlog.FoundationHandler(), level=1)},
        ),
        (
            "stdlib",
            STATEMENT.replace("info", "debug"),
            {"log": logger_with("quiet", rotating, level=logging.INFO)},
        ),
        ("native", "log(Level.debug, path, message)", direct),
    ]
    dropped = best_ns(dropped_cases, number * 5, repeat)
    return written, dropped


def report(written, dropped):
    rate = {name: 1e9 / ns for name, ns in written.items()}
    print("Written records (records per second; the library's console to /dev/null)")
    rows = [
        ("ternlog", "ternlog.FoundationHandler (console + rotating file)"),
        ("rotating", "stdlib RotatingFileHandler"),
        ("rotating+console", "stdlib RotatingFileHandler + StreamHandler"),
        ("native", "floor: foundation._log_filtered, message ready"),
        ("null", "floor: logging package, handler that does nothing"),
    ]
    for name, label in rows:
        print(f"  {label:<54}{rate[name]:10,.0f}   {rate[name] / rate['rotating']:5.2f}x rotating")
    print(
        f"  ternlog against the stdlib pair writing the same two outputs: "
        f"{rate['ternlog'] / rate['rotating+console']:.2f}x"
    )
    print(
        f"  time per record: ternlog {written['ternlog']:.0f} ns = logging package "
        f"{written['null']:.0f} ns + native write {written['native']:.0f} ns + "
        f"{written['ternlog'] - written['null'] - written['native']:.0f} ns in the handler"
    )
    print("Dropped records (ns per call, debug below the info threshold)")
    print(f"  ternlog.install(): the logger's level follows the filters  {dropped['ternlog']:8.0f}")
    print(f"  stdlib, dropped by the logger's level                      {dropped['stdlib']:8.0f}")
    print(
        f"  ternlog with the logger at level 1, the filter drops it    "
        f"{dropped['ternlog at level 1']:8.0f}"
    )
    print(f"  floor: foundation._log_filtered dropping it                {dropped['native']:8.0f}")
    ratio = dropped["ternlog"] / dropped["stdlib"]
    print(
        f"  goal: a dropped record {ratio:.2f}x the standard library's (goal <= 1.5) "
        f"[{'met' if ratio <= 1.5 else 'MISSED'}]"
    )


def main():
    global TIMER
    args, TIMER = _timing.parse_args(__doc__)
    number, repeat = (5_000, 3) if args.quick else (20_000, 7)

    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-ternlog-"))
    os.chdir(work)
    foundation.initialize_logging()
    loggers, rotating = benchmark_loggers(work)
    written, dropped = measure(loggers, rotating, number, repeat)
    foundation.shutdown_logging()
    report(written, dropped)


if __name__ == "__main__":
    main()
