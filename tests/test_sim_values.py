"""Bad values given to ternsim raise ValueError naming the field."""

import math

import pytest
import ternsim
from ternsim import DistanceSensor, FloorMark, FloorSensor, Robot, Simulation, Wall, World

CASES = [
    # Sizes and lengths that cannot be negative, zero or non-finite.
    pytest.param(lambda: World(width=-1, height=10), "width", id="world-negative-width"),
    pytest.param(lambda: World(width=10, height=math.nan), "height", id="world-nan-height"),
    pytest.param(
        lambda: Wall((0, 0), (1, 1), thickness=-0.5), "thickness", id="wall-negative-thickness"
    ),
    pytest.param(lambda: FloorMark((0, 0), (1, 1), width=-2), "width", id="mark-negative-width"),
    pytest.param(lambda: Robot(footprint_length=-15), "footprint_length", id="negative-footprint"),
    pytest.param(lambda: Robot(wheel_radius=0), "wheel_radius", id="zero-wheel-radius"),
    pytest.param(lambda: Robot(track_width=math.inf), "track_width", id="infinite-track"),
    pytest.param(lambda: Robot(coulomb_friction=-1), "coulomb_friction", id="negative-friction"),
    pytest.param(lambda: DistanceSensor(2, max_range=0), "max_range", id="zero-range"),
    # Choices and index ranges.
    pytest.param(lambda: Robot(drive="tank"), "drive", id="unknown-drive"),
    pytest.param(lambda: Robot(left_motor=4), "left_motor", id="motor-index-4"),
    pytest.param(
        lambda: Robot(wheel_motors=(0, 1, 2, -1)), "wheel_motors[3]", id="wheel-motor-negative"
    ),
    pytest.param(lambda: Robot(wheel_motors=(0, 1, 2)), "wheel_motors", id="three-wheel-motors"),
    pytest.param(lambda: FloorSensor(6), "port", id="port-6"),
    pytest.param(lambda: DistanceSensor(-1), "port", id="port-minus-1"),
    # Wrong types.
    pytest.param(lambda: FloorSensor(1.0), "port", id="float-port"),
    pytest.param(lambda: FloorSensor(True), "port", id="bool-port"),
    pytest.param(lambda: Robot(right_inverted=1), "right_inverted", id="int-as-bool"),
    pytest.param(lambda: Robot(start=(1, 2)), "start", id="start-two-values"),
    pytest.param(lambda: Robot(start=(1, 2, "north")), "start.theta", id="start-word-heading"),
    pytest.param(lambda: Wall((0, 0), (1,)), "end", id="wall-end-one-coordinate"),
    pytest.param(lambda: World(10, 10).add_line([(0, 0)]), "points", id="line-one-point"),
    pytest.param(lambda: World(10, 10, walls=[(0, 0, 1, 1)]), "walls[0]", id="wall-as-tuple"),
    # Assembling a simulation.
    pytest.param(lambda: Simulation("world"), "world", id="world-not-a-world"),
    pytest.param(
        lambda: Simulation(World(), sensors=[FloorSensor(0), DistanceSensor(0)]),
        "sensors[1].port",
        id="port-used-twice",
    ),
    pytest.param(lambda: Simulation(World(), sensors=[3]), "sensors[0]", id="sensor-not-a-sensor"),
    pytest.param(lambda: Simulation(World()).set_motor(4, 1.0), "index", id="motor-command-index"),
    pytest.param(
        lambda: Simulation(World()).set_motors([1, 2]), "commands", id="two-motor-commands"
    ),
    pytest.param(
        lambda: Simulation(World(), Robot(drive="four_wheel")).drive(1, 1),
        "drive",
        id="drive-needs-differential",
    ),
    # Platform functions (checked before the platform is touched).
    pytest.param(lambda: ternsim.set_clock("fast"), "mode", id="unknown-clock"),
    pytest.param(lambda: ternsim.sleep(-0.1), "seconds", id="negative-sleep"),
    pytest.param(lambda: ternsim.set_analog_value(6, 100), "port", id="stored-value-port"),
    pytest.param(lambda: ternsim.set_analog_value(0, 70000), "value", id="stored-value-too-big"),
    pytest.param(lambda: ternsim.read_analog(-1), "port", id="read-port"),
    pytest.param(lambda: ternsim.SensorLog().record("a", "high"), "value", id="log-word-value"),
    # Numbers no float can hold, and values whose text is huge.
    pytest.param(lambda: Robot(wheel_radius=10**400), "wheel_radius", id="400-digit-radius"),
    pytest.param(lambda: FloorSensor(10**5000), "port", id="5000-digit-port"),
    pytest.param(lambda: World(width=[1.0] * 1_000_000), "width", id="million-item-width"),
    pytest.param(lambda: Robot(drive="x" * 1_000_000), "drive", id="megabyte-drive-name"),
]


@pytest.mark.parametrize("make, field", CASES)
def test_bad_value_raises_value_error_naming_field(make, field):
    with pytest.raises(ValueError) as caught:
        make()
    assert str(caught.value).startswith(f"{field}: "), str(caught.value)
    assert caught.value.field == field
    assert len(str(caught.value)) < 250  # the offending value is shown shortened


def test_values_are_normalised():
    robot = Robot(wheel_motors=[3, 2, 1, 0], start=[1, 2, 3])
    assert robot.wheel_motors == (3, 2, 1, 0)
    assert robot.start == ternsim.Pose(1.0, 2.0, 3.0)
    assert FloorMark([1, 2], [3, 4]).start == (1.0, 2.0)


def test_handle_needs_attaching_before_reading():
    sim = Simulation(World(100, 100))
    with pytest.raises(RuntimeError, match="not attached"):
        sim.pose


def test_default_values_are_the_simulators():
    import opticline

    defaults = opticline._sim.defaults()
    assert Robot()._native_config() == defaults["robot"]
    assert (World().width, World().height) == (
        defaults["world"]["width"],
        defaults["world"]["height"],
    )
    distance = defaults["distance_sensor"]
    assert DistanceSensor(0) == DistanceSensor(
        0, distance["mountX"], distance["mountY"], distance["mountAngle"], distance["maxRange"]
    )
