"""The elapsed-time and source-file columns as they appear in the log file."""

import re

import pytest

LINE = re.compile(
    r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \| ( *\d+\.\d{3})s \| (.{8}) \| (.{30,}?) \| (.*)$"
)


def fields(log_dir):
    """(elapsed text, source field, message) of every line after the "Logging to directory" line."""
    result = []
    for line in (log_dir / ".kestrel" / "logs" / "libtern.log").read_text().splitlines()[1:]:
        match = LINE.match(line)
        assert match, f"malformed line: {line!r}"
        result.append((match.group(2), match.group(4), match.group(5)))
    return result


# (path given to _log_filtered, with {root} for the working directory; expected source field)
SOURCES = {
    "native_module_below_root": ("{root}/modules/libtern-hal/src/Analog.cpp", "h.Analog.cpp"),
    "native_module_elsewhere": (
        "/build/x/modules/libtern-sensor-ir/src/IRSensor.cpp",
        "s.IRSensor.cpp",
    ),
    "python_package": (
        "/usr/lib/python3/site-packages/libtern/step/motion/drive.py",
        "s.m.drive.py",
    ),
    "package_rule_before_module_rule": ("/x/libtern-hal/libtern/step/a.py", "s.a.py"),
    "relative_to_root": ("{root}/scripts/tools/run.py", "s.t.run.py"),
    "the_root_itself": ("{root}", "."),
    "windows_path": ("C:\\work\\tools\\run.py", "C.w.t.run.py"),
    "bare_name": ("run.py", "run.py"),
    "dots_and_empty_components": ("/opt/./a/../b//x.py", "o.a...b.x.py"),
    "no_path": (None, ""),
    "empty_path": ("", ""),
}


@pytest.mark.parametrize("path, expected", SOURCES.values(), ids=SOURCES.keys())
def test_source_field(run_python, tmp_path, path, expected):
    if path is not None:
        path = path.format(root=tmp_path)
    run_python(f"""
        import foundation
        foundation.initialize_logging()
        foundation._log_filtered(foundation.Level.info, {path!r}, "m")
    """)
    [(_, source, message)] = fields(tmp_path)
    assert message == "m"
    assert source == expected.ljust(30)


def test_long_source_names_are_not_cut(run_python, tmp_path):
    name = "a_source_file_with_a_name_well_over_thirty.py"
    run_python(f"""
        import foundation
        foundation.initialize_logging()
        foundation._log_filtered(foundation.Level.info, "{name}", "m")
    """)
    line = (tmp_path / ".kestrel" / "logs" / "libtern.log").read_text().splitlines()[1]
    assert line.endswith(f" | {name} | m")


@pytest.mark.parametrize(
    "marker, is_dir", [(".git", True), ("kestrel.project.yml", False), (".kestrel", True)]
)
def test_project_root_found_through_marker(run_python, tmp_path, marker, is_dir):
    # Logging starts in one directory; the project lies elsewhere and the working directory
    # moves into it before the first absolute path is displayed.
    (tmp_path / "start").mkdir()
    project = tmp_path / "project"
    (project / "src" / "deep").mkdir(parents=True)
    if is_dir:
        (project / marker).mkdir()
    else:
        (project / marker).write_text("")
    run_python(
        f"""
        import os
        import foundation
        foundation.initialize_logging()
        os.chdir({str(project / "src" / "deep")!r})
        foundation._log_filtered(foundation.Level.info, {str(project / "tools" / "calib.py")!r}, "first")
        # The root is found once: moving away does not change how paths show.
        os.chdir({str(tmp_path)!r})
        foundation._log_filtered(foundation.Level.info, {str(project / "tools" / "calib.py")!r}, "second")
    """,
        cwd=tmp_path / "start",
    )
    # The log file stays where logging started.
    assert [(source.rstrip(), message) for _, source, message in fields(tmp_path / "start")] == [
        ("t.calib.py", "first"),
        ("t.calib.py", "second"),
    ]
    assert not (tmp_path / "project" / "src" / "deep" / ".kestrel").exists()


def test_elapsed_time_counts_from_the_timer_start(run_python, tmp_path):
    run_python("""
        import time
        import foundation
        foundation.initialize_logging()
        time.sleep(0.5)
        foundation.info("before restart")
        foundation.initialize_timer()
        foundation.info("after restart")
    """)
    lines = (tmp_path / ".kestrel" / "logs" / "libtern.log").read_text().splitlines()
    elapsed = [LINE.match(line).group(2) for line in lines]
    assert all(len(text) == 9 and re.fullmatch(r" *\d+\.\d{3}", text) for text in elapsed)
    first, before, after = (float(text) for text in elapsed)
    assert first < 0.5 <= before
    assert after < before
