"""The Python face of logging: `Level`, the function signatures and docstrings, and how bad
arguments are rejected."""

import foundation
import pytest
from foundation import Level

BLOCK_DOCS = {
    "set_global_level": (
        "set_global_level(level: foundation.Level) -> None",
        "\n        Set the global runtime log level. Messages below this level are filtered.\n"
        "\n"
        "        Args:\n"
        "            level: The minimum log level to display (e.g., Level.trace, Level.debug, Level.info)\n"
        "    ",
    ),
    "set_file_level": (
        "set_file_level(filename: str, level: foundation.Level) -> None",
        "\n        Set the log level for a specific source file (by basename).\n"
        "\n"
        "        Args:\n"
        '            filename: The source file basename (e.g., "fused_odometry")\n'
        "            level: The minimum log level for this file\n"
        "    ",
    ),
    "clear_file_level": (
        "clear_file_level(filename: str) -> None",
        "\n        Remove the log level filter for a specific source file.\n"
        "\n"
        "        Args:\n"
        "            filename: The source file basename to clear\n"
        "    ",
    ),
    "clear_filters": (
        "clear_filters() -> None",
        "\n        Clear all file-specific filters and reset global level to INFO.\n    ",
    ),
    "debug": (
        "debug(message: str) -> None",
        "\n        Log a message with severity level debug\n    ",
    ),
    "info": (
        "info(message: str) -> None",
        "\n        Log a message with severity level info\n    ",
    ),
    "warn": (
        "warn(message: str) -> None",
        "\n        Log a message with severity level warn\n    ",
    ),
    "error": (
        "error(message: str) -> None",
        "\n        Log a message with severity level error\n    ",
    ),
    "set_package_level": (
        "set_package_level(package: str, level: foundation.Level) -> None",
        "\n        Set the log level for all source files whose path contains the given substring.\n"
        "\n"
        "        Package filters are checked after file-specific filters (set_file_level).\n"
        '        Use path fragments like "libtern-motion" (C++ module) or "libtern/step/motion"\n'
        "        (Python package) to match groups of files.\n"
        "\n"
        "        Args:\n"
        "            package: A substring to match against the full source file path\n"
        "            level: The minimum log level for matching files\n"
        "    ",
    ),
    "clear_package_level": (
        "clear_package_level(package: str) -> None",
        "\n        Remove the log level filter for a package substring.\n"
        "\n"
        "        Args:\n"
        "            package: The package substring to clear\n"
        "    ",
    ),
    "_log_filtered": (
        "_log_filtered(level: foundation.Level, filepath: str, message: str) -> None",
        "\n        Log a message with file-based filtering (internal use).\n"
        "\n"
        "        Checks is_enabled_for(level, filepath) before logging, supporting both\n"
        "        per-file filtering (set_file_level) and package filtering (set_package_level).\n"
        "\n"
        "        Args:\n"
        "            level: The log level\n"
        "            filepath: The full source file path (used for filtering and display)\n"
        "            message: The log message\n"
        "    ",
    ),
    "initialize_logging": (
        "initialize_logging() -> None",
        "Initialize and enable the logging system",
    ),
    "shutdown_logging": (
        "shutdown_logging() -> None",
        "Flush and tear down the logger so that no further log calls touch spdlog",
    ),
    "initialize_timer": (
        "initialize_timer() -> None",
        "Initialize the timer for elapsed time logging",
    ),
}


@pytest.mark.parametrize("name", BLOCK_DOCS)
def test_signature_and_docstring(name):
    signature, text = BLOCK_DOCS[name]
    head, _, body = getattr(foundation, name).__doc__.partition("\n\n")
    assert head == signature
    # The binding layer ends every docstring it composes with one line break of its own.
    assert body.removesuffix("\n") == text


def test_level_members_and_values():
    assert [(name, int(member)) for name, member in Level.__members__.items()] == [
        ("trace", 0),
        ("debug", 1),
        ("info", 2),
        ("warn", 3),
        ("error", 4),
        ("critical", 5),
        ("off", 6),
    ]
    assert Level(3) == Level.warn
    assert Level(value=5) == Level.critical
    assert Level(7) != Level.off and int(Level(7)) == 7


def test_level_is_strict():
    assert Level.warn != 3
    assert not hasattr(foundation, "trace") and not hasattr(foundation, "warn_level")
    with pytest.raises(TypeError):
        Level.warn < Level.error
    with pytest.raises(TypeError):
        Level.warn | Level.error
    assert hash(Level.error) == hash(Level(4))


WRONG_TYPES = {
    "global_level_int": lambda: foundation.set_global_level(3),
    "global_level_none": lambda: foundation.set_global_level(None),
    "file_level_int": lambda: foundation.set_file_level("a.py", 1),
    "file_level_none_name": lambda: foundation.set_file_level(None, Level.info),
    "clear_file_level_none": lambda: foundation.clear_file_level(None),
    "package_level_none_name": lambda: foundation.set_package_level(None, Level.info),
    "package_level_int": lambda: foundation.set_package_level("pkg/", 0),
    "clear_package_level_none": lambda: foundation.clear_package_level(None),
    "filtered_level_int": lambda: foundation._log_filtered(2, "a.py", "m"),
    "filtered_level_none": lambda: foundation._log_filtered(None, "a.py", "m"),
    "filtered_message_none": lambda: foundation._log_filtered(Level.info, "a.py", None),
    "filtered_path_int": lambda: foundation._log_filtered(Level.info, 5, "m"),
    "debug_none": lambda: foundation.debug(None),
    "info_none": lambda: foundation.info(None),
    "warn_none": lambda: foundation.warn(None),
    "error_none": lambda: foundation.error(None),
}


@pytest.mark.parametrize("call", WRONG_TYPES.values(), ids=WRONG_TYPES.keys())
def test_wrong_argument_types_raise_type_error(call):
    # Rejected before any library code runs, so this holds whether or not logging is set up.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()
