"""Conversions between terndrive and robotpy-wpimath (installed with the `libtern[wpimath]` extra),
for its trajectories, profiles and controllers on our odometry and wheel controllers.

terndrive keeps poses in cm and wheel speeds in rad/s of the wheel; wpimath works in SI units,
poses in m and wheel travel in m. Every conversion between the two is here:

- `to_pose2d` and `from_pose2d`: a pose (x, y in cm, theta in rad) to and from a `Pose2d`;
- `wheel_positions`: encoder counts to a `DifferentialDriveWheelPositions` (m of travel);
- `to_feedforward` and `from_feedforward`: a characterization (its continuous coefficients, per
  rad/s of the wheel) to and from a `SimpleMotorFeedforwardMeters` (per m/s of the ground);
- `wheel_targets`: a `ChassisSpeeds` (m/s, rad/s) to the two wheel speeds (rad/s).

`import terndrive` never imports wpimath; `import terndrive.wpimath` does.
"""

from __future__ import annotations

from collections.abc import Iterable

import foundation

try:
    from wpimath.controller import SimpleMotorFeedforwardMeters
    from wpimath.geometry import Pose2d, Rotation2d
    from wpimath.kinematics import ChassisSpeeds, DifferentialDriveWheelPositions
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError(
        "terndrive.wpimath needs robotpy-wpimath: pip install 'libtern[wpimath]'"
    ) from error

from . import _checks
from .characterization import CharacterizationResult
from .kinematics import DifferentialDrive
from .odometry import OdometryPose, wrap_angle

__all__ = [
    "from_feedforward",
    "from_pose2d",
    "to_feedforward",
    "to_pose2d",
    "wheel_positions",
    "wheel_targets",
]

#: Centimetres per metre: our poses are in cm, wpimath's in m.
CM_PER_M = 100.0


def to_pose2d(pose: Iterable[float]) -> Pose2d:
    """A `Pose2d` (m, rad) of `pose`: an `OdometryPose`, a `ternsim.Pose` or (x, y, theta) with x
    and y in cm and theta in rad."""
    items = tuple(pose)
    if len(items) != 3:
        raise ValueError(f"pose: expected (x, y, theta), got {len(items)} values")
    x, y, theta = (_checks.number(f"pose.{f}", v) for f, v in zip("x y theta".split(), items))
    return Pose2d(x / CM_PER_M, y / CM_PER_M, Rotation2d(theta))


def from_pose2d(pose: Pose2d) -> OdometryPose:
    """The `OdometryPose` (x, y in cm, theta in rad within -pi..pi) of a `Pose2d`."""
    if not isinstance(pose, Pose2d):
        raise TypeError(f"pose: expected a wpimath Pose2d, got {type(pose).__name__}")
    return OdometryPose(
        pose.X() * CM_PER_M, pose.Y() * CM_PER_M, wrap_angle(pose.rotation().radians())
    )


def wheel_positions(
    drive: DifferentialDrive, left_ticks: int, right_ticks: int
) -> DifferentialDriveWheelPositions:
    """The wheels' travel (m) of the encoder counts `left_ticks` and `right_ticks` of `drive`."""
    positions = DifferentialDriveWheelPositions()
    positions.left = drive.ticks_to_meters(_checks.ticks("left_ticks", left_ticks))
    positions.right = drive.ticks_to_meters(_checks.ticks("right_ticks", right_ticks))
    return positions


def wheel_targets(drive: DifferentialDrive, speeds: ChassisSpeeds) -> tuple[float, float]:
    """The wheel speeds (left, right) in rad/s of `drive` for a `ChassisSpeeds` (vx in m/s, omega
    in rad/s; its vy must be 0)."""
    if not isinstance(speeds, ChassisSpeeds):
        raise TypeError(f"speeds: expected a wpimath ChassisSpeeds, got {type(speeds).__name__}")
    return drive.to_wheels(foundation.ChassisVelocity(speeds.vx, speeds.vy, speeds.omega))


def to_feedforward(
    characterization: CharacterizationResult | foundation.Feedforward,
    wheel_radius: float,
    period: float = 0.02,
) -> SimpleMotorFeedforwardMeters:
    """A `SimpleMotorFeedforwardMeters` for a wheel of `wheel_radius` (m) run every `period` (s):
    a characterization's continuous coefficients, or a `foundation.Feedforward` taken as
    continuous, from per rad/s of the wheel to per m/s of the ground (kV and kA over the
    radius; kS stays, in the command's units)."""
    if isinstance(characterization, CharacterizationResult):
        ff = characterization.continuous
    elif isinstance(characterization, foundation.Feedforward):
        ff = characterization
    else:
        raise TypeError(
            "characterization: expected a CharacterizationResult or a foundation.Feedforward, "
            f"got {type(characterization).__name__}"
        )
    radius = _checks.number("wheel_radius", wheel_radius, positive=True)
    period = _checks.number("period", period, positive=True)
    return SimpleMotorFeedforwardMeters(ff.kS, ff.kV / radius, ff.kA / radius, period)


def from_feedforward(
    feedforward: SimpleMotorFeedforwardMeters, wheel_radius: float
) -> foundation.Feedforward:
    """The continuous coefficients of a `SimpleMotorFeedforwardMeters`, per rad/s of a wheel of
    `wheel_radius` (m)."""
    if not isinstance(feedforward, SimpleMotorFeedforwardMeters):
        raise TypeError(
            "feedforward: expected a wpimath SimpleMotorFeedforwardMeters, got "
            f"{type(feedforward).__name__}"
        )
    radius = _checks.number("wheel_radius", wheel_radius, positive=True)
    return foundation.Feedforward(
        feedforward.getKs(), feedforward.getKv() * radius, feedforward.getKa() * radius
    )
