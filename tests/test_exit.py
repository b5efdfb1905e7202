"""The process ends cleanly while another thread is inside the library: a daemon thread's control
loop (sleep, read, drive) when the main program simply ends, or a long catch-up in progress.
The interpreter ends such a thread when it asks for the interpreter lock back during
finalization; the library parks it instead of letting it unwind through native frames, and
keeps the platform it may still be stepping alive until the process exits. Each run is a fresh
interpreter in its own working directory."""

import pytest

LAST_LINE = "the last line of the program"

SETUP = """
import threading, time
import foundation, ternsim

foundation.initialize_logging()
robot = ternsim.Robot(footprint_width=10, footprint_length=10, start=(50, 50, 0))
sim = ternsim.Simulation(ternsim.World(300, 100), robot, [ternsim.DistanceSensor(2)]).attach()
"""

# A control loop in a daemon thread, and a main program that logs and ends.
DAEMON_LOOP = (
    SETUP
    + """
ternsim.set_clock({clock!r})
running = threading.Event()

def control():
    turn = 1.0
    while True:
        ternsim.sleep(0.02)
        if ternsim.read_analog(2) > 600:
            turn = -turn
        sim.drive(2.0, 2.0 * turn)
        running.set()

threading.Thread(target=control, daemon=True).start()
running.wait()
foundation.info("the main program ends")
foundation.info({last!r})
{end}
"""
)


def run_and_check(run_python, tmp_path, code, status=0):
    proc = run_python(code, check=False, cwd=tmp_path)
    assert proc.returncode == status, f"status {proc.returncode}; stderr:\n{proc.stderr}"
    assert "terminate called" not in proc.stderr
    assert "Fatal Python error" not in proc.stderr
    log = (tmp_path / ".kestrel" / "logs" / "libtern.log").read_text()
    assert log.splitlines()[-1].endswith(LAST_LINE), log[-500:]


@pytest.mark.parametrize("clock", ["real", "deterministic"])
def test_a_daemon_control_loop_lets_the_program_end_with_its_log_flushed(
    run_python, tmp_path, clock
):
    # 20 runs in all: the thread is caught at a different point of its loop each time (sleeping,
    # stepping, waiting for the lock).
    for run in range(10):
        cwd = tmp_path / f"run{run}"
        cwd.mkdir()
        code = DAEMON_LOOP.format(clock=clock, last=LAST_LINE, end="")
        run_and_check(run_python, cwd, code)


def test_the_program_ends_with_its_own_status(run_python, tmp_path):
    code = DAEMON_LOOP.format(clock="real", last=LAST_LINE, end="raise SystemExit(3)")
    run_and_check(run_python, tmp_path, code, status=3)


def test_a_long_catch_up_in_a_daemon_thread_does_not_outlive_the_platform(run_python, tmp_path):
    # Days of simulated time to step: the thread is still stepping while the process exits,
    # after the point where static destructors would have freed the platform.
    for run in range(3):
        cwd = tmp_path / f"run{run}"
        cwd.mkdir()
        code = (
            SETUP
            + f"""
ternsim.set_clock("deterministic")
sim.drive(1, -1)
threading.Thread(target=lambda: ternsim.sleep(1e6), daemon=True).start()
time.sleep(0.05)
foundation.info({LAST_LINE!r})
"""
        )
        run_and_check(run_python, cwd, code)
