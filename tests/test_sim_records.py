"""ternsim's records as values: they pickle, copy and compare by value (so a sweep's run can
return one), and the package lists its API only."""

import copy
import pickle

import pytest
import ternsim

# Each record with a change of one field that makes it a different value.
RECORDS = [
    pytest.param(ternsim.Robot(), {"traction": 6.9}, id="robot-defaults"),
    pytest.param(
        ternsim.Robot(
            drive="four_wheel",
            start=(30, 40, 0.8),
            wheel_gains=(1.0, 0.97, 1.0, 1.0),
            max_wheel_speed=20.0,
            traction=6.9,
        ),
        {"start": (30, 40, 0.9)},
        id="robot-changed",
    ),
    pytest.param(ternsim.FloorSensor(0, x=7, y=1), {"port": 1}, id="floor-sensor"),
    pytest.param(
        ternsim.DistanceSensor(2, x=7, angle=0.5, max_range=60, noise=3),
        {"noise": 0},
        id="distance",
    ),
    pytest.param(
        ternsim.ReflectanceSensor(3, 6, -1.5, spot_radius=0.5, ambient=4), {"ambient": 0}, id="refl"
    ),
    pytest.param(ternsim.BumperSensor(4, "left"), {"side": "right"}, id="bumper"),
    pytest.param(ternsim.Wall((100, 0), (100, 80), thickness=2), {"thickness": 0}, id="wall"),
    pytest.param(
        ternsim.FloorMark((20, 20), (120, 20), width=3, reflectance=0.8),
        {"reflectance": 0.05},
        id="mark",
    ),
]


@pytest.mark.parametrize("record, change", RECORDS)
def test_a_record_pickles_and_copies_to_an_equal_value(record, change):
    for again in (
        pickle.loads(pickle.dumps(record)),
        copy.copy(record),
        copy.deepcopy(record),
    ):
        assert type(again) is type(record)
        assert again == record and hash(again) == hash(record) and repr(again) == repr(record)
    assert copy.replace(record, **change) != record


def test_a_timed_pose_pickles_with_its_time():
    pose = ternsim.TimedPose(1.0, 2.0, 0.5, 3.25)
    again = pickle.loads(pickle.dumps(pose))
    assert (type(again), again, again.t) == (ternsim.TimedPose, pose, 3.25)
    assert copy.copy(pose).t == copy.deepcopy(pose).t == 3.25


def returns_records(port):
    """A sweep's run that returns records built in the worker."""
    return {"robot": ternsim.Robot(start=(port, 0, 0)), "sensor": ternsim.BumperSensor(port)}


def test_a_sweep_on_the_default_pool_returns_records():
    rows = ternsim.sweep(returns_records, {"port": [1, 3]}, progress=False)
    assert rows == [
        {"port": p, "robot": ternsim.Robot(start=(p, 0, 0)), "sensor": ternsim.BumperSensor(p)}
        for p in (1, 3)
    ]


def test_the_package_lists_its_api_only():
    assert dir(ternsim) == sorted(ternsim.__all__)
    assert not {"TYPE_CHECKING", "model", "platform", "annotations"} & set(ternsim.__all__)
    for name in ternsim.__all__:
        assert getattr(ternsim, name) is not None
    # The submodules the docs and tests name stay reachable.
    assert ternsim.model.Robot is ternsim.Robot and ternsim.distance.distance_cm is not None


def test_a_sensor_log_records_a_bool_as_0_or_1():
    log = ternsim.SensorLog()
    log.record("contact", True, t=0.0)
    log.record("contact", False, t=0.5)
    assert log.series() == {"contact": ([0.0, 0.5], [1.0, 0.0])}
