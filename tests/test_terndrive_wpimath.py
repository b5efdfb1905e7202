"""terndrive.wpimath: our units (cm poses, rad/s of the wheel) against robotpy-wpimath's SI ones."""

import math
import subprocess
import sys

import foundation
import pytest
import terndrive

wpimath = pytest.importorskip("wpimath")
convert = pytest.importorskip("terndrive.wpimath")
from wpimath.geometry import Pose2d, Rotation2d  # noqa: E402
from wpimath.kinematics import ChassisSpeeds  # noqa: E402


@pytest.mark.parametrize(
    "pose",
    [(0.0, 0.0, 0.0), (150.0, -20.5, 3.0), (-1.0, 2.0, -math.pi / 2)],
)
def test_poses_convert_between_cm_and_m(pose):
    converted = convert.to_pose2d(pose)
    assert (converted.X(), converted.Y()) == pytest.approx((pose[0] / 100, pose[1] / 100))
    assert converted.rotation().radians() == pytest.approx(pose[2])
    assert tuple(convert.from_pose2d(converted)) == pytest.approx(pose)
    # An odometry estimate converts as it is.
    assert convert.to_pose2d(terndrive.OdometryPose(*pose)) == converted


def test_a_pose2d_heading_comes_back_within_pi():
    back = convert.from_pose2d(Pose2d(1.0, 2.0, Rotation2d(3 * math.pi / 2)))
    assert back == pytest.approx((100.0, 200.0, -math.pi / 2))


def test_encoder_counts_become_wheel_travel_and_chassis_speeds_wheel_speeds():
    drive = terndrive.DifferentialDrive(0.03, 0.15, ticks_per_rev=1440)
    positions = convert.wheel_positions(drive, 1440, -720)
    assert (positions.left, positions.right) == pytest.approx((2 * math.pi * 0.03, -math.pi * 0.03))
    assert convert.wheel_targets(drive, ChassisSpeeds(0.3, 0.0, 2.0)) == pytest.approx((5.0, 15.0))


def test_characterization_to_simple_motor_feedforward_and_back():
    continuous = foundation.Feedforward(0.2, 1.05, 0.1)  # per rad/s of a 3 cm wheel
    ff = convert.to_feedforward(continuous, 0.03, period=0.01)
    assert (ff.getKs(), ff.getKv(), ff.getKa()) == pytest.approx((0.2, 35.0, 10 / 3))
    assert ff.getDt() == pytest.approx(0.01)
    # Holding 0.3 m/s is holding 10 rad/s: the command kS + kV v is the same.
    assert ff.calculate(0.3) == pytest.approx(0.2 + 1.05 * 10.0)
    back = convert.from_feedforward(ff, 0.03)
    assert (back.kS, back.kV, back.kA) == pytest.approx((0.2, 1.05, 0.1))


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: convert.to_pose2d((1.0, 2.0)), ValueError, "pose: expected (x, y, theta)"),
        (lambda: convert.to_pose2d((1.0, 2.0, math.nan)), ValueError, "pose.theta: must be finite"),
        (lambda: convert.from_pose2d((1.0, 2.0, 0.0)), TypeError, "expected a wpimath Pose2d"),
        (
            lambda: convert.to_feedforward("ff", 0.03),
            TypeError,
            "expected a CharacterizationResult",
        ),
        (
            lambda: convert.to_feedforward(foundation.Feedforward(), 0.0),
            ValueError,
            "wheel_radius: must be positive",
        ),
    ],
)
def test_conversion_refusals(call, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


def test_terndrive_alone_does_not_import_wpimath():
    code = "import sys, terndrive; print('wpimath' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
