"""Time moves the simulated robot: sleeping and `run_for` step it through all the elapsed time;
the trajectory carries the time of each pose and keeps to its capacity; contact with walls is
visible. Each scenario runs in a fresh interpreter (the platform is process-wide)."""

import json
import signal

import pytest

# A robot whose wheels follow their commands at once and without friction, at (20, 50) heading
# +x in a 300 x 100 world: at 10 rad/s on 3 cm wheels it covers 30 cm per second.
SETUP = """
import json
import opticline, ternsim

robot = ternsim.Robot(footprint_width=10, footprint_length=10, motor_time_constant=0, start=(20, 50, 0))
sensors = [ternsim.DistanceSensor(2)]
"""


def run_json(run_python, code):
    proc = run_python(SETUP + code)
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize(
    "rhythm",
    [
        pytest.param("ternsim.sleep(1.0)", id="one-long-sleep"),
        pytest.param("for _ in range(5):\n    ternsim.sleep(0.2)", id="sleeps-longer-than-a-step"),
        pytest.param(
            "for _ in range(50):\n    ternsim.sleep(0.02)\n    ternsim.read_analog(2)",
            id="a-read-after-each-short-sleep",
        ),
        pytest.param(
            "for _ in range(10):\n    ternsim.sleep(0.1)\n    for _ in range(3): ternsim.read_analog(2)",
            id="several-reads-after-each-sleep",
        ),
        pytest.param("sim.run_for(0.35)\nsim.run_for(0.65)", id="run-for"),
    ],
)
def test_sleeping_moves_the_robot_as_far_as_the_elapsed_time_says(run_python, rhythm):
    pose, elapsed = run_json(
        run_python,
        f"""
ternsim.set_clock("deterministic")
sim = ternsim.Simulation(ternsim.World(300, 100), robot, sensors).attach()
sim.drive(10, 10)
{rhythm}
print(json.dumps([list(sim.pose), sim.time]))
""",
    )
    assert elapsed == pytest.approx(1.0, abs=1e-6)
    assert pose == pytest.approx([50.0, 50.0, 0.0], abs=1e-3)


def test_a_read_right_after_a_sleep_finds_nothing_left_to_step(run_python):
    counts = run_json(
        run_python,
        """
ternsim.set_clock("deterministic")
sim = ternsim.Simulation(ternsim.World(300, 100), robot, sensors).attach()
sim.drive(10, 10)
ternsim.sleep(0.12)                   # three steps of 0.04 s
after_sleep = [len(sim.trajectory), sim.time]
ternsim.read_analog(2)
print(json.dumps([after_sleep, [len(sim.trajectory), sim.time]]))
""",
    )
    assert counts[0] == pytest.approx([3, 0.12])
    assert counts[1] == counts[0]


def test_sleeping_on_the_real_clock_catches_the_robot_up(run_python):
    pose, elapsed, real = run_json(
        run_python,
        """
ternsim.set_clock("real")
sim = ternsim.Simulation(ternsim.World(300, 100), robot, sensors).attach()
start = ternsim.now()
sim.drive(10, 10)
ternsim.sleep(0.3)
real = ternsim.now() - start
print(json.dumps([list(sim.pose), sim.time, real]))
""",
    )
    # All the time since the attach has been stepped, none of it dropped.
    assert 0.3 <= elapsed <= real + 0.05
    assert pose[0] - 20 == pytest.approx(30 * elapsed, abs=0.5)


def test_trajectory_keeps_its_capacity_with_times_and_records_standing_still(run_python):
    result = run_json(
        run_python,
        """
ternsim.set_clock("deterministic")
sim = ternsim.Simulation(ternsim.World(300, 100), robot, sensors, trajectory_capacity=10).attach()
ternsim.sleep(0.5)                    # standing still: ten steps recorded all the same
still = len(sim.trajectory)
sim.drive(10, 10)
ternsim.sleep(0.25)                   # five moving steps, fetched before the oldest go
early = len(sim.trajectory)
ternsim.sleep(0.75)                   # fifteen more
print(json.dumps([still, early, [[p.x, p.t] for p in sim.trajectory]]))
""",
    )
    still, early, poses = result
    assert still == 10
    assert early == 10
    # The newest ten of the thirty steps, all moving ones, each with the time it was reached.
    assert [t for _, t in poses] == pytest.approx([0.5 + 0.05 * k for k in range(11, 21)])
    assert [x for x, _ in poses] == pytest.approx([20 + 1.5 * k for k in range(11, 21)], abs=1e-3)


def test_default_trajectory_capacity_matches_the_native_one(run_python):
    capacity = run_json(
        run_python,
        """
import opticline
print(json.dumps([ternsim.simulation.TRAJECTORY_CAPACITY, opticline._sim.DEFAULT_TRAJECTORY_CAPACITY]))
""",
    )
    assert capacity[0] == capacity[1]


def test_wall_contact_and_the_steps_in_contact_are_visible(run_python):
    seen = run_json(
        run_python,
        """
ternsim.set_clock("deterministic")
import copy
sim = ternsim.Simulation(ternsim.World(300, 100), copy.replace(robot, start=(286, 50, 0)), sensors).attach()
seen = []
sim.drive(10, 10)                     # 1.5 cm per 0.05 s step; the footprint touches x = 300 at 295
for _ in range(8):
    ternsim.sleep(0.05)
    seen.append([sim.wall_contact, sim.contact_steps])
sim.drive(-10, -10)
ternsim.sleep(0.05)
seen.append([sim.wall_contact, sim.contact_steps])
print(json.dumps(seen))
""",
    )
    # Six free steps from 286 to 295, where the footprint touches the wall; then two pushing
    # against it; backing away frees it.
    assert seen == [[False, 0]] * 6 + [[True, 1], [True, 2], [False, 0]]


# A SIGALRM whose handler raises KeyboardInterrupt stands in for Ctrl-C half a second in.
INTERRUPT_SOON = """
import signal, time
signal.signal(signal.SIGALRM, signal.default_int_handler)
signal.setitimer(signal.ITIMER_REAL, 0.5)
started = time.monotonic()
"""


@pytest.mark.parametrize(
    "clock, call",
    [
        # Days of simulated time to step: hours of work without the checks between slices.
        ("deterministic", "ternsim.sleep(1e9)"),
        ("deterministic", "sim.run_for(1e9)"),
        ("real", "ternsim.sleep(20)"),
    ],
)
def test_long_sleeps_end_at_ctrl_c(run_python, clock, call):
    waited, moved = run_json(
        run_python,
        f"""
ternsim.set_clock({clock!r})
sim = ternsim.Simulation(ternsim.World(300, 100), robot, sensors).attach()
sim.drive(1, -1)
{INTERRUPT_SOON}
try:
    {call}
except KeyboardInterrupt:
    print(json.dumps([time.monotonic() - started, sim.time > 0]))
""",
    )
    assert waited < 10
    # On the deterministic clock the catch-up was under way; a real sleep steps after it ends.
    assert moved == (clock == "deterministic")


@pytest.fixture(params=["sigint-default", "sigint-ignored-on-entry"])
def inherited_sigint(request):
    """The disposition of SIGINT that a program started now inherits: the default, or ignored,
    as a non-interactive shell starts a job in the background (`pytest tests &`): Python then
    leaves SIGINT ignored, and `_thread.interrupt_main()` does nothing."""
    if request.param == "sigint-default":
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def test_reads_in_another_thread_get_through_a_long_catch_up(run_python, inherited_sigint):
    longest, interrupted, failure = run_json(
        run_python,
        """
import _thread, signal, threading, time
# Ctrl-C raises KeyboardInterrupt whatever the program inherited: with SIGINT ignored on entry
# the reader's interrupt_main would do nothing, and the catch-up of 1e9 s would never end.
signal.signal(signal.SIGINT, signal.default_int_handler)
ternsim.set_clock("deterministic")
sim = ternsim.Simulation(ternsim.World(300, 100), robot, sensors).attach()
sim.drive(1, -1)
longest = 0.0
failure = None

def reader():
    global longest, failure
    try:
        # Until the catch-up is under way: simulated time moves only by its steps.
        deadline = time.monotonic() + 60
        while sim.time == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        for _ in range(50):
            start = time.monotonic()
            ternsim.read_analog(2)
            longest = max(longest, time.monotonic() - start)
    except BaseException as error:
        failure = repr(error)
    finally:
        _thread.interrupt_main()  # ends the catch-up, whatever happened to the reads

threading.Thread(target=reader).start()
try:
    ternsim.sleep(1e9)
    interrupted = False
except KeyboardInterrupt:
    interrupted = True
print(json.dumps([longest, interrupted, failure]))
""",
    )
    assert failure is None
    # Each read waits a slice of a few milliseconds, not the hours of the whole catch-up.
    assert interrupted
    assert longest < 2
