"""The logger's life in one process: the log directory and file, initialise and shut down in
every order, flushing, rotation and a log directory that cannot be created. Every scenario
runs in a fresh interpreter in its own working directory."""

import re

CORE_ERROR = "logging::init() must be called before using logging::core()"
LINE = re.compile(
    r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \| ( *\d+\.\d{3})s \| (.{8}) \| (.{30,}?) \| (.*)$"
)


def log_file(cwd):
    return cwd / ".kestrel" / "logs" / "libtern.log"


def messages(path):
    """The message column of every line in the file, checking that each line is whole."""
    result = []
    for line in path.read_text().splitlines():
        match = LINE.match(line)
        assert match, f"malformed line: {line!r}"
        result.append(match.group(5))
    return result


def test_creates_directory_and_appends_across_runs(run_python, tmp_path):
    code = """
        import foundation
        foundation.initialize_logging()
        foundation.info("run")
    """
    run_python(code)
    path = log_file(tmp_path)
    first = path.read_text()
    run_python(code)
    text = path.read_text()
    assert text.startswith(first)

    announce = f"Logging to directory: {tmp_path / '.kestrel' / 'logs'}"
    assert messages(path) == [announce, "run", announce, "run"]
    line = LINE.match(text.splitlines()[0])
    # Written straight to the logger: no source file, and the time base was set just before.
    assert line.group(3) == "info    "
    assert line.group(4) == " " * 30
    assert float(line.group(2)) < 0.5


def test_second_initialisation_writes_nothing(run_python, tmp_path):
    run_python("""
        import foundation, time
        foundation.initialize_logging()
        time.sleep(0.4)
        foundation.initialize_logging()
        foundation.info("after")
    """)
    path = log_file(tmp_path)
    assert messages(path)[1:] == ["after"]
    # The elapsed column still counts from the first call.
    assert float(LINE.match(path.read_text().splitlines()[1]).group(2)) >= 0.4


def test_shutdown_is_final_for_the_filtered_path(run_python, tmp_path):
    proc = run_python(f"""
        import foundation
        from foundation import Level
        foundation.initialize_logging()
        foundation.info("direct 1")
        foundation._log_filtered(Level.info, "/app/a.py", "filtered 1")
        foundation.shutdown_logging()
        for call in (foundation.debug, foundation.info, foundation.warn, foundation.error):
            try:
                call("lost")
            except RuntimeError as e:
                assert str(e) == {CORE_ERROR!r}, e
            else:
                raise AssertionError("no error")
        foundation._log_filtered(Level.error, "/app/a.py", "filtered 2")
        foundation.initialize_logging()
        foundation.info("direct 2")
        foundation._log_filtered(Level.error, "/app/a.py", "filtered 3")
        foundation.shutdown_logging()
        foundation.shutdown_logging()
    """)
    announce = f"Logging to directory: {tmp_path / '.kestrel' / 'logs'}"
    assert messages(log_file(tmp_path)) == [
        announce,
        "direct 1",
        "filtered 1",
        announce,
        "direct 2",
    ]
    assert "filtered 3" not in proc.stdout


def test_shutdown_before_initialisation(run_python, tmp_path):
    run_python("""
        import foundation
        from foundation import Level
        foundation.shutdown_logging()
        foundation.initialize_logging()
        foundation.warn("direct")
        foundation._log_filtered(Level.error, "/app/a.py", "filtered")
    """)
    assert messages(log_file(tmp_path))[1:] == ["direct"]


def test_nothing_happens_before_initialisation(run_python, tmp_path):
    run_python(f"""
        import foundation
        from foundation import Level
        foundation.set_global_level(Level.trace)
        foundation._log_filtered(Level.critical, "/app/a.py", "filtered")
        try:
            foundation.info("direct")
        except RuntimeError as e:
            assert str(e) == {CORE_ERROR!r}, e
        else:
            raise AssertionError("no error")
    """)
    assert not (tmp_path / ".kestrel").exists()


def test_failed_initialisation_leaves_logging_off_and_is_retried(run_python, tmp_path):
    (tmp_path / ".kestrel").write_text("not a directory")
    proc = run_python(f"""
        import os
        import foundation
        from foundation import Level
        for attempt in range(2):
            try:
                foundation.initialize_logging()
            except RuntimeError as e:
                print("init error:", e)
            else:
                raise AssertionError("no error")
            try:
                foundation.info("direct")
            except RuntimeError as e:
                assert str(e) == {CORE_ERROR!r}, e
            else:
                raise AssertionError("logger exists")
            # Silent, rather than written by some other logger in another format.
            foundation._log_filtered(Level.warn, "/app/a.py", "not written")
        os.remove(".kestrel")
        foundation.initialize_logging()
        foundation._log_filtered(Level.warn, "/app/a.py", "written")
    """)
    errors = [line for line in proc.stdout.splitlines() if line.startswith("init error:")]
    assert len(errors) == 2
    assert all("create_directories" in e and ".kestrel/logs" in e for e in errors)
    assert "not written" not in proc.stdout
    assert messages(log_file(tmp_path))[1:] == ["written"]


def test_message_that_does_not_encode_is_refused_whatever_the_filter(run_python, tmp_path):
    out = run_python("""
        import foundation
        from foundation import Level
        foundation.initialize_logging()
        for level in (Level.debug, Level.warn):  # dropped, written
            try:
                foundation._log_filtered(level, "/app/a.py", "name \\udcff")
            except TypeError:
                print("refused")
    """).stdout
    assert out.splitlines()[-2:] == ["refused", "refused"]


def test_warnings_are_on_disk_when_the_call_returns(run_python, tmp_path):
    run_python("""
        import foundation, pathlib
        from foundation import Level
        foundation.initialize_logging()
        path = pathlib.Path(".kestrel/logs/libtern.log")
        foundation.info("pending")
        foundation.warn("warned")
        text = path.read_text()
        assert "pending" in text and "warned" in text, text
        foundation.debug("pending again")
        foundation._log_filtered(Level.error, "/app/a.py", "failed")
        assert "failed" in path.read_text()
        foundation._log_filtered(Level.critical, "/app/a.py", "critical")
        assert "critical" in path.read_text()
    """)


def test_periodic_flush_writes_info_lines_within_seconds(run_python, tmp_path):
    run_python("""
        import foundation, pathlib, time
        foundation.initialize_logging()
        foundation.info("later")
        path = pathlib.Path(".kestrel/logs/libtern.log")
        deadline = time.monotonic() + 8
        while "later" not in path.read_text():
            assert time.monotonic() < deadline, "not flushed"
            time.sleep(0.1)
    """)


def test_rotation_keeps_three_files_of_at_most_5_mib(run_python, tmp_path):
    # About 25 MiB of lines: enough to rotate past the oldest file more than once.
    run_python("""
        import os
        import foundation
        from foundation import Level
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        foundation.initialize_logging()
        padding = "x" * 4000
        for seq in range(6500):
            foundation._log_filtered(Level.info, "/app/a.py", f"seq={seq:06d} {padding}")
        foundation.shutdown_logging()
    """)
    logs = tmp_path / ".kestrel" / "logs"
    assert sorted(p.name for p in logs.iterdir()) == [
        "libtern.1.log",
        "libtern.2.log",
        "libtern.3.log",
        "libtern.log",
    ]
    sequence = []
    for name in ["libtern.3.log", "libtern.2.log", "libtern.1.log", "libtern.log"]:
        assert (logs / name).stat().st_size <= 5 * 1024 * 1024
        sequence += [int(m[4:10]) for m in messages(logs / name)]
    # Oldest to newest, the retained lines are the last ones written, none lost in between.
    assert sequence == list(range(6500 - len(sequence), 6500))
    assert len(sequence) > 3 * 1200


def test_rotation_that_cannot_rename_keeps_writing_to_the_current_file(run_python, tmp_path):
    # Non-empty directories where the rotated files would go: no rename can replace them, not
    # even for root, as a directory that is not writable would for anyone else.
    logs = tmp_path / ".kestrel" / "logs"
    for name in ["libtern.1.log", "libtern.2.log", "libtern.3.log"]:
        (logs / name).mkdir(parents=True)
        (logs / name / "keep").write_text("")
    proc = run_python("""
        import os
        import foundation
        from foundation import Level
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        foundation.initialize_logging()
        padding = "x" * 4000
        for seq in range(2700):  # about 10.5 MiB: two rotations due
            foundation._log_filtered(Level.info, "/app/a.py", f"seq={seq:06d} {padding}")
        foundation.shutdown_logging()
    """)
    # Nothing truncated or lost: every line is in the current file, in order.
    written = messages(log_file(tmp_path))
    assert [int(m[4:10]) for m in written[1:]] == list(range(2700))
    assert log_file(tmp_path).stat().st_size > 2 * 5 * 1024 * 1024
    # Reported once, naming the file and what failed.
    reports = [line for line in proc.stderr.splitlines() if "cannot rotate" in line]
    assert len(reports) == 1, proc.stderr
    assert reports[0].startswith(f"libtern logging: cannot rotate {log_file(tmp_path)}: ")
    assert reports[0].endswith("; writing on to it")


def test_console_colours_only_on_a_terminal(run_python, tmp_path):
    # Standard output of this scenario is a pipe: the console gets the file's lines, plain.
    piped = run_python("""
        import foundation
        foundation.initialize_logging()
        foundation.warn("plain")
    """)
    assert "\x1b[" not in piped.stdout

    # Each sink formats on its own and reads the clock itself, so elapsed times may differ.
    def without_elapsed(text):
        return [LINE.sub(r"\1 \3 \4 \5", line) for line in text.splitlines()]

    assert without_elapsed(piped.stdout) == without_elapsed(log_file(tmp_path).read_text())
    assert len(piped.stdout.splitlines()) == 2

    # Under a pseudo-terminal only the level field is wrapped in colour codes.
    terminal_dir = tmp_path / "terminal"
    terminal_dir.mkdir()
    proc = run_python(
        """
        import os, pty, sys
        pid, fd = pty.fork()
        if pid == 0:
            import foundation
            foundation.initialize_logging()
            foundation.warn("coloured")
            os._exit(0)
        output = b""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        os.waitpid(pid, 0)
        sys.stdout.write(output.decode())
    """,
        cwd=terminal_dir,
    )
    line = next(line for line in proc.stdout.splitlines() if "coloured" in line)
    assert re.search(r" \| (\x1b\[[0-9;]+m)+warning \x1b\[m \| {32}\| coloured$", line), repr(line)
