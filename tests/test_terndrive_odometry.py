"""terndrive's kinematics and odometry against geometry worked out by hand."""

import copy
import math
import numbers
import pickle
import re
import sys

import foundation
import numpy as np
import pytest
import terndrive

R, TRACK, TPR = 0.03, 0.15, 1440
TICK = 2 * math.pi * R / TPR  # metres of wheel travel per tick


@pytest.mark.parametrize(
    ("left", "right", "vx", "wz"),
    [
        (10.0, 10.0, 0.3, 0.0),  # straight: r * w
        (-5.0, 5.0, 0.0, 2.0),  # in place: r * (wr - wl) / track
        (4.0, 8.0, 0.18, 0.8),
    ],
)
def test_differential_drive_both_ways(left, right, vx, wz):
    drive = terndrive.DifferentialDrive(R, TRACK)
    chassis = drive.to_chassis(left, right)
    assert (chassis.vx, chassis.vy, chassis.wz) == pytest.approx((vx, 0.0, wz))
    assert drive.to_wheels(vx, wz) == pytest.approx((left, right))
    assert drive.to_wheels(chassis) == pytest.approx((left, right))


def test_differential_drive_cannot_move_sideways_and_checks_its_geometry():
    drive = terndrive.DifferentialDrive(R, TRACK)
    with pytest.raises(ValueError, match="vy: a differential drive cannot move sideways"):
        drive.to_wheels(foundation.ChassisVelocity(0.1, 0.1, 0.0))
    with pytest.raises(ValueError, match="track_width: must be positive"):
        terndrive.DifferentialDrive(R, 0.0)
    with pytest.raises(ValueError, match="ticks_per_rev: must be positive"):
        terndrive.DifferentialDrive(R, TRACK, ticks_per_rev=-4)
    assert drive.ticks_to_meters(TPR) == pytest.approx(2 * math.pi * R)
    calibration = drive.calibration(0.3, foundation.PidGains(1.0, 2.0, 0.0))
    assert calibration.ticks_to_rad == foundation.MotorCalibration().ticks_to_rad
    assert (calibration.vel_lpf_alpha, calibration.pid.ki) == (0.3, 2.0)


def arc(radius_cm, angle):
    """End pose of a counter-clockwise arc from the origin along +x."""
    return (radius_cm * math.sin(angle), radius_cm * (1 - math.cos(angle)), angle)


@pytest.mark.parametrize(
    ("left", "right", "expected"),
    [
        (TPR, TPR, (2 * math.pi * R * 100, 0.0, 0.0)),  # one revolution straight ahead
        (-TPR, -TPR, (-2 * math.pi * R * 100, 0.0, 0.0)),
        (-360, 360, (0.0, 0.0, 2 * 360 * TICK / TRACK)),  # turn in place
        # The centre travels (s_l + s_r) / 2 while turning by (s_r - s_l) / track.
        (3240, 4400, arc(100 * 3820 * TICK / (1160 * TICK / TRACK), 1160 * TICK / TRACK)),
    ],
    ids=["forward", "backward", "in-place", "arc"],
)
@pytest.mark.parametrize("updates", [1, 8, 40])  # all counts divide evenly
def test_odometry_follows_arcs_exactly_however_often_updated(left, right, expected, updates):
    odometry = terndrive.Odometry(R, TRACK)
    for i in range(1, updates + 1):
        pose = odometry.update(left * i // updates, right * i // updates)
    assert tuple(pose) == pytest.approx(expected, abs=1e-9)
    assert odometry.pose == pose


def test_odometry_heading_wraps_and_start_is_honoured():
    quarter = round(math.pi / 4 * TRACK / TICK)  # ticks per wheel for a quarter turn in place
    odometry = terndrive.Odometry(R, TRACK, start=(10.0, -5.0, 3.0), ticks=(500, 500))
    pose = odometry.update(500 - quarter, 500 + quarter)
    turned = 2 * quarter * TICK / TRACK
    assert pose.theta == pytest.approx(3.0 + turned - 2 * math.pi)
    assert -math.pi <= pose.theta <= math.pi
    assert (pose.x, pose.y) == (10.0, -5.0)
    # Driving on along the new heading.
    pose = odometry.update(500 - quarter + 1000, 500 + quarter + 1000)
    assert pose.x == pytest.approx(10.0 + 100 * 1000 * TICK * math.cos(3.0 + turned))
    assert pose.y == pytest.approx(-5.0 + 100 * 1000 * TICK * math.sin(3.0 + turned))


def test_odometry_counts_far_from_zero_stay_exact():
    base = 2**62 + 1
    odometry = terndrive.Odometry(R, TRACK, ticks=(base, -base))
    pose = odometry.update(base + 1, -base + 1)
    assert pose.x == pytest.approx(100 * TICK, rel=1e-12)
    assert odometry.ticks == (base + 1, -base + 1)


def test_odometry_reset_and_foundation_pose():
    odometry = terndrive.Odometry(R, TRACK)
    odometry.update(1000, 1000)
    assert odometry.distance == pytest.approx(100 * 1000 * TICK)
    odometry.reset((1.0, 2.0, 7.0))
    assert odometry.pose == (1.0, 2.0, pytest.approx(7.0 - 2 * math.pi))
    assert odometry.distance == 0.0
    # Travel counts from the last update's ticks, not from zero.
    pose = odometry.update(1010, 1010)
    assert pose.x == pytest.approx(1.0 + 100 * 10 * TICK * math.cos(7.0))
    p = odometry.foundation_pose()
    assert isinstance(p, foundation.Pose)
    assert p.position.tolist() == np.float32([pose.x, pose.y, 0.0]).tolist()
    assert p.heading == float(np.float32(pose.theta))


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda o: o.update(1.5, 2), TypeError, "left_ticks: expected whole encoder ticks"),
        (lambda o: o.update(1, True), TypeError, "right_ticks: expected whole encoder ticks"),
        (
            lambda o: o.reset((1.0, 2.0)),
            ValueError,
            r"pose: expected \(x, y, theta\), got 2 values",
        ),
        (lambda o: o.reset((0, 0, math.inf)), ValueError, "pose.theta: must be finite"),
    ],
)
def test_odometry_refuses_bad_values(call, error, message):
    odometry = terndrive.Odometry(R, TRACK)
    with pytest.raises(error, match=message):
        call(odometry)
    assert odometry.pose == (0.0, 0.0, 0.0)


def test_reset_takes_the_encoders_counts_at_the_reset():
    odometry = terndrive.Odometry(R, TRACK)
    odometry.update(1000, 1000)
    # The encoders are zeroed at the reset: the next update counts from (0, 0), not 1000.
    odometry.reset((50.0, 0.0, 0.0), ticks=(0, 0))
    assert odometry.ticks == (0, 0)
    assert odometry.update(10, 10) == pytest.approx((50.0 + 100 * 10 * TICK, 0.0, 0.0))


@pytest.mark.parametrize(
    ("wheel_radius", "track_width", "message"),
    [
        (R, 0.0, "track_width: must be positive"),
        (R, 1e-300, "track_width: must be from 1e-06 to 1e+06 m to integrate, got 1e-300"),
        (R, math.inf, "track_width: must be finite"),
        (R, math.nan, "track_width: must be finite"),
        (5e-324, TRACK, "wheel_radius: must be from 1e-06 to 1e+06 m to integrate"),
        (1e300, TRACK, "wheel_radius: must be from 1e-06 to 1e+06 m to integrate"),
    ],
)
def test_geometry_that_cannot_be_integrated_is_refused(wheel_radius, track_width, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        terndrive.Odometry(wheel_radius, track_width)


@pytest.mark.parametrize(
    ("geometry", "bad", "error"),
    [
        # Travel too large for a float: the difference of the counts cannot be converted.
        ((R, TRACK, TPR), (10**400, 10**400), OverflowError),
        # Travel a float holds, but a pose beyond a float's range.
        ((1e6, 1e-6, 1), (10**302, -(10**302)), ValueError),
        ((R, TRACK, TPR), (1.5, 2), TypeError),
        ((R, TRACK, TPR), (10, 10, math.nan), ValueError),
    ],
    ids=["overflow", "infinite-pose", "not-a-count", "bad-heading"],
)
def test_an_update_that_raises_loses_no_travel(geometry, bad, error):
    odometry = terndrive.Odometry(*geometry)
    before = odometry.update(100, 100)
    with pytest.raises(error):
        odometry.update(*bad)
    assert odometry.pose == before and odometry.ticks == (100, 100)
    # The next good update moves by all the travel since the last good one.
    reference = terndrive.Odometry(*geometry)
    reference.update(100, 100)
    assert odometry.update(300, 300) == reference.update(300, 300)
    assert odometry.distance == reference.distance


def test_the_gyro_turns_the_estimate_and_its_offset_is_taken_where_the_pose_is_set():
    quarter = round(math.pi / 4 * TRACK / TICK)  # ticks per wheel for a quarter turn in place
    # The gyro reads 1.0 rad where the robot's heading is 0.3: its offset is -0.7.
    odometry = terndrive.Odometry(R, TRACK, start=(0.0, 0.0, 0.3), heading=1.0)
    # The wheels slip: they report a quarter turn, the gyro an eighth.
    pose = odometry.update(-quarter, quarter, heading=1.0 + math.pi / 4)
    assert pose == pytest.approx((0.0, 0.0, 0.3 + math.pi / 4))
    # Straight on while the gyro says the robot turned a little: an arc with the gyro's turn.
    pose = odometry.update(1000 - quarter, 1000 + quarter, heading=1.1 + math.pi / 4)
    s, turn = 100 * 1000 * TICK, 0.1
    mid = 0.3 + math.pi / 4 + turn / 2
    chord = s * math.sin(turn / 2) / (turn / 2)
    assert pose == pytest.approx((chord * math.cos(mid), chord * math.sin(mid), mid + turn / 2))
    # Reset with the gyro's reading there: the offset is taken anew.
    odometry.reset((10.0, 10.0, 0.0), ticks=(0, 0), heading=-2.0)
    assert odometry.update(0, 0, heading=-2.0 + 0.5).theta == pytest.approx(0.5)


def test_without_a_heading_at_the_reset_the_first_update_with_one_takes_the_offset():
    odometry = terndrive.Odometry(R, TRACK, start=(0.0, 0.0, 1.0))
    pose = odometry.update(-100, 100, heading=3.0)  # offset from the wheels' turn here
    wheels = 1.0 + 200 * TICK / TRACK
    assert pose.theta == pytest.approx(wheels)
    assert odometry.update(-100, 100, heading=3.2).theta == pytest.approx(wheels + 0.2)
    # An update without a heading turns by the wheels.
    assert odometry.update(-200, 200).theta == pytest.approx(wheels + 0.2 + 200 * TICK / TRACK)


# The Python body of Odometry.update, which takes every call the native core declines.
BODY = terndrive.Odometry.update.__wrapped__


def state(odometry):
    """Everything an update leaves behind, floats by their exact bits (repr round-trips)."""
    return repr((odometry.pose, odometry.ticks, odometry.distance, odometry._offset))


def gyro_run(turn_per_step, count=int, angle=float):
    """Counts and gyro readings of a robot turning by `turn_per_step` rad while driving, the
    counts made by `count` and the readings by `angle`."""
    return [
        (count(40 * i - 7 * i), count(40 * i + 9 * i), angle(0.25 + turn_per_step * i))
        for i in range(1, 60)
    ]


class Angle(float):
    """A float subclass, which the checks take as a number."""


class Count(int):
    """An int subclass, which the checks take as a count."""


class Odd:
    """Registered as numbers.Integral, so a count and a number to the checks; int() and float()
    give what `convert` returns (anything) or raise what it raises."""

    def __init__(self, convert):
        self.convert = convert

    def __int__(self):
        return self.convert()

    __float__ = __int__


numbers.Integral.register(Odd)


def refuse():
    raise ArithmeticError("no value here")


@pytest.mark.parametrize(
    ("start", "options", "updates"),
    [
        ((0.0, 0.0, 0.0), {}, [(37 * i, 37 * i) for i in range(1, 60)]),  # straight
        ((5.0, -3.0, 2.5), {}, [(11 * i, 53 * i) for i in range(1, 60)]),  # arc, wraps at pi
        ((0.0, 0.0, -3.0), {}, [(-25 * i, 25 * i) for i in range(1, 60)]),  # spin in place
        ((1.0, 2.0, 0.5), {}, [((-1) ** i * 7 * i, 3 * i * i) for i in range(1, 60)]),
        # The gyro's offset taken at the first update that gives a heading.
        ((0.0, 0.0, 1.0), {}, gyro_run(0.21)),
        # ... or at construction; headings given as ints, then updates without one.
        ((0.0, 0.0, 1.0), {"heading": 3}, [(5, 9, 4), (10, 20, 5), (30, 40, None)]),
        # Counts far from zero, and a wheel with one tick a revolution.
        (
            (0.0, 0.0, 0.0),
            {"ticks": (2**62, -(2**62))},
            [(2**62 + 9 * i, 3 * i - 2**62) for i in range(9)],
        ),
        # numpy's scalars and subclasses of int and float, converted as the checks convert them.
        ((5.0, -3.0, 2.5), {}, [(np.int64(11 * i), np.uint8(4 * i)) for i in range(1, 60)]),
        ((0.0, 0.0, 1.0), {}, gyro_run(0.21, np.int64, np.float32)),
        ((0.0, 0.0, 1.0), {"heading": 0.5}, gyro_run(-0.13, Count, np.float64)),
        ((0.0, 0.0, 1.0), {}, gyro_run(0.07, np.int32, Angle)),
    ],
    ids=[
        "straight",
        "arc",
        "spin",
        "jitter",
        "gyro-first-update",
        "gyro-at-start",
        "far-counts",
        "int64-uint8",
        "int64-float32-gyro",
        "int-subclass-float64-gyro",
        "int32-float-subclass-gyro",
    ],
)
def test_the_native_core_and_the_python_body_agree_bit_for_bit(start, options, updates):
    native, body = (terndrive.Odometry(R, TRACK, start=start, **options) for _ in range(2))
    for left, right, *heading in updates:
        args = (left, right, *heading)
        assert repr(native.update(*args)) == repr(BODY(body, *args))
        assert state(native) == state(body)
    assert type(native.pose) is terndrive.OdometryPose


@pytest.mark.parametrize(
    ("options", "bad", "error"),
    [
        ({}, (10**302, 10**302), "gives a pose beyond a float's range; nothing was recorded"),
        ({}, (10**302, -(10**302)), "math domain error"),  # the sine of an infinite turn
        # Within 64 bits: the gyro's turn overflows, which the core leaves to the body.
        ({"heading": -1.7e308}, (0, 0, 1.7e308), "math domain error"),
        ({}, (10, 10, math.inf), "heading: must be finite"),
    ],
    ids=["infinite-travel", "infinite-turn", "gyro-overflow", "infinite-heading"],
)
def test_an_update_the_body_refuses_is_refused_alike_and_records_nothing(options, bad, error):
    native, body = (terndrive.Odometry(1e6, 1e-6, 1, **options) for _ in range(2))
    native.update(100, 100)
    BODY(body, 100, 100)
    before = state(native)
    with pytest.raises(ValueError, match=re.escape(error)):
        native.update(*bad)
    with pytest.raises(ValueError, match=re.escape(error)):
        BODY(body, *bad)
    assert state(native) == state(body) == before


def test_plain_calls_run_no_python_frame_unless_the_fast_paths_are_off():
    from opticline import _sim

    odometry = terndrive.Odometry(R, TRACK)
    frames = []
    sys.setprofile(lambda frame, event, arg: frames.append((event, frame.f_code)))
    try:
        odometry.update(10, 20)
        odometry.update(left_ticks=30, right_ticks=40, heading=0.5)
        odometry.update(2**70, 60)  # travel beyond 64 bits takes the body
    finally:
        sys.setprofile(None)
    body_runs = frames.count(("call", BODY.__code__))
    assert body_runs == (1 if _sim.FAST_CALLS else 3)


def outcome(update, odometry, args):
    """What `update(odometry, *args)` gives: the pose's repr, or the error's type and message."""
    try:
        return repr(update(odometry, *args))
    except Exception as error:
        return type(error), str(error)


# Arguments besides plain ints and floats: (id, arguments, whether the native core answers once
# the checks have accepted their types). Declined calls get the body's result or error.
NOT_PLAIN = [
    ("int64-uint8", (np.int64(500), np.uint8(200)), True),
    ("int-subclass", (Count(500), 300), True),
    ("float32-heading", (500, 300, np.float32(0.5)), True),
    ("float64-heading", (np.int64(500), 300, np.float64(-2.5)), True),
    ("float-subclass-heading", (500, 300, Angle(3.0)), True),
    ("int64-heading", (500, 300, np.int64(2)), True),
    ("count-beyond-64-bits", (Odd(lambda: 2**70), 300), False),
    ("int-raises", (Odd(refuse), 300), False),
    ("int-returns-str", (500, Odd(lambda: "7")), False),
    ("int-returns-bool", (Odd(lambda: True), 300), False),  # deprecated: an error here
    ("float-raises", (500, 300, Odd(refuse)), False),
    ("float-returns-int", (500, 300, Odd(lambda: 1)), False),
    ("float-infinite", (500, 300, Odd(lambda: math.inf)), False),
    ("float64-nan-heading", (500, 300, np.float64("nan")), False),
    ("bool", (True, 300), False),
    ("bool-heading", (500, 300, False), False),
    ("numpy-bool", (np.bool_(True), 300), False),
    ("float64-count", (500, np.float64(300.0)), False),
]


@pytest.mark.parametrize(
    ("args", "native"), [row[1:] for row in NOT_PLAIN], ids=[row[0] for row in NOT_PLAIN]
)
def test_values_of_accepted_types_are_converted_natively_as_the_checks_convert_them(args, native):
    from opticline import _sim

    fast, body = (terndrive.Odometry(R, TRACK, start=(1.0, 2.0, 0.5)) for _ in range(2))
    # The first call hands the checks the types, which they accept or refuse; the second finds
    # an accepted type in the native core's table.
    frames = []
    for _ in range(2):
        frames.clear()
        sys.setprofile(lambda frame, event, arg: frames.append((event, frame.f_code)))
        try:
            result = outcome(terndrive.Odometry.update, fast, args)
        finally:
            sys.setprofile(None)
        assert result == outcome(BODY, body, args)
        assert state(fast) == state(body)
    assert frames.count(("call", BODY.__code__)) == (0 if native and _sim.FAST_CALLS else 1)


def test_a_subclass_and_copies_behave_as_before():
    class Logged(terndrive.Odometry):
        track_width = property(lambda self: 2 * TRACK, lambda self, value: None)

        def update(self, left_ticks, right_ticks, heading=None):
            self.calls = getattr(self, "calls", 0) + 1
            return super().update(left_ticks, right_ticks, heading)

    logged = Logged(R, TRACK)
    reference = terndrive.Odometry(R, 2 * TRACK)
    for i in range(1, 5):
        assert repr(logged.update(-10 * i, 30 * i)) == repr(reference.update(-10 * i, 30 * i))
    assert logged.calls == 4
    duplicate = copy.deepcopy(reference)
    assert repr(duplicate.update(0, 200)) == repr(reference.update(0, 200))
    assert pickle.loads(pickle.dumps(reference)).pose == reference.pose
