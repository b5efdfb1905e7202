"""Robot programs without a robot: a small 2-D world and robot on `opticline`'s mock platform.

    import opticline, ternsim

    ternsim.set_clock("deterministic")            # reproducible runs, faster than real time
    sim = ternsim.Simulation.from_file(ternsim.example_world("line")).attach()
    left, right = opticline.IRSensor(0), opticline.IRSensor(1)   # read the simulated sensors
    sim.drive(5.0, 5.0)                            # wheel speeds, rad/s
    for _ in range(100):
        ternsim.sleep(0.02)
        print(left.read(), right.read(), sim.pose)
    ternsim.save_plot("run.png", sim)

Bad values raise ValueError naming the field; world files report the file, the line and the
field as well.
"""

from ._checks import FieldError
from .distance import distance_cm
from .examples import example_world, example_worlds
from .model import (
    BUMPER_SIDES,
    DRIVE_TYPES,
    BumperSensor,
    DistanceSensor,
    FloorMark,
    FloorSensor,
    Pose,
    ReflectanceSensor,
    Robot,
    TimedPose,
    Wall,
    World,
)
from .platform import (
    analog_value,
    clock,
    now,
    read_analog,
    read_encoder,
    set_analog_value,
    set_clock,
    set_max_step,
    sleep,
)
from .plot import SensorLog, figure, save_plot
from .replay import replay_html, save_replay
from .simulation import Simulation, read_gyro
from .sweep import sweep

# World files need the YAML library, which takes longer to import than the rest of ternsim: the
# world-file names are imported on first use (type checkers see them imported here).
_WORLD_FILE_NAMES = ("Scene", "WorldFileError", "load_world", "parse_world")
TYPE_CHECKING = False
if TYPE_CHECKING:
    from .worldfile import Scene, WorldFileError, load_world, parse_world


# Hidden from type checkers, which would otherwise take any misspelt name for one of these.
if not TYPE_CHECKING:

    def __getattr__(name: str) -> object:
        if name in _WORLD_FILE_NAMES:
            from . import worldfile

            value = globals()[name] = getattr(worldfile, name)
            return value
        raise AttributeError(f"module 'ternsim' has no attribute {name!r}")

    # The API only: the submodules stay reachable as attributes (`ternsim.model`,
    # `help(ternsim.distance)`) without crowding the listing.
    def __dir__() -> list[str]:
        return sorted(__all__)


__all__ = [
    "BUMPER_SIDES",
    "DRIVE_TYPES",
    "BumperSensor",
    "DistanceSensor",
    "FieldError",
    "FloorMark",
    "FloorSensor",
    "Pose",
    "ReflectanceSensor",
    "Robot",
    "Scene",
    "SensorLog",
    "Simulation",
    "TimedPose",
    "Wall",
    "World",
    "WorldFileError",
    "analog_value",
    "clock",
    "distance_cm",
    "example_world",
    "example_worlds",
    "figure",
    "load_world",
    "now",
    "parse_world",
    "read_analog",
    "read_encoder",
    "read_gyro",
    "replay_html",
    "save_plot",
    "save_replay",
    "set_analog_value",
    "set_clock",
    "set_max_step",
    "sleep",
    "sweep",
]
