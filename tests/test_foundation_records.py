"""Value records pickle and copy: the round trip keeps every field, and a copy is its own record."""

import copy
import pickle

import foundation
import numpy as np
import pytest


def pose():
    record = foundation.Pose()
    record.position = [1.5, -2.25, 0.1]  # 0.1 is not exact in float32: it must survive as is
    record.heading = 3.0
    return record


# Each record with one of its fields, changed on the copy to show the copy is its own record.
RECORDS = {
    "PidConfig": (
        lambda: foundation.PidConfig(
            kp=2.0,
            ki=0.5,
            kd=0.25,
            integral_max=3.0,
            integral_deadband=0.125,
            derivative_lpf_alpha=0.75,
            output_min=-1.0,
            output_max=1.5,
        ),
        "output_max",
    ),
    "PidGains": (lambda: foundation.PidGains(1.0, 2.0, 3.0), "kd"),
    "Feedforward": (lambda: foundation.Feedforward(0.1, 1.2, 0.03), "kA"),
    "MotorCalibration": (
        lambda: foundation.MotorCalibration(0.01, 0.5, foundation.PidGains(4.0, 0.0, 0.5)),
        "vel_lpf_alpha",
    ),
    "MotorCalibration without gains": (
        lambda: foundation.MotorCalibration(0.01, 0.5),
        "ticks_to_rad",
    ),
    "ChassisVelocity": (lambda: foundation.ChassisVelocity(0.5, -0.25, 1.0), "wz"),
    "Pose": (pose, "heading"),
}

COPIES = {
    "pickle": lambda record: pickle.loads(pickle.dumps(record)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize(("make", "field"), RECORDS.values(), ids=RECORDS)
@pytest.mark.parametrize("duplicate", COPIES.values(), ids=COPIES)
def test_a_copy_has_the_same_fields_and_is_independent(make, field, duplicate):
    original = make()
    twin = duplicate(original)
    assert type(twin) is type(original)
    assert repr(twin) == repr(original)
    if isinstance(original, foundation.Pose):
        assert np.array_equal(twin.position, original.position)
    before = getattr(original, field)
    setattr(twin, field, -7.0)
    assert getattr(original, field) == before


def test_a_copied_calibration_holds_its_own_gains():
    original = RECORDS["MotorCalibration"][0]()
    twin = copy.deepcopy(original)
    twin.pid.kp = 7.0
    assert original.pid.kp == 4.0


def test_a_state_of_the_wrong_size_is_refused():
    blank = foundation.PidGains.__new__(foundation.PidGains)
    with pytest.raises(
        ValueError, match=r"PidGains.__setstate__: expected a tuple of 3 fields, got 2"
    ):
        blank.__setstate__((1.0, 2.0))
