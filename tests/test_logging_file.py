"""The log file when others share it or the system refuses a file: two processes logging into
one directory, a rotation whose new file cannot be created (a tmpfs without a free inode), and a
change of the working directory after the start."""

import os
import re
import shutil
import subprocess
import textwrap

import pytest

MAX_SIZE = 5 * 1024 * 1024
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


def test_two_processes_logging_into_one_directory_write_whole_lines(run_python, tmp_path):
    # 2 x 20,000 lines of 472 bytes: about 3.6 times the maximum size, so the file is rotated
    # three times while both write, and the four retained files hold every line only if no
    # rotation was done twice (a second one would push a full file out).
    (tmp_path / "worker.py").write_text(
        textwrap.dedent("""
        import os, pathlib, sys, time
        import foundation
        from foundation import Level
        name = sys.argv[1]
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        foundation.initialize_logging()
        pathlib.Path("ready-" + name).touch()
        while not os.path.exists("go"):
            time.sleep(0.001)
        padding = "x" * 380
        for seq in range(20000):
            foundation._log_filtered(Level.info, "/app/w.py", f"{name} seq={seq:05d} {padding}")
        foundation.shutdown_logging()
    """)
    )
    run_python("""
        import os, pathlib, subprocess, sys, time
        workers = [subprocess.Popen([sys.executable, "worker.py", name]) for name in "ab"]
        deadline = time.monotonic() + 60
        while not all(os.path.exists("ready-" + name) for name in "ab"):
            assert time.monotonic() < deadline and all(w.poll() is None for w in workers)
            time.sleep(0.01)
        pathlib.Path("go").touch()
        assert [w.wait(timeout=120) for w in workers] == [0, 0]
    """)
    logs = tmp_path / ".kestrel" / "logs"
    assert sorted(p.name for p in logs.iterdir()) == sorted(ROTATED)
    written = [m for m in messages(logs) if not m.startswith("Logging to directory")]
    padding = "x" * 380
    for name in "ab":
        mine = [m for m in written if m.startswith(name + " ")]
        assert mine == [f"{name} seq={seq:05d} {padding}" for seq in range(20000)]
    assert len(written) == 40000
    for name in ROTATED[:-1]:
        # Rotated when full, give or take the lines the other process wrote before it saw the
        # rotation.
        assert MAX_SIZE - 1000 < (logs / name).stat().st_size <= MAX_SIZE + MAX_SIZE // 32


def _small_tmpfs_available(tmp_path):
    """Why a tmpfs cannot be mounted in a private mount namespace here, or None if it can."""
    if os.geteuid() != 0:
        return "mounting a tmpfs needs root"
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return "unshare or mount (util-linux) is not installed"
    probe = tmp_path / "probe"
    probe.mkdir()
    proc = subprocess.run(
        ["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=16", "probe", probe],
        capture_output=True,
        text=True,
    )
    probe.rmdir()
    if proc.returncode != 0:
        return f"no private mount namespace with a tmpfs here: {proc.stderr.strip()}"
    return None


def test_rotation_whose_new_file_cannot_be_created_loses_no_line(run_python, tmp_path):
    reason = _small_tmpfs_available(tmp_path)
    if reason is not None:
        pytest.skip(reason)
    # In a mount namespace of its own, so that the tmpfs is gone with the process: the log on a
    # tmpfs of 64 inodes, every free inode then taken by empty files. The rotation's renames need
    # no inode and go through; its new libtern.log cannot be created until a file is removed.
    (tmp_path / "child.py").write_text(
        textwrap.dedent("""
        import errno, os, shutil, subprocess
        import foundation
        from foundation import Level
        os.mkdir("small")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m,nr_inodes=64", "libtern-test",
                        "small"], check=True)
        os.chdir("small")
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        foundation.initialize_logging()
        fillers = []
        while True:
            try:
                os.close(os.open(f"filler-{len(fillers)}", os.O_CREAT | os.O_WRONLY))
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
                break
            fillers.append(f"filler-{len(fillers)}")
        padding = "x" * 4000
        seq = 0
        def log(count):
            global seq
            for _ in range(count):
                foundation._log_filtered(Level.info, "/app/a.py", f"seq={seq:06d} {padding}")
                seq += 1
        log(1400)  # 5.6 MiB: rotated after about 1270 lines
        assert not os.path.exists(".kestrel/logs/libtern.log")
        log(100)
        os.remove(fillers.pop())  # room for one file again
        log(100)
        assert os.path.exists(".kestrel/logs/libtern.log")
        foundation.shutdown_logging()
        shutil.copytree(".kestrel/logs", "../out")
    """)
    )
    proc = run_python("""
        import subprocess, sys
        sys.exit(subprocess.run(["unshare", "-m", sys.executable, "child.py"]).returncode)
    """)
    out = tmp_path / "out"
    assert sorted(p.name for p in out.iterdir()) == ["libtern.1.log", "libtern.log"]
    written = messages(out)[1:]
    assert [int(m[4:10]) for m in written] == list(range(1600))
    # The lines after the room returned are in the new file, the ones before in the rotated one.
    current = [int(m[4:10]) for m in file_messages(out / "libtern.log")]
    assert current == list(range(1500, 1600))
    reports = [line for line in proc.stderr.splitlines() if "libtern logging" in line]
    assert reports == [
        f"libtern logging: cannot create {tmp_path}/small/.kestrel/logs/libtern.log: No space "
        "left on device; writing on to the file it was rotated to and trying again with every line"
    ]
    assert "LOG ERROR" not in proc.stderr and "closed file" not in proc.stderr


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
