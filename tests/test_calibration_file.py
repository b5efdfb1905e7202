"""The calibration file where the file system is not a plain writable directory: a file mounted
on its own, a directory the program may not write, symbolic links to nothing, another program's
lock. Every scenario runs a successful calibration in a fresh interpreter in its own directory:
a simulated robot crosses a line while the routine samples, with the deterministic clock so
that the second of sampling takes a fraction of a second."""

import fcntl
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest
import yaml
from conftest import _subprocess_env

CAL_FILE = "kestrl.calibration.yml"

# Both simulated floor sensors read 0 over the mark and 1023 elsewhere.
CALIBRATE = """
import opticline, ternsim
ternsim.set_clock("deterministic")
world = ternsim.World(100, 100)
world.add_mark((50, 0), (50, 100), width=3)
robot = ternsim.Robot(wheel_radius=0.03, track_width=0.15, start=(38, 50, 0))
floor = [ternsim.FloorSensor(0, x=7, y=1), ternsim.FloorSensor(1, x=7, y=-1)]
sim = ternsim.Simulation(world, robot, floor).attach()
sensors = [opticline.IRSensor(0), opticline.IRSensor(1)]
sim.drive(5.0, 5.0)
"""

STORED = "root:\n  ir-calibration:\n    lab_port0:\n      white_tresh: 1\n      black_tresh: 2\n"
CALIBRATED = {
    "root": {
        "ir-calibration": {
            "lab_port0": {"white_tresh": 1, "black_tresh": 2},
            "default_port0": {"white_tresh": 0, "black_tresh": 1023},
            "default_port1": {"white_tresh": 0, "black_tresh": 1023},
        }
    }
}


def calibrate_in(directory, *, prefix=(), extra="", timeout=120):
    """Runs a successful calibration (then `extra`) in `directory`, the command prefixed by
    `prefix` (a privilege change, a mount namespace). Returns the CompletedProcess."""
    code = (
        CALIBRATE
        + textwrap.dedent(
            """
        try:
            print(opticline.IRSensorCalibration.calibrateSensors(sensors, durationSeconds=1.0))
        except Exception as e:
            print(type(e).__name__, e)
        """
        )
        + textwrap.dedent(extra)
    )
    return subprocess.run(
        [*prefix, sys.executable, "-c", code],
        cwd=directory,
        env=_subprocess_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def test_a_store_leaves_no_lock_file(tmp_path):
    proc = calibrate_in(tmp_path)
    assert proc.stdout.split("\n")[0] == "True", proc.stderr
    assert sorted(os.listdir(tmp_path)) == [CAL_FILE]


def test_another_programs_lock_is_waited_for_interruptibly(tmp_path):
    # Ctrl-C (a SIGALRM standing in) during the wait for the lock: the calibration has
    # clustered already, so the sensors hold the new thresholds, and nothing is stored.
    (tmp_path / CAL_FILE).write_text(STORED)
    directory = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(directory, fcntl.LOCK_EX)  # another writer, for as long as it likes
        proc = subprocess.run(
            [
                sys.executable,
                "-c",
                CALIBRATE
                + textwrap.dedent(
                    """
                    import signal, time
                    signal.signal(signal.SIGALRM, signal.default_int_handler)
                    started = time.monotonic()
                    signal.setitimer(signal.ITIMER_REAL, 0.3)
                    try:
                        opticline.IRSensorCalibration.calibrateSensors(sensors, 1.0)
                    except KeyboardInterrupt:
                        print(time.monotonic() - started)
                    print([(s.whiteThreshold, s.blackThreshold) for s in sensors])
                    """
                ),
            ],
            cwd=tmp_path,
            env=_subprocess_env(),
            capture_output=True,
            text=True,
            timeout=60,
        )
    finally:
        os.close(directory)
    out = proc.stdout.split("\n")
    assert 0.25 < float(out[0]) < 5, proc.stderr
    assert out[1] == "[(0.0, 1023.0), (0.0, 1023.0)]"
    assert (tmp_path / CAL_FILE).read_text() == STORED


def test_use_pre_does_not_wait_for_another_programs_lock(run_python, tmp_path):
    # The re-store of a stored set changes nothing, which is decided before the lock is taken.
    (tmp_path / CAL_FILE).write_text(STORED)
    directory = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(directory, fcntl.LOCK_EX)
        out = run_python(
            """
            import time, opticline
            s = opticline.IRSensor(0)
            t = time.monotonic()
            print(opticline.IRSensorCalibration.calibrateSensors([s], usePre=True, set_name="lab"))
            print(time.monotonic() - t < 1.0, s.whiteThreshold, s.blackThreshold)
            """
        ).stdout.split("\n")
    finally:
        os.close(directory)
    assert out[:2] == ["True", "True 1.0 2.0"]
    assert (tmp_path / CAL_FILE).read_text() == STORED


def test_a_link_to_nothing_is_a_missing_file(run_python, tmp_path):
    # A link to a shared file that does not exist yet: usePre finds no stored set, as for a
    # missing file; a calibration creates the file the link names, and the link stays.
    (tmp_path / "shared").mkdir()
    (tmp_path / CAL_FILE).symlink_to("shared/robot.yml")
    out = run_python(
        """
        import opticline
        print(opticline.IRSensorCalibration.calibrateSensors([opticline.IRSensor(0)], usePre=True))
        """
    ).stdout.split("\n")
    assert out[0] == "False"
    proc = calibrate_in(tmp_path)
    assert proc.stdout.split("\n")[0] == "True", proc.stderr
    assert (tmp_path / CAL_FILE).is_symlink()
    assert os.readlink(tmp_path / CAL_FILE) == "shared/robot.yml"
    assert os.listdir(tmp_path / "shared") == ["robot.yml"]
    fresh = {"white_tresh": 0, "black_tresh": 1023}
    assert yaml.safe_load((tmp_path / "shared" / "robot.yml").read_text()) == {
        "root": {"ir-calibration": {"default_port0": fresh, "default_port1": fresh}}
    }


def _can_bind_mount():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "true"], capture_output=True
    )
    return probe.returncode == 0


@pytest.mark.skipif(
    not _can_bind_mount(),
    reason="needs root and unshare(1) for a bind mount in a private mount namespace",
)
def test_a_file_mounted_on_its_own_is_written_in_place(tmp_path):
    # A container's single-file bind mount: the rename onto the mount point fails with EBUSY,
    # so the file is written in place.
    (tmp_path / "host.yml").write_text(STORED)
    (tmp_path / CAL_FILE).write_text("")
    mounted = f'mount --bind host.yml {CAL_FILE} && exec "$@"'
    proc = calibrate_in(
        tmp_path,
        prefix=["unshare", "-m", "--propagation", "private", "sh", "-c", mounted, "sh"],
        extra="print(sorted(__import__('os').listdir('.')))",
    )
    out = proc.stdout.split("\n")
    assert out[:2] == ["True", f"['host.yml', '{CAL_FILE}']"], proc.stderr
    assert yaml.safe_load((tmp_path / "host.yml").read_text()) == CALIBRATED
    assert (tmp_path / CAL_FILE).read_text() == ""  # the mount was the child's only


def _unprivileged_prefix():
    """A command prefix that runs the interpreter without the right to write a directory of
    nobody's: as the user nobody where nobody can run this interpreter, else as root without
    any capability (the interpreter may sit below a directory only root may enter, such as
    /root/.pyenv). None when neither can be arranged."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return None
    as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    no_capabilities = ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all"]
    for prefix in (as_nobody, no_capabilities):
        probe = subprocess.run(
            [*prefix, sys.executable, "-c", "import opticline"],
            env=_subprocess_env(),
            capture_output=True,
            cwd="/",
        )
        if probe.returncode == 0:
            return prefix
    return None


@pytest.fixture
def read_only_directory():
    """A directory of nobody's that only its owner could write (mode 0555), holding a calibration
    file that everyone may write; outside pytest's own temporary directory, which is private."""
    directory = pathlib.Path(tempfile.mkdtemp(prefix="libtern-readonly-"))
    (directory / CAL_FILE).write_text(STORED)
    os.chmod(directory / CAL_FILE, 0o666)
    os.chown(directory / CAL_FILE, 65534, 65534)
    os.chown(directory, 65534, 65534)
    os.chmod(directory, 0o555)
    yield directory
    os.chmod(directory, 0o755)
    shutil.rmtree(directory)


@pytest.fixture
def unprivileged(read_only_directory):
    """The command prefix of `_unprivileged_prefix`, with `read_only_directory` closed to the
    unprivileged program; skips the test where no prefix can be arranged."""
    prefix = _unprivileged_prefix()
    if prefix is None:
        pytest.skip("needs root and setpriv(1) to run the calibration unprivileged")
    if prefix[1].startswith("--reuid"):
        # As nobody, the owner's bits would apply: take them away as well.
        os.chown(read_only_directory, 0, 0)
        os.chmod(read_only_directory, 0o755)
    return prefix


def test_a_read_only_directory_with_a_writable_file_is_written_in_place(
    read_only_directory, unprivileged
):
    proc = calibrate_in(
        read_only_directory,
        prefix=unprivileged,
        extra="""
        import os
        print(os.access(".", os.W_OK), sorted(os.listdir(".")))
        """,
    )
    out = proc.stdout.split("\n")
    assert out[:2] == ["True", f"False ['{CAL_FILE}']"], proc.stderr
    assert yaml.safe_load((read_only_directory / CAL_FILE).read_text()) == CALIBRATED
    assert oct((read_only_directory / CAL_FILE).stat().st_mode & 0o777) == "0o666"


def test_a_failed_write_in_place_puts_the_old_content_back(read_only_directory, unprivileged):
    # A file size limit between the old and the new size makes the write fail half-way, as a
    # full disk would.
    limit = len(STORED) + 20
    # (The interpreter ignores SIGXFSZ, so the write fails with EFBIG instead of ending it.)
    proc = calibrate_in(read_only_directory, prefix=[*unprivileged, "prlimit", f"--fsize={limit}"])
    out = proc.stdout.split("\n")
    assert out[0] == (
        "RuntimeError Cannot write calibration file ./kestrl.calibration.yml: File too large"
    ), proc.stderr
    assert (read_only_directory / CAL_FILE).read_text() == STORED
    assert sorted(os.listdir(read_only_directory)) == [CAL_FILE]
