"""Numbers the simulator cannot hold, a step bound too small to hold, and a robot turning fast at
the edge of its world. The platform is process-wide, so each scenario runs in a fresh
interpreter."""

import json
import math

import pytest

# Each refused call with the field its message must name; both through ternsim and straight
# through the native module.
REFUSALS = """
import json, opticline, ternsim
native = opticline._sim
world = ternsim.World(50, 50)
sim = ternsim.Simulation(world, ternsim.Robot(start=(25, 25, 0))).attach()
calls = {
    "ternsim robot": lambda: ternsim.Robot(wheel_radius=1e39),
    "ternsim wall": lambda: ternsim.World(50, 50).add_wall((0, 0), (-1e39, 5)),
    "ternsim drive": lambda: sim.drive(1e39, 1e39),
    "ternsim max step": lambda: ternsim.set_max_step(1e-50),
    "native robot": lambda: native.attach({"wheelRadius": 1e39}),
    "native wall": lambda: native.attach({"world": {"elements": [{"kind": 1, "x2": 1e40}]}}),
    "native sensor": lambda: native.attach({"sensors": [{"port": 2, "kind": 1, "maxRange": 1e39}]}),
    "native command": lambda: native.set_motor_command(0, -1e39),
    "native max step": lambda: native.set_max_step(1e-50),
}
messages = {}
for name, call in calls.items():
    try:
        call()
        messages[name] = None
    except ValueError as e:
        messages[name] = str(e)
print(json.dumps(messages))
"""


@pytest.fixture
def refusals(run_python):
    return json.loads(run_python(REFUSALS).stdout.strip().splitlines()[-1])


@pytest.mark.parametrize(
    "call, prefix",
    [
        ("ternsim robot", "wheel_radius: "),
        ("ternsim wall", "end[0]: "),
        ("ternsim drive", "left: "),
        ("native robot", "wheelRadius: "),
        ("native wall", "world.elements[0].x2: "),
        ("native sensor", "sensors[0].maxRange: "),
        ("native command", "command: "),
    ],
)
def test_numbers_beyond_32_bit_floats_are_refused_naming_the_field_and_range(
    refusals, call, prefix
):
    message = refusals[call]
    assert message is not None, f"{call} was accepted"
    assert message.startswith(prefix), message
    assert "3.4028235e+38" in message and "32-bit" in message


@pytest.mark.parametrize("call", ["ternsim max step", "native max step"])
def test_a_step_bound_below_the_smallest_float_says_why(refusals, call):
    message = refusals[call]
    assert message.startswith("seconds: "), message
    assert "32-bit float it becomes 0" in message and "1e-45" in message


def test_fast_turns_never_carry_the_footprint_out_of_the_world(run_python):
    # The footprint's centre lies well away from the pose point; before the bound, nine 20 ms
    # steps at these speeds took the robot 100 cm beyond the border. The bound holds the
    # footprint's centre (7.424 behind the pose point and 3.572 to its left) in the world.
    proc = run_python("""
        import json, ternsim
        ternsim.set_clock("deterministic")
        robot = ternsim.Robot(footprint_width=28.984, footprint_length=12.043, offset_forward=7.424,
                              offset_lateral=3.572, start=(16.593, 37.976, -3.042))
        sim = ternsim.Simulation(ternsim.World(50, 50), robot).attach()
        sim.drive(-1822.19, -2668.24)
        turned = 0.0
        for _ in range(20):
            ternsim.sleep(0.02)
            ternsim.read_analog(0)
            turned += abs(sim.angular_velocity) * 0.02
        print(json.dumps({"poses": sim.trajectory, "turned": turned}))
    """)
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    assert len(result["poses"]) == 20
    centres = [
        (
            x - 7.424 * math.cos(t) - 3.572 * math.sin(t),
            y - 7.424 * math.sin(t) + 3.572 * math.cos(t),
        )
        for x, y, t in result["poses"]
    ]
    outside = [
        (x, y) for x, y in centres if not (-1e-3 <= x <= 50 + 1e-3 and -1e-3 <= y <= 50 + 1e-3)
    ]
    assert outside == []
    assert result["turned"] > 20  # radians: the robot kept turning, rotation is not blocked
