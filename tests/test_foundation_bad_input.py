"""Arguments of the wrong type are refused with TypeError before any library code runs (the
object stays as it was); None is taken only where the type is Optional."""

import foundation as f
import pytest


def fresh():
    """One object of each class, in a state that a refused call must not change."""
    pid = f.PidController(f.PidConfig(ki=1.0))
    pid.update(1.0, 0.5)
    calibration = f.MotorCalibration(0.25, 0.5, f.PidGains(2, 3, 4))
    velocity = f.ChassisVelocity(1, 2, 3)
    pose = f.Pose()
    pose.heading = 0.5
    return dict(
        pid=pid,
        ff=f.FeedforwardController(f.Feedforward(1, 2, 3)),
        config=f.PidConfig(),
        gains=f.PidGains(),
        calibration=calibration,
        velocity=velocity,
        pose=pose,
    )


def state(objects):
    pid = objects["pid"]
    return (
        pid.integral,
        pid.derivative,
        pid.update(0.0, 0.0),
        repr(objects["ff"].config),
        *(repr(objects[name]) for name in ("config", "gains", "calibration", "velocity", "pose")),
    )


CALLS = {
    # Constructors.
    "PidConfig-string": lambda o: f.PidConfig(kp="1"),
    "PidConfig-None": lambda o: f.PidConfig(ki=None),
    "PidConfig-unknown-keyword": lambda o: f.PidConfig(gain=1.0),
    "PidConfig-nine-args": lambda o: f.PidConfig(1, 2, 3, 4, 5, 6, 7, 8, 9),
    "PidController-None": lambda o: f.PidController(None),
    "PidController-gains": lambda o: f.PidController(f.PidGains()),
    "PidController-dict": lambda o: f.PidController({"kp": 1.0}),
    "PidGains-two": lambda o: f.PidGains(1, 2),
    "PidGains-None": lambda o: f.PidGains(None, 0, 0),
    "Feedforward-string": lambda o: f.Feedforward("0", 0, 0),
    "FeedforwardController-None": lambda o: f.FeedforwardController(None),
    "FeedforwardController-config": lambda o: f.FeedforwardController(f.PidConfig()),
    "MotorCalibration-None-scale": lambda o: f.MotorCalibration(None, 0.5),
    "MotorCalibration-config-as-gains": lambda o: f.MotorCalibration(0.1, 0.2, f.PidConfig()),
    "MotorCalibration-string-gains": lambda o: f.MotorCalibration(0.1, 0.2, "gains"),
    "MotorCalibration-one": lambda o: f.MotorCalibration(0.1),
    "ChassisVelocity-two": lambda o: f.ChassisVelocity(1, 2),
    "ChassisVelocity-string": lambda o: f.ChassisVelocity("1", 2, 3),
    "Pose-argument": lambda o: f.Pose(1),
    # Methods.
    "update-string": lambda o: o["pid"].update("1", 0.1),
    "update-None-dt": lambda o: o["pid"].update(1.0, None),
    "update-list": lambda o: o["pid"].update([1.0], 0.1),
    "update-missing-dt": lambda o: o["pid"].update(1.0),
    "update-extra": lambda o: o["pid"].update(1.0, 0.1, 0.1),
    "update-bad-keyword": lambda o: o["pid"].update(err=1.0, dt=0.1),
    "set_gains-None": lambda o: o["pid"].set_gains(None, 0, 0),
    "set_gains-two": lambda o: o["pid"].set_gains(1, 2),
    "reset-argument": lambda o: o["pid"].reset(1),
    "calculate-string": lambda o: o["ff"].calculate("1"),
    "calculate-None": lambda o: o["ff"].calculate(None),
    "calculate-None-acceleration": lambda o: o["ff"].calculate(1.0, None),
    # Property setters.
    "config-field-string": lambda o: setattr(o["config"], "kp", "1"),
    "config-field-None": lambda o: setattr(o["config"], "output_max", None),
    "gains-field-None": lambda o: setattr(o["gains"], "kd", None),
    "ff-config-None": lambda o: setattr(o["ff"], "config", None),
    "ff-config-gains": lambda o: setattr(o["ff"], "config", f.PidGains()),
    "ff-config-field-string": lambda o: setattr(o["ff"].config, "kS", "1"),
    "calibration-pid-config": lambda o: setattr(o["calibration"], "pid", f.PidConfig()),
    "calibration-pid-tuple": lambda o: setattr(o["calibration"], "pid", (1, 0, 0)),
    "calibration-scale-None": lambda o: setattr(o["calibration"], "ticks_to_rad", None),
    "velocity-None": lambda o: setattr(o["velocity"], "vx", None),
    "heading-string": lambda o: setattr(o["pose"], "heading", "north"),
    "heading-None": lambda o: setattr(o["pose"], "heading", None),
    "position-four": lambda o: setattr(o["pose"], "position", [1, 2, 3, 4]),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_refused_with_type_error_and_nothing_changes(call):
    objects = fresh()
    before = state(objects)
    with pytest.raises(TypeError):
        call(objects)
    assert state(objects) == before


def test_read_only_state_cannot_be_written():
    pid = f.PidController()
    with pytest.raises(AttributeError):
        pid.integral = 1.0
