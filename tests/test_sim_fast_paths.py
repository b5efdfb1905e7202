"""ternsim's per-step calls answer plain arguments natively and hand every other call to their
checking Python functions: the effect is the same whichever way a call goes, a handle's calls
reach only its own simulation, and poses handed out never change."""

import inspect
import math
import numbers
import sys
from fractions import Fraction

import numpy as np
import opticline
import pytest
import ternsim
from ternsim import FloorSensor, Pose, Robot, Simulation, World

native = opticline._sim


@pytest.fixture
def sim():
    ternsim.set_clock("deterministic")
    world = World(300, 300)
    world.add_line([(20, 150), (280, 150)], width=3)
    robot = Robot(start=(150, 148, 0.3), motor_time_constant=0.05)
    handle = Simulation(world, robot, [FloorSensor(0, 7, 1), FloorSensor(1, 7, -1)]).attach()
    handle.drive(3, 4)
    ternsim.sleep(0.1)
    yield handle
    handle.detach()
    ternsim.set_clock("real")


class Port(int):
    """An int subclass: the fast paths take exact ints only and leave it to the checks."""


class Speed(float):
    """A float subclass, likewise."""


# Each call in the form the fast path answers, and in forms it leaves to the Python function
# (keywords, numpy scalars, int and float subclasses).
FORMS = {
    "read_analog": [
        lambda s: ternsim.read_analog(1),
        lambda s: ternsim.read_analog(port=1),
        lambda s: ternsim.read_analog(np.int64(1)),
        lambda s: ternsim.read_analog(Port(1)),
    ],
    "sample": [lambda s: s.sample(0), lambda s: s.sample(port=0), lambda s: s.sample(np.int8(0))],
    "pose": [lambda s: s.pose, lambda s: Simulation.pose.__wrapped__(s)],
    "drive": [
        lambda s: s.drive(2, 5.5),
        lambda s: s.drive(left=2, right=5.5),
        lambda s: s.drive(np.float32(2), np.float64(5.5)),
        lambda s: s.drive(Port(2), Speed(5.5)),
    ],
    "set_motor": [
        lambda s: s.set_motor(3, -1.5),
        lambda s: s.set_motor(index=3, command=-1.5),
        lambda s: s.set_motor(np.int64(3), np.float64(-1.5)),
        lambda s: s.set_motor(Port(3), Speed(-1.5)),
    ],
    "sleep": [
        lambda s: ternsim.sleep(0.07),
        lambda s: ternsim.sleep(seconds=0.07),
        lambda s: ternsim.sleep(np.float64(0.07)),
        lambda s: ternsim.sleep(Speed(0.07)),
    ],
    "stored value": [
        lambda s: (ternsim.set_analog_value(4, 40), ternsim.analog_value(4)),
        lambda s: (ternsim.set_analog_value(port=4, value=40), ternsim.analog_value(port=4)),
        lambda s: (ternsim.set_analog_value(np.int16(4), 40), ternsim.analog_value(np.int16(4))),
        lambda s: (ternsim.set_analog_value(Port(4), Port(40)), ternsim.analog_value(Port(4))),
    ],
    "now": [lambda s: ternsim.now(), lambda s: ternsim.now.__wrapped__()],
    "read_gyro": [lambda s: ternsim.read_gyro(), lambda s: ternsim.read_gyro.__wrapped__()],
}


def outcome(sim, call):
    """The call's result and the state it leaves, on a fresh run of `sim`."""
    sim.attach()
    ternsim.set_clock("deterministic")
    sim.drive(3, 4)
    ternsim.sleep(0.1)
    result = call(sim)
    ternsim.sleep(0.05)
    return result, type(result), sim.motor_commands, sim.pose, ternsim.now()


@pytest.mark.parametrize("forms", FORMS.values(), ids=FORMS.keys())
def test_every_call_form_has_the_same_effect(sim, forms):
    fast, *others = [outcome(sim, call) for call in forms]
    for other in others:
        assert other == fast


def test_calls_on_a_replaced_handle_do_not_reach_the_new_simulation(sim):
    final_pose = sim.pose
    other = Simulation(World(300, 300), Robot(start=(10, 10, 0))).attach()
    for call in (lambda: sim.drive(1, 1), lambda: sim.set_motor(0, 1), lambda: sim.sample(0)):
        with pytest.raises(RuntimeError, match="detached"):
            call()
    assert sim.pose == final_pose
    assert other.pose == (10, 10, 0)
    assert other.motor_commands == (0, 0, 0, 0)
    other.detach()


def test_a_simulation_detached_behind_ternsims_back_is_not_reached(sim):
    native.detach()
    for call in (lambda: sim.drive(1, 1), lambda: sim.sample(0), lambda: sim.pose):
        with pytest.raises(RuntimeError, match="no simulation is attached"):
            call()


def test_drive_commands_the_motors_of_the_robot_assigned_last(sim):
    sim.robot = Robot(left_motor=2, right_motor=3)
    sim.drive(1.5, -2)
    assert sim.motor_commands == (3, 4, 1.5, -2)
    sim.robot = Robot(drive="four_wheel")
    with pytest.raises(ValueError, match="needs a differential drive"):
        sim.drive(1, 1)


@pytest.mark.parametrize("value", [None, "robot", World(10, 10)], ids=["None", "str", "World"])
def test_assigning_something_other_than_a_robot_keeps_the_old_one(sim, value):
    robot = sim.robot
    with pytest.raises(ternsim.FieldError, match="^robot: expected a Robot, got "):
        sim.robot = value
    assert sim.robot is robot
    sim.drive(1.5, -2)  # the old robot's motors, by the fast path and the checked one alike
    sim.drive(left=2.5, right=-3)
    assert sim.motor_commands == (2.5, -3, 0, 0)


def test_poses_handed_out_never_change(sim):
    held = sim.pose
    x, y, theta = sim.pose
    again = sim.pose
    assert again is not held and again == held
    ternsim.sleep(0.2)
    moved = sim.pose
    assert moved != held
    assert held == again == (x, y, theta)
    assert (type(held), type(x)) == (ternsim.Pose, float)
    del held, again
    for _ in range(3):  # poses that nobody holds any more may be refilled
        x, y, theta = pose = sim.pose
        assert pose == sim.trajectory[-1][:3] == (x, y, theta)
        ternsim.sleep(0.05)


def test_pose_is_read_only(sim):
    with pytest.raises(AttributeError, match="'pose' of 'Simulation' object has no setter"):
        sim.pose = ternsim.Pose(0, 0, 0)
    with pytest.raises(AttributeError, match="has no deleter"):
        del sim.pose
    assert "pose" in Simulation.pose.__doc__


FAST = [
    ternsim.read_analog,
    ternsim.analog_value,
    ternsim.set_analog_value,
    ternsim.sleep,
    ternsim.now,
    ternsim.read_gyro,
    Simulation.sample,
    Simulation.drive,
    Simulation.set_motor,
]


@pytest.mark.parametrize("function", FAST, ids=lambda f: f.__name__)
def test_fast_calls_look_like_the_functions_they_stand_for(function):
    checked = function.__wrapped__
    assert inspect.signature(function) == inspect.signature(checked)
    for name in ("__name__", "__qualname__", "__module__", "__doc__"):
        assert getattr(function, name) == getattr(checked, name)


def test_fast_methods_bind_like_functions(sim):
    assert sim.drive.__self__ is sim
    assert sim.drive.__func__ is Simulation.drive


NATIVE_ERRORS = [
    (lambda: native.analog_read("0"), TypeError, "incompatible function arguments"),
    (lambda: native.sample(6), ValueError, "port: must be from 0 to 5, got 6"),
    (lambda: native.sleep(math.nan), ValueError, "finite number of seconds"),
    (
        lambda: native.set_analog_value(0, 70000),
        ValueError,
        "value: must be from 0 to 65535, got 70000",
    ),
    (lambda: native.set_motor_command(4, 1.0), ValueError, "index: must be from 0 to 3, got 4"),
    (lambda: native.set_motor_command(0, 1e39), ValueError, "32-bit float"),
    # Configuration records, keyed like the robot, refused in ternsim's words.
    (
        lambda: native.attach({"leftMotorPort": 7}),
        ValueError,
        "^leftMotorPort: must be from 0 to 3, got 7$",
    ),
    (
        lambda: native.attach({"sensors": [{"port": 9}]}),
        ValueError,
        r"^sensors\[0\]\.port: must be from 0 to 5, got 9$",
    ),
    (
        lambda: native.attach({"sensors": [{"kind": 1}]}),
        ValueError,
        r"^sensors\[0\]\.port: required field missing$",
    ),
    (
        lambda: native.attach({"sensors": [{"port": 1}, {"port": 1}]}),
        ValueError,
        r"^sensors\[1\]\.port: port 1 already has a sensor$",
    ),
    (
        lambda: native.attach({"sensors": [{"port": 1, "noise": -1}]}),
        ValueError,
        r"^sensors\[0\]\.noise: must not be negative, got -1.0$",
    ),
    (
        lambda: native.attach({"world": {"elements": [{"x3": 1}]}}),
        ValueError,
        r"^world\.elements\[0\]: unknown field 'x3'$",
    ),
    (
        lambda: native.attach({"world": {"elements": [(1, 0, 0, 1, 1, 0)]}}),
        TypeError,
        r"^world\.elements\[0\]: expected a dict, got ",
    ),
    (lambda: native.FastCall("nope", print), ValueError, "unknown fast call kind 'nope'"),
    (lambda: native.FastCall("now", 3), TypeError, "must be callable"),
    (lambda: native.FastCall("Simulation.pose", print, (), list), TypeError, "subclass of tuple"),
    (lambda: native.FastProperty("Simulation.drive", print), ValueError, "without arguments"),
    (
        lambda: native.FastCall("sleep", print),
        ValueError,
        "takes 1 argument\\(s\\), got rules for 0",
    ),
    (lambda: native.FastCall("now", print, [("x", 1, 0, 1)]), ValueError, "got rules for 1"),
    (lambda: native.FastCall("sleep", print, ["seconds"]), TypeError, "(name, integer, low, high)"),
    (
        lambda: native.FastCall("analog_read", print, [("port", True, 0, 2.0**40)]),
        ValueError,
        "within a C int",
    ),
]


@pytest.mark.parametrize("call, error, message", NATIVE_ERRORS)
def test_native_calls_keep_their_errors(sim, call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_native_calls_take_every_form(sim):
    assert native.analog_read(port=9) == native.analog_read(9) == 0
    assert native.sample(port=0) == native.sample(0)
    assert native.pose() == tuple(sim.pose)
    assert native.sleep(seconds=-1.0) == 0
    assert native.sleep(0.1) == 2


class Real:
    """A number registered as numbers.Real, with a __float__ that `behaviour` decides."""

    def __init__(self, behaviour):
        self.behaviour = behaviour

    def __float__(self):
        return self.behaviour()

    def __repr__(self):
        return "Real()"


numbers.Real.register(Real)


def no_float():
    raise ValueError("no float here")


# Number arguments besides plain floats: (id, value, whether the fast path takes it once the
# checks have accepted its type). Each goes through the fast path and the checking function
# alike, with the same result or the same error.
NUMBERS = [
    ("float64", np.float64(2.5), True),
    ("float32", np.float32(0.1), True),
    ("int64", np.int64(3), True),
    ("uint8", np.uint8(7), True),
    ("float-subclass", Speed(1.25), True),
    ("registered-real", Real(lambda: 0.75), True),
    ("fraction", Fraction(1, 3), True),
    ("float64-nan", np.float64("nan"), False),
    ("float64-out-of-range", np.float64(-2e6), False),
    ("float-raises", Real(no_float), False),
    ("float-returns-str", Real(lambda: "1.0"), False),
    ("bool", True, False),
    ("numpy-bool", np.bool_(True), False),
]
# Port and motor index arguments besides plain ints.
INTEGERS = [
    ("int64", np.int64(1), True),
    ("uint8", np.uint8(1), True),
    ("int-subclass", Port(1), True),
    ("int64-out-of-range", np.int64(9), False),
    ("float64", np.float64(1.0), False),
    ("bool", True, False),
    ("numpy-bool", np.bool_(True), False),
]
# (id, call given the value, the same call through the checking function).
ACCEPTING = [
    ("drive", lambda s, v: s.drive(v, 2.0), lambda s, v: Simulation.drive.__wrapped__(s, v, 2.0)),
    (
        "set_motor",
        lambda s, v: s.set_motor(command=v, index=2),
        lambda s, v: Simulation.set_motor.__wrapped__(s, 2, v),
    ),
    ("sleep", lambda s, v: ternsim.sleep(v), lambda s, v: ternsim.sleep.__wrapped__(v)),
]
ACCEPTING_INTEGERS = [
    (
        "read_analog",
        lambda s, v: ternsim.read_analog(v),
        lambda s, v: ternsim.read_analog.__wrapped__(v),
    ),
    (
        "set_motor",
        lambda s, v: s.set_motor(v, 1.5),
        lambda s, v: Simulation.set_motor.__wrapped__(s, v, 1.5),
    ),
    ("sample", lambda s, v: s.sample(port=v), lambda s, v: Simulation.sample.__wrapped__(s, v)),
]


def taken(sim, call, value):
    """The result or error of `call(sim, value)` on a fresh run, the state it leaves, and
    whether the checking function ran."""
    sim.attach()
    ternsim.set_clock("deterministic")
    ternsim.sleep(0.1)
    entered = []
    sys.setprofile(lambda frame, event, arg: event == "call" and entered.append(frame.f_code))
    try:
        result = ["value", call(sim, value)]
    except Exception as error:
        result = [type(error).__name__, str(error)]
    finally:
        sys.setprofile(None)
    checked = {f.__wrapped__.__code__ for f in FAST if isinstance(f, native.FastCall)}
    return (result, sim.motor_commands, sim.pose, ternsim.now()), bool(checked & set(entered))


def cases(calls, values):
    return [
        pytest.param(fast, checking, value, answered, id=f"{name}-{kind}")
        for name, fast, checking in calls
        for kind, value, answered in values
    ]


@pytest.mark.parametrize(
    "fast, checking, value, answered",
    cases(ACCEPTING, NUMBERS) + cases(ACCEPTING_INTEGERS, INTEGERS),
)
def test_accepted_number_types_take_the_fast_path_with_the_same_outcome(
    sim, fast, checking, value, answered
):
    expected, _ = taken(sim, checking, value)
    for _ in range(2):  # the first call may teach the fast path the type
        outcome, checked = taken(sim, fast, value)
        assert outcome == expected
    assert checked == (not (answered and native.FAST_CALLS))


# Each accessor with the key of the state it reads.
ACCESSORS = {
    "pose": "pose",
    "motor_commands": "motorCommands",
    "wheel_speeds": "wheelSpeeds",
    "ground_speeds": "groundSpeeds",
    "wheel_travel": "wheelTravel",
    "encoder_ticks": "encoderTicks",
    "angular_velocity": "angularVelocity",
    "heading": "heading",
    "time": "time",
    "wall_contact": "wallContact",
    "contact_steps": "contactSteps",
    "contact_normal": "contactNormal",
}


def state_values(state):
    """The state's values as the accessors give them: tuples for its lists."""
    return {
        name: tuple(state[key]) if isinstance(state[key], (list, tuple)) else state[key]
        for name, key in ACCESSORS.items()
    }


@pytest.mark.parametrize("wall", [False, True], ids=["free", "against-a-wall"])
def test_accessors_read_the_state_attached_and_detached(wall):
    ternsim.set_clock("deterministic")
    world = World(100, 100)
    if wall:
        world.add_wall((60, 0), (60, 100), thickness=2)
    handle = Simulation(world, Robot(start=(50, 50, 0.1))).attach()
    handle.drive(6, 5)
    ternsim.sleep(0.6)
    expected = state_values(native.state())
    read = {name: getattr(handle, name) for name in ACCESSORS}
    checked_pose = Simulation.pose.__wrapped__(handle)
    assert (read["contact_normal"] is not None) == wall
    handle.detach()
    kept = {name: getattr(handle, name) for name in ACCESSORS}
    ternsim.set_clock("real")

    def types(values):
        return {
            n: tuple(map(type, v)) if isinstance(v, tuple) else type(v) for n, v in values.items()
        }

    for values in (read, kept):
        assert values == expected
        assert types(values) == types(expected)
    assert (type(read["pose"]), type(kept["pose"]), checked_pose) == (Pose, Pose, read["pose"])
