"""Python's `logging` into the library's log, and `opticline`'s diagnostics into Python's.

`FoundationHandler` is a `logging.Handler` that writes each record through `foundation`'s
filtered log path with the record's own source file, so the file and package filters
(`foundation.set_file_level`, `foundation.set_package_level`) and the source column apply to
Python code exactly as they do to the library's native code:

    import logging, foundation, ternlog

    foundation.initialize_logging()               # the library's console and log file
    ternlog.install()                             # the root logger now writes there too
    foundation.set_file_level("motion.py", foundation.Level.debug)
    logging.getLogger(__name__).info("driving")   # "| info     | m.motion.py  | driving"
    ternlog.uninstall()                           # the root logger as it was before

The logger's level follows the library's filters: it is kept at the lowest level any of them
lets through, so a record that no filter would let through is dropped by the logger before it is
built, as cheaply as by any logger of the standard library.

Records go nowhere until `foundation.initialize_logging()` has been called, and nowhere after
`foundation.shutdown_logging()`. Python levels map to the nearest library level (5 and below
trace, 10 debug, 20 info, 30 warn, 40 error, 50 and above critical; a level half-way between two
goes to the more severe one).

`opticline` logs nothing by default. `route_opticline()` sends its log lines (calibration
outcomes, shared-port warnings, the calibration file's lines) to the Python logger "opticline"
with their level and native source file; `unroute_opticline()` silences them again.
`on_calibration_status(callback)` hands the calibration routine's status messages to
`callback(activity, text)`.
"""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import Literal

import foundation

__all__ = [
    "FoundationHandler",
    "install",
    "library_level",
    "on_calibration_status",
    "route_opticline",
    "uninstall",
    "unroute_opticline",
]

_log_filtered = foundation._log_filtered

# The Python level that stands for each library level; TRACE (5) is the usual custom level below
# DEBUG.
_ANCHORS = (
    (5, foundation.Level.trace),
    (logging.DEBUG, foundation.Level.debug),
    (logging.INFO, foundation.Level.info),
    (logging.WARNING, foundation.Level.warn),
    (logging.ERROR, foundation.Level.error),
    (logging.CRITICAL, foundation.Level.critical),
)
_level_cache: dict[int, foundation.Level] = {}


def library_level(levelno: int) -> foundation.Level:
    """The library level nearest to the Python level `levelno`; half-way goes to the more
    severe one. Never `Level.off`, which would pass every filter."""
    level = _level_cache.get(levelno)
    if level is None:
        level = min(_ANCHORS, key=lambda anchor: (abs(anchor[0] - levelno), -anchor[0]))[1]
        if len(_level_cache) < 256:  # custom levels are few; a runaway caller cannot grow this
            _level_cache[levelno] = level
    return level


# The lowest Python level that maps to each library level (by value), so that a logger at it
# passes exactly the records a filter at that library level may let through. Nothing maps to
# `off`: a logger at _NEVER lets no record through.
_NEVER = 2**31 - 1
_PYTHON_THRESHOLDS = [
    next((n for n in range(1, logging.CRITICAL + 1) if library_level(n).value >= value), _NEVER)
    for value in range(foundation.Level.off.value + 1)
]

_traceback_formatter = logging.Formatter()


def _escaped(text: str) -> str:
    """`text` with lone surrogates (undecodable bytes of a file name, say) as backslash escapes,
    so that it encodes as UTF-8."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


class FoundationHandler(logging.Handler):
    """Writes records to the library's log through `foundation._log_filtered`.

    The record's `pathname` is the source file: its base name is what `set_file_level` matches,
    the whole path what `set_package_level` fragments match, and its short form fills the
    source column. The message is `record.getMessage()` followed by the exception text and the
    stack text when the record has them (or, when a formatter was set on the handler, that
    formatter's text); a NUL character in it is written as the two characters ``\\0``, since the
    library's log takes zero-terminated text. A failure while handling a record goes to
    `handleError`, as with the standard handlers; the logging call never raises.
    """

    def handle(self, record: logging.LogRecord) -> bool:
        # Same as logging.Handler.handle without the handler lock: the native call holds the
        # interpreter lock throughout and each sink serialises its own writes.
        rv = self.filter(record)
        if isinstance(rv, logging.LogRecord):
            record = rv
        if rv:
            self.emit(record)
        return rv  # type: ignore[return-value]  # the record or False, as the base class returns

    def emit(self, record: logging.LogRecord) -> None:
        try:
            if self.formatter is not None:
                message = self.formatter.format(record)
            else:
                message = record.getMessage()
                if record.exc_info and not record.exc_text:
                    record.exc_text = _traceback_formatter.formatException(record.exc_info)
                if record.exc_text:
                    message = f"{message}\n{record.exc_text}"
                if record.stack_info:
                    message = f"{message}\n{_traceback_formatter.formatStack(record.stack_info)}"
            if "\0" in message:
                # The native call takes zero-terminated text: the rest would be cut off unseen.
                message = message.replace("\0", "\\0")
            level = library_level(record.levelno)
            try:
                _log_filtered(level, record.pathname, message)
            except TypeError:
                # A lone surrogate does not encode as UTF-8: write the text with it escaped.
                path = record.pathname
                if isinstance(path, str):
                    path = _escaped(path)
                if (path, _escaped(message)) == (record.pathname, message):
                    raise
                _log_filtered(level, path, _escaped(message))
        except RecursionError:
            raise
        except Exception:
            self.handleError(record)


class _Installed:
    """What `install` changed on a logger, so that `uninstall` can undo it."""

    def __init__(self, handler: FoundationHandler, level: int, ceiling: int | None) -> None:
        self.handler = handler
        self.level = level  # the logger's own level before install
        self.ceiling = ceiling  # its effective level then, when its level follows the filters


_installed: dict[logging.Logger, _Installed] = {}


def _follow_filters() -> None:
    """Sets every logger that follows the library's filters to the lowest level they let
    through, never above the level the logger had before (its other handlers keep seeing what
    they saw). Called by `foundation` after every filter change."""
    threshold = _PYTHON_THRESHOLDS[foundation._lowest_enabled_level().value]
    for logger, installed in list(_installed.items()):
        if installed.ceiling is not None:
            logger.setLevel(min(installed.ceiling, threshold))


def install(
    logger: logging.Logger | str | None = None,
    *,
    level: int | Literal["filters"] | None = "filters",
) -> FoundationHandler:
    """Adds a `FoundationHandler` to `logger` and returns it.

    `logger`: a logger, a logger name, or None for the root logger. Installing on a logger that
    already has one returns that one instead of adding a second.

    `level`: the logger's level while installed. "filters" (the default) keeps it at the lowest
    level that any of `foundation`'s filters (global, file or package) lets through, updated
    whenever a filter changes, so that the filters alone decide what is written and records no
    filter would let through cost no more than any other dropped record; it never goes above
    the logger's effective level at the time of the call, so the logger's other handlers keep
    seeing what they saw. An int sets that level; None leaves the logger's level as it is.
    `uninstall` puts the level back.
    """
    if not isinstance(logger, logging.Logger):
        logger = logging.getLogger(logger)
    handler = next((h for h in logger.handlers if isinstance(h, FoundationHandler)), None)
    if handler is not None:
        return handler
    handler = FoundationHandler()
    follows = level == "filters"
    _installed[logger] = _Installed(
        handler, logger.level, logger.getEffectiveLevel() if follows else None
    )
    logger.addHandler(handler)
    if follows:
        foundation._set_filter_listener(_follow_filters)
        _follow_filters()
    elif level is not None:
        logger.setLevel(level)
    return handler


def uninstall(logger: logging.Logger | str | None = None) -> None:
    """Undoes `install` on `logger` (a logger, a logger name, or None for the root logger):
    removes its `FoundationHandler` and gives the logger back the level it had before. Does
    nothing for a logger `install` did not set up."""
    if not isinstance(logger, logging.Logger):
        logger = logging.getLogger(logger)
    installed = _installed.pop(logger, None)
    if installed is None:
        return
    logger.removeHandler(installed.handler)
    logger.setLevel(installed.level)
    if not any(other.ceiling is not None for other in _installed.values()):
        foundation._set_filter_listener(None)


# Python level of each library level value (trace is the usual custom TRACE, 5); values outside
# 0..6 are written as info, as the library itself does.
_PYTHON_LEVELS = {
    0: 5,
    1: logging.DEBUG,
    2: logging.INFO,
    3: logging.WARNING,
    4: logging.ERROR,
    5: logging.CRITICAL,
    6: logging.CRITICAL,
}
_opticline_logger = logging.getLogger("opticline")


def _from_opticline(level: int, source_file: str, message: str) -> None:
    levelno = _PYTHON_LEVELS.get(level, logging.INFO)
    logger = _opticline_logger
    if logger.isEnabledFor(levelno):
        # No arguments: the message is final text, so a '%' in it is not a format directive.
        logger.handle(logger.makeRecord(logger.name, levelno, source_file, 0, message, (), None))


def route_opticline() -> None:
    """Sends `opticline`'s log lines to the Python logger "opticline", with their level (trace
    as 5, then DEBUG ... CRITICAL) and their native source file as the record's `pathname`.
    Routing again keeps the one route. While routed, `opticline` hands over every line and the
    logger's level and handlers decide which are kept.

    A KeyboardInterrupt or SystemExit raised while a record is handled is raised in the program
    as Ctrl-C's KeyboardInterrupt would be: at the next interruption check of the native work
    under way (a calibration's sampling ends within a few milliseconds), or when the call
    returns to Python; the route stays. Any other exception that escapes the logger (its
    handlers report their own through `handleError`) is reported once as unraisable, and the
    route removed."""
    import opticline

    opticline._set_log_handler(_from_opticline)


def unroute_opticline() -> None:
    """Takes `opticline`'s log lines back: it is silent again, as by default."""
    import opticline

    opticline._set_log_handler(None)


def on_calibration_status(callback: Callable[[str, str], object] | None) -> None:
    """Hands every status message of `IRSensorCalibration.calibrateSensors` to
    `callback(activity, text)`: the activity ("calibrate_sensors") and the message, a compact
    JSON text such as '{"type":"IR","state":"retrying"}'. None discards them again, as by default.
    A callback that raises an Exception is reported once (as an unraisable exception) and
    removed; the calibration goes on. A KeyboardInterrupt or SystemExit raised in it ends the
    calibration with that exception, the callback kept."""
    import opticline

    opticline._set_status_handler(callback)
