"""Which filtered log calls are written: global level, file filters, package filters and their
precedence; plus the direct functions, which no filter touches. Each case runs in a fresh
interpreter and reads the log file back."""

import re

import pytest

LINE = re.compile(
    r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \| ( *\d+\.\d{3})s \| (.{8}) \| (.{30,}?) \| (.*)$"
)


def written(tmp_path):
    """(level name, message) of every line after the "Logging to directory" line."""
    lines = (tmp_path / ".kestrel" / "logs" / "libtern.log").read_text().splitlines()
    result = []
    for line in lines[1:]:
        match = LINE.match(line)
        assert match, f"malformed line: {line!r}"
        result.append((match.group(3).rstrip(), match.group(5)))
    return result


# (setup, level of the call, path of the call, expected level name or None when dropped)
CASES = {
    # Global level only.
    "default_info_written": ("", "info", "/app/a.py", "info"),
    "default_debug_dropped": ("", "debug", "/app/a.py", None),
    "global_error_drops_warn": ("set_global_level(Level.error)", "warn", "/app/a.py", None),
    "global_trace_passes_trace": ("set_global_level(Level.trace)", "trace", "/app/a.py", "trace"),
    # File filters: by base name in any directory, over the global level either way.
    "file_looser_than_global": (
        "set_global_level(Level.error); set_file_level('a.py', Level.trace)",
        "trace",
        "/x/y/a.py",
        "trace",
    ),
    "file_stricter_than_global": ("set_file_level('a.py', Level.error)", "warn", "/app/a.py", None),
    "file_filter_spares_other_files": (
        "set_global_level(Level.error); set_file_level('a.py', Level.trace)",
        "warn",
        "/app/b.py",
        None,
    ),
    "file_base_name_after_backslash": (
        "set_global_level(Level.error); set_file_level('a.py', Level.trace)",
        "debug",
        "C:\\app\\a.py",
        "debug",
    ),
    "file_bare_name": ("set_file_level('a.py', Level.trace)", "trace", "a.py", "trace"),
    "file_key_with_slash_never_matches": (
        "set_file_level('app/a.py', Level.trace)",
        "debug",
        "/app/a.py",
        None,
    ),
    "file_key_with_backslash_never_matches": (
        "set_file_level('app\\\\a.py', Level.trace)",
        "debug",
        "C:\\app\\a.py",
        None,
    ),
    "file_key_is_case_sensitive": (
        "set_file_level('A.py', Level.trace)",
        "debug",
        "/app/a.py",
        None,
    ),
    "file_level_overwritten": (
        "set_file_level('a.py', Level.error); set_file_level('a.py', Level.debug)",
        "debug",
        "/app/a.py",
        "debug",
    ),
    "file_level_cleared": (
        "set_file_level('a.py', Level.error); clear_file_level('a.py')",
        "info",
        "/app/a.py",
        "info",
    ),
    # File filters win over package filters, stricter or looser.
    "file_error_beats_package_trace": (
        "set_package_level('libtern/step', Level.trace); set_file_level('drive.py', Level.error)",
        "warn",
        "/site/libtern/step/drive.py",
        None,
    ),
    "file_trace_beats_package_error": (
        "set_package_level('libtern/step', Level.error); set_file_level('drive.py', Level.trace)",
        "trace",
        "/site/libtern/step/drive.py",
        "trace",
    ),
    # Package filters: substring anywhere in the full path; the earliest added fragment wins.
    "package_beats_global": (
        "set_global_level(Level.error); set_package_level('libtern/step', Level.debug)",
        "debug",
        "/site/libtern/step/motion/drive.py",
        "debug",
    ),
    "package_not_in_path": (
        "set_package_level('libtern/step', Level.trace)",
        "debug",
        "/site/other/a.py",
        None,
    ),
    "package_earliest_wins": (
        "set_package_level('libtern', Level.error); set_package_level('libtern/step', Level.trace)",
        "warn",
        "/site/libtern/step/a.py",
        None,
    ),
    "package_reset_keeps_its_place": (
        "set_package_level('libtern', Level.error); set_package_level('step', Level.error);"
        " set_package_level('step', Level.trace)",
        "warn",
        "/site/libtern/step/a.py",
        None,
    ),
    "package_reset_changes_level": (
        "set_package_level('libtern', Level.error); set_package_level('step', Level.error);"
        " set_package_level('libtern', Level.trace)",
        "trace",
        "/site/libtern/step/a.py",
        "trace",
    ),
    "package_cleared_next_decides": (
        "set_package_level('libtern', Level.error); set_package_level('step', Level.trace);"
        " clear_package_level('libtern')",
        "trace",
        "/site/libtern/step/a.py",
        "trace",
    ),
    "empty_fragment_matches_every_path": (
        "set_package_level('', Level.trace)",
        "trace",
        "/any/where.py",
        "trace",
    ),
    "empty_fragment_matches_no_path": (
        "set_package_level('', Level.trace)",
        "trace",
        None,
        "trace",
    ),
    # clear_filters drops file and package filters and restores info.
    "clear_filters_resets_everything": (
        "set_global_level(Level.error); set_file_level('a.py', Level.error);"
        " set_package_level('', Level.error); clear_filters()",
        "info",
        "/app/a.py",
        "info",
    ),
    "clear_filters_restores_info": (
        "set_global_level(Level.trace); clear_filters()",
        "debug",
        "/app/a.py",
        None,
    ),
    # Level off and values beyond it compare by number.
    "off_threshold_drops_critical": ("set_global_level(Level.off)", "critical", "/app/a.py", None),
    "off_statement_passes_off": ("set_global_level(Level.off)", "off", "/app/a.py", "off"),
    "level_7_passes_off_written_as_info": (
        "set_global_level(Level.off)",
        "Level(7)",
        "/app/a.py",
        "info",
    ),
    "warn_written_as_warning": ("", "warn", "/app/a.py", "warning"),
}


@pytest.mark.parametrize("setup, level, path, expected", CASES.values(), ids=CASES.keys())
def test_filtered_call(run_python, tmp_path, setup, level, path, expected):
    level_expr = level if level.startswith("Level(") else f"Level.{level}"
    # Filters are set before initialisation: they live independently of the logger.
    run_python(f"""
        from foundation import *
        from foundation import _log_filtered
        {setup}
        initialize_logging()
        _log_filtered({level_expr}, {path!r}, "message {{x}}")
    """)
    assert written(tmp_path) == ([] if expected is None else [(expected, "message {x}")])


def test_direct_functions_ignore_filters(run_python, tmp_path):
    run_python("""
        from foundation import *
        from foundation import _log_filtered
        initialize_logging()
        set_global_level(Level.off)
        debug("d {}")
        info("i {0}")
        warn("w {:>9}")
        error("e }{")
        _log_filtered(Level.critical, "/app/a.py", "dropped")
    """)
    assert written(tmp_path) == [
        ("debug", "d {}"),
        ("info", "i {0}"),
        ("warning", "w {:>9}"),
        ("error", "e }{"),
    ]


def test_rejected_arguments_change_nothing(run_python, tmp_path):
    proc = run_python("""
        from foundation import *
        from foundation import _log_filtered
        initialize_logging()
        for bad in (lambda: set_global_level(4), lambda: set_file_level("a.py", 4),
                    lambda: set_package_level("", 4), lambda: info(None), lambda: error(None),
                    lambda: _log_filtered(Level.error, "/app/a.py", None)):
            try:
                bad()
            except TypeError:
                print("TypeError")
        _log_filtered(Level.info, "/app/a.py", "still info")
        _log_filtered(Level.info, None, "no path")
    """)
    assert proc.stdout.count("TypeError") == 6
    assert written(tmp_path) == [("info", "still info"), ("info", "no path")]
