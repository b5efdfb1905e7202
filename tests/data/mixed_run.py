"""A mixed run on the deterministic clock: a differential robot with friction in a walled world
with marks, sensors of every kind that existed before the imperfections, curves, a push into a
wall and the way back; then a four-wheel robot strafing. Prints, as JSON, every trajectory row
and each period's readings, encoder counts and wheel speeds (floats as their exact repr).

`tests/test_sim_imperfections.py` runs it and compares the output with `mixed_run.json`,
recorded by this script before the imperfection fields existed:

    PYTHONPATH=build/python:python python tests/data/mixed_run.py > tests/data/mixed_run.json
"""

import json
import math

import ternsim


def run_differential():
    world = ternsim.World(200, 150)
    world.add_wall((120, 0), (120, 60), thickness=3)
    world.add_wall((40, 120), (90, 140))
    world.add_line([(20, 40), (180, 40), (180, 110)], width=3)
    robot = ternsim.Robot(
        wheel_radius=0.03,
        track_width=0.12,
        footprint_width=12,
        footprint_length=14,
        offset_forward=2,
        motor_time_constant=0.08,
        viscous_friction=0.2,
        coulomb_friction=0.5,
        start=(30, 30, 0.3),
    )
    sensors = [
        ternsim.FloorSensor(0, x=7, y=1),
        ternsim.ReflectanceSensor(1, x=7, y=-1, spot_radius=0.4, noise=20, ambient=20),
        ternsim.DistanceSensor(2, x=7, y=0, angle=0, max_range=80),
        ternsim.DistanceSensor(3, x=0, y=5, angle=math.pi / 2, max_range=60),
    ]
    sim = ternsim.Simulation(world, robot, sensors, seed=7).attach()
    periods = []
    for i in range(400):
        left = 8.0 + 5.0 * math.sin(i / 23.0)
        right = 8.0 + 5.0 * math.cos(i / 31.0)
        if 150 <= i < 200:
            left, right = 25.0, 25.0  # a hard launch
        if 200 <= i < 230:
            left, right = -12.0, 12.0  # a spin on the spot
        sim.drive(left, right)
        ternsim.sleep(0.02)
        periods.append(
            [
                [sim.sample(p) for p in range(4)],
                [ternsim.read_encoder(m) for m in range(4)],
                list(sim.wheel_speeds),
                sim.wall_contact,
            ]
        )
    return {"trajectory": sim.trajectory_array().tolist(), "periods": periods}


def run_four_wheel():
    robot = ternsim.Robot(
        drive="four_wheel",
        wheel_inverted=(False, True, False, True),
        motor_time_constant=0.05,
        start=(100, 100, 0),
    )
    sim = ternsim.Simulation(ternsim.World(300, 300), robot).attach()
    periods = []
    for i in range(150):
        a = 10.0 * math.sin(i / 17.0)
        sim.set_motors((a, -a + 3.0, -a, a + 3.0))
        ternsim.sleep(0.03)
        periods.append([[ternsim.read_encoder(m) for m in range(4)], list(sim.wheel_speeds)])
    return {"trajectory": sim.trajectory_array().tolist(), "periods": periods}


ternsim.set_clock("deterministic")
print(json.dumps({"differential": run_differential(), "four_wheel": run_four_wheel()}))
