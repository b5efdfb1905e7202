"""Bound objects never expose storage that holds no object: one made by `Cls.__new__(Cls)`
without `__init__` is refused by every method and property, and a view of a record's optional
gains stops working once the record holds none."""

import foundation
import opticline
import pytest

UNCONSTRUCTED = r"__init__\(\) has not been called on this object"

# Arguments that every member accepts on a constructed object, so that nothing but the object
# itself can be refused.
ARGUMENTS = {
    "update": (1.0, 0.1),
    "set_gains": (1.0, 0.0, 0.0),
    "calculate": (1.0,),
    "setCalibration": (900.0, 100.0),
    "calibrate": ([100.0, 900.0],),
    "__eq__": (foundation.Level.info,),
    "__ne__": (foundation.Level.info,),
    "__deepcopy__": ({},),
}
# Set to a value the property accepts on a constructed object.
SET_VALUES = {"position": [1.0, 2.0, 3.0], "pid": None, "config": foundation.Feedforward()}
# What the binding layer adds to every class, or builds objects rather than using one.
NOT_MEMBERS = {
    "__init__",
    "__new__",
    "__doc__",
    "__module__",
    "__dict__",
    "__weakref__",
    "__members__",
    "__setstate__",
    "__entries",
    "_pybind11_conduit_v1_",
}


def bound_classes():
    for module in (foundation, opticline):
        for name in dir(module):
            cls = getattr(module, name)
            if isinstance(cls, type) and cls.__module__ == module.__name__:
                yield cls


def members():
    for cls in bound_classes():
        for name, member in vars(cls).items():
            if name in NOT_MEMBERS or isinstance(member, (staticmethod, cls)):
                continue
            if isinstance(member, property):
                yield pytest.param(cls, name, "get", id=f"{cls.__name__}.{name}")
                if member.fset is not None:
                    yield pytest.param(cls, name, "set", id=f"{cls.__name__}.{name}=")
            elif callable(member):
                yield pytest.param(cls, name, "call", id=f"{cls.__name__}.{name}()")


def use(obj, name, how):
    if how == "get":
        return getattr(obj, name)
    if how == "set":
        return setattr(obj, name, SET_VALUES.get(name, 1.0))
    return getattr(type(obj), name)(obj, *ARGUMENTS.get(name, ()))


def constructed(cls):
    return {
        foundation.Level: foundation.Level.info,
        opticline.IRSensor: opticline.IRSensor(0),
        opticline.AnalogSensor: opticline.IRSensor(1),
    }.get(cls) or cls()


@pytest.mark.parametrize("cls, name, how", list(members()))
def test_every_member_refuses_an_object_made_without_init(cls, name, how):
    with pytest.raises(TypeError, match=UNCONSTRUCTED):
        use(cls.__new__(cls), name, how)


@pytest.mark.parametrize(
    "cls, name, how",
    [p for p in members() if p.values[0] is not foundation.Subscription],
)
def test_the_same_member_works_on_a_constructed_object(cls, name, how):
    # The refusal above is the object's doing, not the arguments'.
    use(constructed(cls), name, how)


def test_unconstructed_objects_are_refused_as_arguments_too():
    with pytest.raises(TypeError, match=UNCONSTRUCTED):
        foundation.PidController(foundation.PidConfig.__new__(foundation.PidConfig))
    with pytest.raises(TypeError, match=UNCONSTRUCTED):
        foundation.MotorCalibration(0.1, 0.5, foundation.PidGains.__new__(foundation.PidGains))
    with pytest.raises(TypeError, match=UNCONSTRUCTED):
        foundation.set_global_level(foundation.Level.__new__(foundation.Level))
    with pytest.raises(TypeError, match=UNCONSTRUCTED):
        foundation._log_filtered(foundation.Level.__new__(foundation.Level), "a.py", "m")


def test_an_object_made_without_init_can_still_be_initialised():
    pid = foundation.PidController.__new__(foundation.PidController)
    pid.__init__(foundation.PidConfig(kp=2.0))
    assert pid.update(1.0, 0.1) == 2.0


def test_gains_view_follows_the_record_and_refuses_once_it_holds_none():
    record = foundation.MotorCalibration(0.1, 0.5, foundation.PidGains(2, 3, 4))
    view = record.pid
    view.kp = 5.0
    assert record.pid.kp == 5.0
    record.pid = None
    for use_view in (
        lambda: view.kp,
        lambda: setattr(view, "ki", 1.0),
        lambda: repr(view),
        lambda: foundation.MotorCalibration(0.1, 0.5, view),
    ):
        with pytest.raises(ReferenceError, match="no longer holds gains"):
            use_view()
    assert record.pid is None
    # Gains assigned again live where the view points, and it shows them.
    record.pid = foundation.PidGains(7, 8, 9)
    assert (view.kp, view.ki, view.kd) == (7.0, 8.0, 9.0)


def test_gains_view_keeps_its_record_alive():
    view = foundation.MotorCalibration(0.1, 0.5, foundation.PidGains(2, 3, 4)).pid
    assert repr(view) == "PidGains(kp=2, ki=3, kd=4)"
