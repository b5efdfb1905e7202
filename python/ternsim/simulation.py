"""A simulated robot in a world, attached to the mock platform that `opticline`'s sensors read."""

from __future__ import annotations

import _thread
import os

from . import _checks
from ._checks import FieldError
from .model import (
    SEED_MAX,
    DistanceSensor,
    FloorSensor,
    Pose,
    Robot,
    TimedPose,
    World,
    check_sensors,
)
from .platform import (
    COMMAND,
    MOTOR_INDEX,
    PORT,
    SECONDS,
    native,
    native_fast_path,
    native_fast_property,
)

# numpy is imported when an array is asked for (type checkers see it and typing imported here).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any

    import numpy as np
    from numpy.typing import NDArray
    from opticline._sim import TrajectoryStore

    from .model import Sensor, _MountedSensor

_native = native()
_set_motor_command = _native.set_motor_command
_set_drive_commands = _native.set_drive_commands
_sample = _native.sample
_native_state = _native.state
_read_gyro = _native.read_gyro
_make_tuple = tuple.__new__

#: Poses a trajectory keeps unless told otherwise: over an hour of steps at 50 per second.
TRAJECTORY_CAPACITY = _native.DEFAULT_TRAJECTORY_CAPACITY

# The handle whose simulation is attached to the platform (there is one platform per process).
_attached: Simulation | None = None


def _native_config(
    world: World, robot: Robot, sensors: Iterable[Sensor], seed: int, trajectory_capacity: int
) -> dict[str, Any]:
    return {
        **robot._native_config(),
        "world": {
            "width": world.width,
            "height": world.height,
            "elements": [w._native_record() for w in world.walls]
            + [m._native_record() for m in world.marks],
            "floorReflectance": world.floor_reflectance,
        },
        "sensors": [s._native_record() for s in sensors],
        "noiseSeed": seed,
        "trajectoryCapacity": trajectory_capacity,
    }


@native_fast_path("read_gyro")
def read_gyro() -> float:
    """What the attached simulation's gyro reads: the robot's heading turned since the start
    (rad, counter-clockwise, unwrapped, as small robots' inertial units report it) plus the
    robot's `gyro_bias` and the drift of `gyro_bias_walk` integrated so far, plus a fresh draw of
    `gyro_noise` on every call. With those at 0 it is `Simulation.heading` exactly. No simulated
    time passes. RuntimeError when no simulation is attached."""
    return _read_gyro()


def _check_robot(robot: object) -> Robot:
    if not isinstance(robot, Robot):
        raise FieldError("robot", f"expected a Robot, got {_checks.show(robot)}")
    return robot


def _four(values: Sequence[float]) -> tuple[float, float, float, float]:
    a, b, c, d = values
    return (a, b, c, d)


class Simulation:
    """A world, a robot and the sensors mounted on it.

    `attach` puts it on the platform: from then on every analog read of a port with a simulated
    sensor is answered by the simulation, and (while enabled) advances it by the time elapsed on
    the clock (see `ternsim.platform`). Only one simulation is attached at a time; attaching
    another detaches this one. After `detach` the handle keeps the final state for reading.

    `seed` (0 to 2**32 - 1) seeds the noise of the reflectance sensors: each sensor draws from a
    generator of its own, seeded with the seed and its port, so on the deterministic clock a run
    repeats exactly. The trajectory keeps the last `trajectory_capacity` poses (the oldest go
    first), so a long-running program runs in bounded memory. `attached_at` is the clock's
    reading (`ternsim.now()`) at the last attach, where the trajectory's times `t` start.
    """

    def __init__(
        self,
        world: World,
        robot: Robot | None = None,
        sensors: Iterable[_MountedSensor] = (),
        *,
        seed: int = 0,
        trajectory_capacity: int = TRAJECTORY_CAPACITY,
    ) -> None:
        if not isinstance(world, World):
            raise FieldError("world", f"expected a World, got {_checks.show(world)}")
        self.world = world
        self._robot = _check_robot(Robot() if robot is None else robot)
        self.sensors = check_sensors(sensors)
        self.seed = _checks.integer("seed", seed, 0, SEED_MAX)
        self.trajectory_capacity = _checks.integer(
            "trajectory_capacity", trajectory_capacity, 0, 2**62
        )
        # The poses fetched so far, kept natively (about 20 bytes a pose): arrays, TimedPose
        # lists and the path length are made from it.
        self._trajectory = _native.TrajectoryStore(self.trajectory_capacity)
        # Held while the trajectory is fetched and read, or started afresh; reentrant, since a
        # read holds it around the fetch, which takes it too.
        self._trajectory_lock = _thread.RLock()
        self._final: dict[str, Any] | None = None
        self._ever_attached = False
        self.attached_at: float | None = None

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> Simulation:
        """The simulation described by a world file (see `ternsim.load_world`)."""
        from .worldfile import load_world

        scene = load_world(path)
        return cls(scene.world, scene.robot, scene.sensors, seed=scene.seed)

    # Attaching.

    def attach(self, enabled: bool = True) -> Simulation:
        """Builds the simulation afresh from the world, robot and sensors as they are now (robot
        at its start pose, wheels at rest, empty trajectory) and attaches it to the platform;
        returns self. Changes to the world made later take effect at the next attach."""
        global _attached
        enabled = _checks.boolean("enabled", enabled)
        if _attached is not None and _attached is not self:
            _attached._keep_final_state()
        _native.attach(
            _native_config(
                self.world, self.robot, self.sensors, self.seed, self.trajectory_capacity
            ),
            enabled,
        )
        _attached = self
        with self._trajectory_lock:
            self._trajectory = _native.TrajectoryStore(self.trajectory_capacity)
            self._final = None
        self._ever_attached = True
        # The clock's reading at the attach, where the trajectory's simulated time starts.
        self.attached_at = _native.now()
        self._register_fast_paths()
        return self

    def detach(self) -> None:
        """Takes the simulation off the platform; reads fall back to the stored port values."""
        global _attached
        if _attached is self:
            self._keep_final_state()
            _native.detach()
            _attached = None

    @property
    def attached(self) -> bool:
        return _attached is self

    @property
    def robot(self) -> Robot:
        """The robot; a new one takes effect at the next attach, except for the motors that
        `drive` commands, which are the new robot's at once."""
        return self._robot

    @robot.setter
    def robot(self, robot: Robot) -> None:
        self._robot = _check_robot(robot)
        if _attached is self:
            self._register_fast_paths()

    def set_enabled(self, enabled: bool) -> None:
        """Whether analog reads advance simulated time (a disabled simulation still answers reads
        of its sensors, but stands still)."""
        self._require_attached()
        _native.set_enabled(_checks.boolean("enabled", enabled))

    # Driving.

    @native_fast_path("Simulation.set_motor", index=MOTOR_INDEX, command=COMMAND)
    def set_motor(self, index: int, command: float) -> None:
        """Sets the target wheel speed (rad/s) of motor command index 0..3."""
        if _attached is not self:
            self._require_attached()
        _set_motor_command(index, command)

    def set_motors(self, commands: Sequence[float]) -> None:
        """Sets all four motor commands (rad/s) at once."""
        values = _checks.sequence("commands", commands, 4)
        checked = [COMMAND.check(f"commands[{i}]", v) for i, v in enumerate(values)]
        self._require_attached()
        for i, value in enumerate(checked):
            _set_motor_command(i, value)

    @native_fast_path("Simulation.drive", left=COMMAND, right=COMMAND)
    def drive(self, left: float, right: float) -> None:
        """Differential drive: sets the commands of the left and the right motor (rad/s, before
        the robot's inversions, as a program on the real robot would write them)."""
        # The fast path answers only while the attached robot has a differential drive.
        robot = self._robot
        if robot.drive != "differential":
            drive = _checks.show(robot.drive)
            raise FieldError("drive", f"drive(left, right) needs a differential drive, not {drive}")
        if _attached is not self:
            self._require_attached()
        _set_drive_commands(robot.left_motor, left, robot.right_motor, right)

    def stop(self) -> None:
        """Sets every motor command to 0."""
        self.set_motors((0.0, 0.0, 0.0, 0.0))

    # Reading the state.

    @native_fast_property("Simulation.pose", Pose)
    def pose(self) -> Pose:
        """The robot's pose now (x, y in cm, theta in rad)."""
        # tuple's own constructor makes the same Pose as Pose(x, y, theta), without its frame.
        return _make_tuple(Pose, self._field("pose", _native.pose))

    @property
    def motor_commands(self) -> tuple[float, float, float, float]:
        """The commands of motors 0..3 (rad/s)."""
        return _four(self._field("motorCommands", _native.motor_commands))

    @property
    def wheel_speeds(self) -> tuple[float, float, float, float]:
        """Speeds of wheels 0..3 (rad/s; differential drive: 0 left, 1 right)."""
        return _four(self._field("wheelSpeeds", _native.wheel_speeds))

    @property
    def ground_speeds(self) -> tuple[float, float, float, float]:
        """Rolling rates of wheels 0..3 over the ground (rad/s of the wheel): `wheel_speeds`,
        except while a wheel slips (`Robot.traction`), when the difference is the slip. Times the
        wheel's true radius (`wheel_radius` x its `wheel_radius_scales` entry) it is m/s."""
        return _four(self._field("groundSpeeds", _native.ground_speeds))

    @property
    def wheel_travel(self) -> tuple[float, float, float, float]:
        """Integrated speed of wheels 0..3 (rad, summed in 64-bit floats); times the wheel radius it
        is metres."""
        return _four(self._field("wheelTravel", _native.wheel_travel))

    @property
    def encoder_ticks(self) -> tuple[int, ...]:
        """Encoder counts of motor command indices 0..3, as `ternsim.read_encoder` reads them."""
        return tuple(self._field("encoderTicks", _native.encoder_ticks))

    @property
    def angular_velocity(self) -> float:
        """Turn rate of the chassis in the last step (rad/s, counter-clockwise)."""
        rate: float = self._field("angularVelocity", _native.angular_velocity)
        return rate

    @property
    def heading(self) -> float:
        """The true heading turned since the start (rad, counter-clockwise), unwrapped: the sum
        of every step's turn, a wall's deflection included. What `ternsim.read_gyro` measures,
        without the gyro's bias, drift and noise; `pose.theta` is the start heading plus it,
        wrapped to -pi..pi."""
        heading: float = self._field("heading", _native.heading)
        return heading

    @property
    def trajectory(self) -> list[TimedPose]:
        """The pose after each simulation step, moved or not, with the simulated time it
        was reached in `t`, oldest first (the start pose is not included); at most the last
        `trajectory_capacity` of them. A new list each time: `trajectory_array()` holds the
        same poses in an array, without an object per pose."""
        with self._trajectory_lock:
            return self._fetch_trajectory().timed_poses(TimedPose)

    def trajectory_array(self) -> NDArray[np.float64]:
        """The poses of `trajectory` as a numpy float64 array of shape (n, 4), one row of x, y
        (cm), theta (rad) and t (s) per pose: for scoring and plotting whole runs at once."""
        import numpy as np

        with self._trajectory_lock:
            store = self._fetch_trajectory()
            flat = np.empty(4 * len(store), np.float64)
            store.copy_into(flat)
        return flat.reshape(-1, 4)

    def _fetch_trajectory(self) -> TrajectoryStore:
        """The store of the poses fetched so far, the new ones fetched into it (natively, with
        nothing made in Python per pose). The fetch happens under the handle's lock, and the
        reads hold it around the fetch and the copy out of the store, so threads that ask at
        once each get one whole trajectory and no pose is fetched twice."""
        with self._trajectory_lock:
            if self._final is None:
                self._require_attached()
                self._trajectory.fetch()
            return self._trajectory

    @property
    def time(self) -> float:
        """Simulated seconds since the attach: the sum of all the steps taken."""
        time: float = self._field("time", _native.time)
        return time

    @property
    def wall_contact(self) -> bool:
        """Whether a wall stopped the robot or turned it aside in the last step, as a bumper
        would feel it."""
        contact: bool = self._field("wallContact", _native.wall_contact)
        return contact

    @property
    def contact_steps(self) -> int:
        """For how many steps in a row, up to the last, a wall has stopped the robot or turned
        it aside (0 when the last step was free)."""
        steps: int = self._field("contactSteps", _native.contact_steps)
        return steps

    @property
    def contact_normal(self) -> tuple[float, float] | None:
        """Unit normal of the last contact of the last step, pointing from the wall towards the
        robot, in the robot's frame (x forward, y left): (-1, 0) for a wall straight ahead,
        (0, -1) for one on the left. None when the last step touched no wall."""
        normal = self._field("contactNormal", _native.contact_normal)
        return None if normal is None else (normal[0], normal[1])

    def run_for(self, seconds: float) -> None:
        """Lets `seconds` pass and the robot move meanwhile, for programs that read no sensor:
        the same as `ternsim.sleep` (on the real clock it sleeps, on the deterministic clock it
        returns at once), for an attached simulation."""
        seconds = SECONDS.check("seconds", seconds)
        self._require_attached()
        _native.sleep(seconds)

    def path_length(self) -> float:
        """Distance (cm) the pose point has travelled along the trajectory."""
        # Natively, the same float as sum(math.hypot(b.x - a.x, b.y - a.y) for a, b in pairs)
        # over [self.robot.start, *self.trajectory], kept up to date as poses come.
        start = self.robot.start
        with self._trajectory_lock:
            length: float = self._fetch_trajectory().path_length(start.x, start.y)
        return length

    @native_fast_path("Simulation.sample", port=PORT)
    def sample(self, port: int) -> int | None:
        """Reading of the simulated sensor on `port` at the current pose without letting time
        pass, or None when no simulated sensor is mounted there."""
        self._require_attached()
        reading: int | None = _sample(port)
        return reading

    # Internals.

    def _register_fast_paths(self) -> None:
        # The fast paths answer calls on this handle while it is attached; attaching or
        # detaching any simulation unregisters it.
        robot = self.robot
        differential = robot.drive == "differential"
        _native.set_owner(
            self,
            robot.left_motor if differential else -1,
            robot.right_motor if differential else -1,
        )

    def _require_attached(self) -> None:
        if _attached is not self:
            if self._ever_attached:
                raise RuntimeError("this simulation has been detached from the platform")
            raise RuntimeError("this simulation is not attached; call attach() first")

    def _field(self, key: str, read: Callable[[], Any]) -> Any:
        """One field of the state, `key` of `_sim.state()`: read by the native getter `read`
        while attached, from the final state after a detach."""
        final = self._final
        if final is not None:
            return final[key]
        if _attached is not self:
            self._require_attached()
        return read()

    def _keep_final_state(self) -> None:
        try:
            self._fetch_trajectory()
            self._final = _native_state()
        except RuntimeError:
            # Taken off the platform behind ternsim's back: nothing left to keep.
            pass

    def _repr_html_(self) -> str | None:
        """The replay of the run so far, for notebooks (see `ternsim.replay_html`)."""
        from .replay import _repr_html

        return _repr_html(self)

    def __repr__(self) -> str:
        return f"Simulation({self.world!r}, sensors={len(self.sensors)}, attached={self.attached})"


__all__ = ["DistanceSensor", "FloorSensor", "Simulation", "read_gyro"]
