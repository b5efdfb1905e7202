"""The log file when the working directory changes after the start."""

import re

LINE = re.compile(
    r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \| ( *\d+\.\d{3})s \| (.{8}) \| (.{30,}?) \| (.*)$"
)
ROTATED = ["libtern.3.log", "libtern.2.log", "libtern.1.log", "libtern.log"]  # oldest first


def file_messages(path):
    """The message column of every line in one file, checking that each line is whole."""
    text = path.read_text()
    assert text.endswith("\n"), f"{path.name} ends inside a line"
    result = []
    for line in text.splitlines():
        match = LINE.match(line)
        assert match, f"torn line in {path.name}: {line[:120]!r}"
        result.append(match.group(5))
    return result


def messages(logs):
    """The message column of every line in the retained files, oldest first."""
    return [m for name in ROTATED if (logs / name).exists() for m in file_messages(logs / name)]


def test_changing_directory_moves_neither_the_log_nor_its_rotation(run_python, tmp_path):
    robot, other = tmp_path / "robot", tmp_path / "other"
    robot.mkdir()
    other_logs = other / ".kestrel" / "logs"
    other_logs.mkdir(parents=True)
    for name in ROTATED:
        (other_logs / name).write_text(f"another program's {name}\n")
    run_python(
        """
        import os
        import foundation
        from foundation import Level
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        foundation.initialize_logging()
        os.chdir("../other")
        padding = "x" * 4000
        for seq in range(1400):  # 5.6 MiB: one rotation
            foundation._log_filtered(Level.info, "/app/a.py", f"seq={seq:06d} {padding}")
        foundation.shutdown_logging()
        """,
        cwd=robot,
    )
    for name in ROTATED:
        assert (other_logs / name).read_text() == f"another program's {name}\n"
    logs = robot / ".kestrel" / "logs"
    assert sorted(p.name for p in logs.iterdir()) == ["libtern.1.log", "libtern.log"]
    written = messages(logs)
    assert written[0] == f"Logging to directory: {logs}"
    assert [int(m[4:10]) for m in written[1:]] == list(range(1400))
