"""Every hot call refuses a bad value with the same exception type and message whether its fast
path is on or switched off with LIBTERN_FAST_CALLS=0: the fast paths decline what they cannot
answer, and the checked functions behind them raise the errors.

The cases run here, in this interpreter's mode, and in a fresh interpreter in the other mode
(this file run as a script prints the outcomes there)."""

import json
import math
import os
import re
import subprocess
import sys

import pytest

SWITCH = "LIBTERN_FAST_CALLS"


def fixtures():
    """What the cases call: an attached simulation, a controller, a sensor and one made without
    `__init__`."""
    import foundation
    import opticline
    import ternsim

    ternsim.set_clock("deterministic")
    sim = ternsim.Simulation(
        ternsim.World(100, 100), ternsim.Robot(start=(50, 50, 0)), [ternsim.FloorSensor(0)]
    ).attach()
    return {
        "sim": sim,
        "pid": foundation.PidController(),
        "sensor": opticline.IRSensor(1),
        "unmade": opticline.IRSensor.__new__(opticline.IRSensor),
    }


# Each hot call with bad values, positionally and by keyword where it takes arguments.
CASES = {
    "read_analog(port=6)": lambda f, t, fd: t.read_analog(6),
    "read_analog(port=6) by keyword": lambda f, t, fd: t.read_analog(port=6),
    "read_analog(port=1.0)": lambda f, t, fd: t.read_analog(1.0),
    "read_analog(port=True)": lambda f, t, fd: t.read_analog(port=True),
    "analog_value(port=-1)": lambda f, t, fd: t.analog_value(-1),
    "analog_value(port=-1) by keyword": lambda f, t, fd: t.analog_value(port=-1),
    "set_analog_value(value=70000)": lambda f, t, fd: t.set_analog_value(0, 70000),
    "set_analog_value(value=70000) by keyword": lambda f, t, fd: t.set_analog_value(
        port=0, value=70000
    ),
    "set_analog_value(port=6)": lambda f, t, fd: t.set_analog_value(port=6, value=1),
    "sleep(seconds=-1)": lambda f, t, fd: t.sleep(-1),
    "sleep(seconds=-1) by keyword": lambda f, t, fd: t.sleep(seconds=-1),
    "sleep(seconds=nan)": lambda f, t, fd: t.sleep(math.nan),
    "sleep(seconds=1e39)": lambda f, t, fd: t.sleep(seconds=1e39),
    "sleep(seconds=10**400)": lambda f, t, fd: t.sleep(10**400),
    "sleep(seconds='1')": lambda f, t, fd: t.sleep("1"),
    "now(1)": lambda f, t, fd: t.now(1),
    "read_encoder(motor=4)": lambda f, t, fd: t.read_encoder(4),
    "read_encoder(motor=4) by keyword": lambda f, t, fd: t.read_encoder(motor=4),
    "read_encoder(motor=True)": lambda f, t, fd: t.read_encoder(True),
    "read_encoder() on a detached simulation": lambda f, t, fd: (
        f["sim"].detach(),
        t.read_encoder(0),
    ),
    "read_gyro(1)": lambda f, t, fd: t.read_gyro(1),
    "read_gyro() on a detached simulation": lambda f, t, fd: (f["sim"].detach(), t.read_gyro()),
    "sim.sample(port=6)": lambda f, t, fd: f["sim"].sample(6),
    "sim.sample(port=6) by keyword": lambda f, t, fd: f["sim"].sample(port=6),
    "sim.set_motor(index=4)": lambda f, t, fd: f["sim"].set_motor(4, 1.0),
    "sim.set_motor(index=4) by keyword": lambda f, t, fd: f["sim"].set_motor(index=4, command=1),
    "sim.set_motor(command=inf)": lambda f, t, fd: f["sim"].set_motor(0, math.inf),
    "sim.drive(left=1e39)": lambda f, t, fd: f["sim"].drive(1e39, 0.0),
    "sim.drive(left=1e39) by keyword": lambda f, t, fd: f["sim"].drive(left=1e39, right=0),
    "sim.drive(right=nan)": lambda f, t, fd: f["sim"].drive(1, math.nan),
    "sim.drive(right='x') by keyword": lambda f, t, fd: f["sim"].drive(left=1, right="x"),
    "sim.drive(unknown keyword)": lambda f, t, fd: f["sim"].drive(1, speed=2),
    "sim.drive() on a detached simulation": lambda f, t, fd: (
        f["sim"].detach(),
        f["sim"].drive(1, 1),
    ),
    "pid.update(error='1')": lambda f, t, fd: f["pid"].update("1", 0.1),
    "pid.update(error='1') by keyword": lambda f, t, fd: f["pid"].update(error="1", dt=0.1),
    "pid.update(dt=10**400)": lambda f, t, fd: f["pid"].update(1.0, 10**400),
    "pid.update(repeated)": lambda f, t, fd: f["pid"].update(1.0, error=1.0),
    "_log_filtered(level=1)": lambda f, t, fd: fd._log_filtered(1, "/a.py", "m"),
    "_log_filtered(level=1) by keyword": lambda f, t, fd: fd._log_filtered(
        level=1, filepath="/a.py", message="m"
    ),
    "_log_filtered(message=None)": lambda f, t, fd: fd._log_filtered(fd.Level.info, "/a.py", None),
    "sensor.isOnBlack(1)": lambda f, t, fd: f["sensor"].isOnBlack(1),
    "sensor.read(1)": lambda f, t, fd: f["sensor"].read(1),
    "unconstructed.read()": lambda f, t, fd: f["unmade"].read(),
    "unconstructed.probabilityOfWhite()": lambda f, t, fd: f["unmade"].probabilityOfWhite(),
}


def outcome(call, *args) -> list[str]:
    """The exception type and message of `call`, with object addresses left out."""
    try:
        call(*args)
    except Exception as error:
        return [type(error).__name__, re.sub(r"0x[0-9a-f]+", "0x...", str(error))]
    return ["no error", ""]


def run_case(name: str) -> list[str]:
    """The outcome of one case on fresh fixtures, so that none sees what another left behind;
    the platform is left detached and on the real clock."""
    import foundation
    import ternsim

    made = fixtures()
    try:
        return outcome(CASES[name], made, ternsim, foundation)
    finally:
        made["sim"].detach()
        ternsim.set_clock("real")


@pytest.fixture(scope="module")
def other_mode():
    """The outcomes in a fresh interpreter with the fast paths in the other state."""
    import opticline

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env[SWITCH] = "1" if not opticline._sim.FAST_CALLS else "0"
    done = subprocess.run(
        [sys.executable, __file__], env=env, capture_output=True, text=True, check=True
    )
    return json.loads(done.stdout)


def test_the_switch_is_read_at_import(other_mode):
    import opticline

    assert opticline._sim.FAST_CALLS == (os.environ.get(SWITCH) != "0")


@pytest.mark.parametrize("name", CASES)
def test_a_bad_call_fails_alike_with_and_without_fast_paths(other_mode, name):
    here = run_case(name)
    assert here[0] != "no error"
    assert here == other_mode[name]


# ternsim's hot calls in the form their fast paths answer, with the checked function behind.
PLAIN_CALLS = {
    "read_analog": lambda sim, t: (t.read_analog(1), t.read_analog.__wrapped__),
    "set_analog_value by keyword": lambda sim, t: (
        t.set_analog_value(value=3, port=2),
        t.set_analog_value.__wrapped__,
    ),
    "read_encoder": lambda sim, t: (t.read_encoder(1), t.read_encoder.__wrapped__),
    "sleep": lambda sim, t: (t.sleep(0.01), t.sleep.__wrapped__),
    "read_gyro": lambda sim, t: (t.read_gyro(), t.read_gyro.__wrapped__),
    "sim.drive": lambda sim, t: (sim.drive(1.0, 2), type(sim).drive.__wrapped__),
    "sim.set_motor by keyword": lambda sim, t: (
        sim.set_motor(index=3, command=-1.5),
        type(sim).set_motor.__wrapped__,
    ),
    "sim.pose": lambda sim, t: (sim.pose, type(sim).pose.__wrapped__),
}


@pytest.mark.parametrize("call", PLAIN_CALLS.values(), ids=PLAIN_CALLS.keys())
def test_the_switch_decides_whether_the_checked_function_runs(call):
    import opticline
    import ternsim

    made = fixtures()
    entered = []

    def profile(frame, event, arg):
        if event == "call":
            entered.append(frame.f_code)

    try:
        sys.setprofile(profile)
        _, checked = call(made["sim"], ternsim)
    finally:
        sys.setprofile(None)
        made["sim"].detach()
        ternsim.set_clock("real")
    assert entered.count(checked.__code__) == (0 if opticline._sim.FAST_CALLS else 1)


if __name__ == "__main__":
    print(json.dumps({name: run_case(name) for name in CASES}))
