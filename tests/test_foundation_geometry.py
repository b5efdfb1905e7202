"""ChassisVelocity and Pose from Python: precision, the position view and the shapes its
setter accepts and refuses."""

import gc
import struct

import foundation
import numpy as np
import pytest


def test_chassis_velocity_takes_integers():
    velocity = foundation.ChassisVelocity(1, 2, 3)
    assert (velocity.vx, velocity.vy, velocity.wz) == (1.0, 2.0, 3.0)
    assert all(type(v) is float for v in (velocity.vx, velocity.vy, velocity.wz))


def test_chassis_velocity_defaults_and_keywords():
    assert (foundation.ChassisVelocity().vx, foundation.ChassisVelocity().wz) == (0.0, 0.0)
    velocity = foundation.ChassisVelocity(wz=0.5, vx=1.0, vy=-1.0)
    assert (velocity.vx, velocity.vy, velocity.wz) == (1.0, -1.0, 0.5)


def test_chassis_velocity_keeps_double_precision():
    velocity = foundation.ChassisVelocity()
    velocity.vy = 0.1
    assert velocity.vy == 0.1


def test_chassis_velocity_needs_all_three():
    with pytest.raises(TypeError):
        foundation.ChassisVelocity(1, 2)


def test_pose_defaults():
    pose = foundation.Pose()
    assert pose.position.tolist() == [0.0, 0.0, 0.0]
    assert pose.heading == 0.0


def test_heading_is_single_precision():
    pose = foundation.Pose()
    pose.heading = 0.1
    nearest_float = struct.unpack("f", struct.pack("f", 0.1))[0]
    assert pose.heading == nearest_float
    assert pose.heading != 0.1


def test_position_reads_as_a_read_only_float32_view():
    pose = foundation.Pose()
    position = pose.position
    assert (position.shape, position.dtype, position.flags.writeable) == ((3,), np.float32, False)
    with pytest.raises(ValueError):
        position[0] = 1.0
    assert position.base is pose


def test_position_view_shows_later_assignments():
    pose = foundation.Pose()
    position = pose.position
    pose.position = [4.0, 5.0, 6.0]
    assert position.tolist() == [4.0, 5.0, 6.0]


def test_position_view_keeps_the_pose_alive():
    pose = foundation.Pose()
    pose.position = [1.0, 2.0, 3.0]
    position = pose.position
    del pose
    gc.collect()
    assert position.tolist() == [1.0, 2.0, 3.0]


ACCEPTED = {
    "list-of-ints": [1, 2, 3],
    "tuple": (1.0, 2.0, 3.0),
    "float64-array": np.array([1.0, 2.0, 3.0], dtype=np.float64),
    "float32-array": np.array([1.0, 2.0, 3.0], dtype=np.float32),
    "int64-array": np.array([1, 2, 3], dtype=np.int64),
    "column-3x1": np.array([[1.0], [2.0], [3.0]]),
    "nested-list-3x1": [[1], [2], [3]],
    "strided-view": np.array([1.0, 9.0, 2.0, 9.0, 3.0, 9.0])[::2],
    "fortran-column": np.asfortranarray(np.array([[1.0], [2.0], [3.0]])),
}


@pytest.mark.parametrize("value", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_position_accepts(value):
    pose = foundation.Pose()
    pose.position = value
    assert pose.position.tolist() == [1.0, 2.0, 3.0]


def test_position_converts_to_nearest_float32():
    pose = foundation.Pose()
    pose.position = [0.1, 1e-50, 16777217]
    assert pose.position.tolist() == np.array([0.1, 0.0, 16777216], dtype=np.float32).tolist()


REFUSED = {
    "four-elements": [1, 2, 3, 4],
    "two-elements": [1, 2],
    "row-1x3": np.array([[1.0, 2.0, 3.0]]),
    "matrix-3x3": np.eye(3),
    "column-3x1x1": np.ones((3, 1, 1)),
    "scalar": 1.0,
    "empty": [],
    "none": None,
    "string": "abc",
    "strings": ["a", "b", "c"],
    "ragged": [[1, 2], [3]],
    "dict": {"x": 1},
}


@pytest.mark.parametrize("value", REFUSED.values(), ids=REFUSED.keys())
def test_position_refuses_and_leaves_the_pose_unchanged(value):
    pose = foundation.Pose()
    pose.position = [7.0, 8.0, 9.0]
    pose.heading = 0.5
    before = repr(pose)
    with pytest.raises(TypeError):
        pose.position = value
    assert repr(pose) == before


def test_position_cannot_be_deleted():
    with pytest.raises(AttributeError):
        del foundation.Pose().position
