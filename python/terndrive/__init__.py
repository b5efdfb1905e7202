"""Robot-side drive code: wheel kinematics, odometry from wheel encoders, wheel velocity control
and motor characterization.

Everything here reads encoder ticks and writes commands through plain values and callables, so
the same program runs against the simulator (`ternsim.read_encoder`, `Simulation.drive`) and
on a robot. It needs `foundation` and numpy, and matplotlib only to save a plot.

    import terndrive

    drive = terndrive.DifferentialDrive(wheel_radius=0.03, track_width=0.15)
    odometry = terndrive.Odometry(wheel_radius=0.03, track_width=0.15)
    pose = odometry.update(left_ticks, right_ticks)      # x, y in cm, theta in rad
    left, right = drive.to_wheels(0.2, 0.5)              # rad/s for 0.2 m/s, 0.5 rad/s

Units: wheel speeds and commands in rad/s of the wheel (the simulator's motor command unit),
chassis velocities in m/s and rad/s, poses in cm and rad (counter-clockwise, 0 along +x).
"""

from .characterization import (
    CharacterizationError,
    CharacterizationResult,
    DriveCharacterization,
    Sample,
    characterize,
    characterize_drive,
    continuous_feedforward,
)
from .control import WheelVelocityController
from .estimator import PoseEstimator
from .kinematics import DEFAULT_TICKS_PER_REV, DifferentialDrive
from .odometry import Odometry, OdometryPose

__all__ = [
    "DEFAULT_TICKS_PER_REV",
    "CharacterizationError",
    "CharacterizationResult",
    "DifferentialDrive",
    "DriveCharacterization",
    "Odometry",
    "OdometryPose",
    "PoseEstimator",
    "Sample",
    "WheelVelocityController",
    "characterize",
    "characterize_drive",
    "continuous_feedforward",
]
