"""A whole robot program, timed as a user runs it: calibrate two reflectance sensors while
crossing the line of examples/worlds/line.yml, then follow the line with a PID controller for a
simulated minute, on the deterministic clock (the approach of examples/demo.py).

Prints the program's wall time per simulated second next to the same program's native floor
(bench/_floor_program.cpp: the same steps in C++ against the same library code, on that
module's own copy of the platform), and their ratio, for the whole program and for each phase:
the calibration's wall time is mostly the calibration file's write, the line following's is
where the interpreter's share shows. Both runs end at the same pose, which shows that they took
the same steps.

Then the same program with a gyro, a distance and a bumper read added to every period, on the
robot of examples/worlds/realistic.yml, whose every imperfection is on (mismatched motors and
wheels, a top speed, traction, a drifting and noisy gyro, a noisy distance sensor), against the
same robot and sensors with every imperfection off, interleaved in the same run: the goal is at
most 1.2x.

Then the fast paths' switch, which is read once at import: the same two programs in two child
processes, one with the fast paths on and one with LIBTERN_FAST_CALLS=0, each running them once
per repeat between this process's runs (in turns, so that both see the same machine load): the
programs with every call taking its checked path against the same programs with the fast paths
on (the goal is at most 2x), and whether both modes end at the same pose.

Also prints the time of a plain Python loop of math calls before the program's calibration and
after it: native code that left the upper halves of the vector registers in use would slow
every later SSE instruction of the thread, the user's own arithmetic included.

Run from the repository root after building:
  PYTHONPATH=build/python:python .venv/bin/python bench/bench_program.py
"""

import copy
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, os.environ.get("LIBTERN_PYTHON_DIR", str(ROOT / "build" / "python")))

import _cpu_state  # noqa: E402
import _floor_program  # noqa: E402
import foundation  # noqa: E402
import opticline  # noqa: E402
import ternsim  # noqa: E402

# The demo's program.
PERIOD = 0.02  # s, control loop period
CRUISE = 7.0  # rad/s on the line
SEARCH = 2.0  # rad/s forward while searching for the line
CALIBRATION_SPEED = 4.0  # rad/s while crossing the line
CALIBRATION_SECONDS = 1.0
CALIBRATION_ATTEMPTS = 3
GAINS = (16.0, 0.5, 0.3)
INTEGRAL_MAX = 2.0
SECONDS = 60.0  # of line following
REPEATS = 15
SWITCH_GOAL = 2.0  # the whole program with the fast paths off against on


def calibrate(sim, left, right):
    """Drives across the line while the calibration routine samples; back and forth until an
    attempt succeeds."""
    speed = CALIBRATION_SPEED
    for _ in range(CALIBRATION_ATTEMPTS):
        sim.drive(speed, speed)
        if opticline.IRSensorCalibration.calibrateSensors(
            [left, right], durationSeconds=CALIBRATION_SECONDS
        ):
            sim.stop()
            return True
        speed = -speed
    sim.stop()
    return False


def follow(sim, left, right, floor_is_black, extra=None):
    """Follows the line for SECONDS: creeps forward, turning towards where the line was last
    seen, while no sensor sees it. `extra`, when given, is called once per period (more reads)."""
    kp, ki, kd = GAINS
    pid = foundation.PidController(
        foundation.PidConfig(
            kp=kp, ki=ki, kd=kd, integral_max=INTEGRAL_MAX, output_min=-CRUISE, output_max=CRUISE
        )
    )

    def on_line(sensor):
        black = sensor.probabilityOfBlack()
        return 1.0 - black if floor_is_black else black

    last_side = -1.0
    start = ternsim.now()
    while ternsim.now() - start < SECONDS:
        ternsim.sleep(PERIOD)
        if extra is not None:
            extra()
        seen_left, seen_right = on_line(left), on_line(right)
        if seen_left < 0.5 and seen_right < 0.5:
            correction = pid.update(2.0 * last_side, PERIOD)
            sim.drive(SEARCH - correction, SEARCH + correction)
            continue
        error = seen_left - seen_right
        if error:
            last_side = math.copysign(1.0, error)
        correction = pid.update(error, PERIOD)
        sim.drive(CRUISE - correction, CRUISE + correction)
    sim.stop()


def floor_ports(sim):
    """Ports of the leftmost and the rightmost floor-looking sensor."""
    floor = sorted(
        (s for s in sim.sensors if isinstance(s, ternsim.ReflectanceSensor)), key=lambda s: s.y
    )
    return floor[-1].port, floor[0].port


def times():
    """(wall, CPU time of this thread), seconds."""
    return time.perf_counter(), time.thread_time()


def since(start):
    wall, cpu = times()
    return wall - start[0], cpu - start[1]


def run_program(sim, extra=None):
    """The program on the attached `sim`, as _floor_program.run runs it: returns the wall and CPU
    seconds of the calibration and of the line following, the simulated seconds, whether it
    calibrated and the final pose. `extra` is called once per period of the line following."""
    started = times()
    left_port, right_port = floor_ports(sim)
    left, right = opticline.IRSensor(left_port), opticline.IRSensor(right_port)
    # The robot starts off the line: what the sensors see now is the bare floor.
    floor = [left.read(), right.read()]
    calibrated = calibrate(sim, left, right)
    calibration = since(started)
    started = times()
    if calibrated:
        thresholds = [(s.whiteThreshold, s.blackThreshold) for s in (left, right)]
        follow(sim, left, right, sum(floor) / 2 > sum(w + b for w, b in thresholds) / 4, extra)
    following = since(started)
    return (*calibration, *following, sim.time, calibrated, tuple(sim.pose))


def describe(sim):
    """The world, robot and sensors as plain numbers, for the native floor."""
    world, robot = sim.world, sim.robot
    assert robot.drive == "differential"
    sensors = []
    for s in sim.sensors:
        if isinstance(s, ternsim.ReflectanceSensor):
            sensors.append((s.port, 16, s.x, s.y, 0.0, 0.0, s.spot_radius, s.noise, s.ambient))
        elif isinstance(s, ternsim.DistanceSensor):
            sensors.append((s.port, 1, s.x, s.y, s.angle, s.max_range, 0.0, 0.0, 0.0))
        else:
            sensors.append((s.port, 0, s.x, s.y, 0.0, 0.0, 0.0, 0.0, 0.0))
    fields = (
        "footprint_width footprint_length offset_forward offset_lateral wheel_radius track_width "
        "left_motor right_motor left_inverted right_inverted motor_time_constant "
        "viscous_friction coulomb_friction start"
    ).split()
    return {
        "width": world.width,
        "height": world.height,
        "floor_reflectance": world.floor_reflectance,
        "walls": [(*w.start, *w.end, w.thickness) for w in world.walls],
        "marks": [(*m.start, *m.end, m.width, m.reflectance) for m in world.marks],
        "robot": {name: getattr(robot, name) for name in fields},
        "sensors": sensors,
        "seed": sim.seed,
    }


CONSTANTS = {
    "period": PERIOD,
    "cruise": CRUISE,
    "search": SEARCH,
    "calibration_speed": CALIBRATION_SPEED,
    "calibration_seconds": CALIBRATION_SECONDS,
    "calibration_attempts": CALIBRATION_ATTEMPTS,
    "gains": GAINS,
    "integral_max": INTEGRAL_MAX,
    "seconds": SECONDS,
}


def ideal_twin(sim):
    """`sim`'s world, robot and sensors with every imperfection off."""
    defaults = ternsim.Robot()
    imperfections = (
        "max_wheel_speed wheel_gains wheel_radius_scales traction gyro_bias gyro_bias_walk "
        "gyro_noise"
    ).split()
    robot = copy.replace(sim.robot, **{name: getattr(defaults, name) for name in imperfections})
    sensors = [
        copy.replace(s, noise=0.0) if isinstance(s, ternsim.DistanceSensor) else s
        for s in sim.sensors
    ]
    return ternsim.Simulation(sim.world, robot, sensors, seed=sim.seed)


def more_reads(distance_port, bumper_port):
    """The reads a program on a real robot adds to each period: gyro, distance, bumper."""
    read_gyro, read_analog = ternsim.read_gyro, ternsim.read_analog

    def extra():
        read_gyro()
        read_analog(distance_port)
        read_analog(bumper_port)

    return extra


def per_simulated_second(run):
    """Wall milliseconds per simulated second of a `run_program` result."""
    return (run[0] + run[2]) / run[4] * 1e3


class Programs:
    """The line-following program and the program on the imperfect robot, ready to run."""

    def __init__(self):
        self.line = ternsim.Simulation.from_file(ternsim.example_world("line"))
        self.imperfect = ternsim.Simulation.from_file(ternsim.example_world("realistic"))
        self.extra = more_reads(
            next(s.port for s in self.imperfect.sensors if isinstance(s, ternsim.DistanceSensor)),
            next(s.port for s in self.imperfect.sensors if isinstance(s, ternsim.BumperSensor)),
        )

    def run(self, sim, extra=None):
        ternsim.set_clock("deterministic")
        sim.attach()
        result = run_program(sim, extra)
        sim.detach()
        return result


def serve_runs():
    """The child's side of the switch comparison: for each line read, runs both programs once
    and writes their results as one line of JSON. A run of the first program comes before them,
    untimed: a process that has waited for its turn starts slower (cold caches, a core that has
    slowed down)."""
    os.chdir(tempfile.mkdtemp(prefix="bench-program-child-"))
    programs = Programs()
    for _ in sys.stdin:
        programs.run(programs.line)
        line = programs.run(programs.line)
        imperfect = programs.run(programs.imperfect, programs.extra)
        print(json.dumps([line, imperfect]), flush=True)


def start_child(fast_calls):
    """A child process running `serve_runs`, with the fast paths on or switched off."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env["LIBTERN_FAST_CALLS"] = "1" if fast_calls else "0"
    return subprocess.Popen(
        [sys.executable, __file__, "--serve-runs"],
        env=env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )


def ask_runs(child):
    """The child's results of one run of each program."""
    child.stdin.write("run\n")
    child.stdin.flush()
    return json.loads(child.stdout.readline())


def fmt(pose):
    return f"({pose[0]:.2f}, {pose[1]:.2f}, {pose[2]:.3f})"


def math_loop(count=30_000):
    """A plain Python loop of float maths, as a robot program's own code runs it."""
    total = 0.0
    for i in range(count):
        total += math.sin(i * 1e-3) + math.hypot(i, 3.0)
    return total


def best_thread_time(fn, repeats):
    best = math.inf
    for _ in range(repeats):
        start = time.thread_time()
        fn()
        best = min(best, time.thread_time() - start)
    return best


def main():
    os.chdir(tempfile.mkdtemp(prefix="bench-program-"))  # the calibration file goes here
    # Before anything native has run a calibration in this process.
    math_loop()  # warm-up
    math_before = best_thread_time(math_loop, 40)

    ternsim.set_clock("deterministic")
    sim = ternsim.Simulation.from_file(ternsim.example_world("line"))
    world = describe(sim)
    ports = floor_ports(sim)
    imperfect = ternsim.Simulation.from_file(ternsim.example_world("realistic"))
    ideal = ideal_twin(imperfect)
    extra = more_reads(
        next(s.port for s in imperfect.sensors if isinstance(s, ternsim.DistanceSensor)),
        next(s.port for s in imperfect.sensors if isinstance(s, ternsim.BumperSensor)),
    )
    python_runs, native_runs, imperfect_runs, ideal_runs = [], [], [], []
    children = {mode: start_child(mode == "on") for mode in ("on", "off")}
    mode_runs = {mode: [] for mode in children}  # (line, imperfect) results by mode
    math_after = math.inf
    in_use = False
    for _ in range(REPEATS):  # interleaved, so both see the same machine load
        ternsim.set_clock("deterministic")
        sim.attach()
        python_runs.append(run_program(sim))
        in_use = in_use or (_cpu_state.supported() and _cpu_state.upper_halves_in_use())
        math_after = min(math_after, best_thread_time(math_loop, 3))
        native_runs.append(_floor_program.run(world, CONSTANTS, *ports))
        for twin, runs in ((imperfect, imperfect_runs), (ideal, ideal_runs)):
            ternsim.set_clock("deterministic")
            twin.attach()
            runs.append(run_program(twin, extra))
            twin.detach()
        for mode in sorted(children, reverse=len(mode_runs["on"]) % 2 == 1):
            mode_runs[mode].append(ask_runs(children[mode]))
    for child in children.values():
        child.stdin.close()
        child.wait()

    # Best of the repeats, each figure on its own.
    python, native = (
        [min(column) for column in zip(*python_runs)],
        [min(column) for column in zip(*native_runs)],
    )
    simulated, pose = python_runs[0][4], python_runs[0][6]
    native_simulated, native_pose = native_runs[0][4], native_runs[0][6]
    assert all(run[5] for run in python_runs + native_runs), "a calibration failed"
    same = simulated == native_simulated and all(
        abs(a - b) <= 1e-4 for a, b in zip(pose, native_pose)
    )
    following = SECONDS
    calibrating = simulated - following
    print(
        f"line following on {ternsim.example_world('line').name}: calibrate, then "
        f"{SECONDS:g} s on the line ({simulated:.2f} simulated seconds in all), best of {REPEATS}"
    )
    print(f"  final pose: Python {fmt(pose)}, C++ {fmt(native_pose)}")
    if not same:
        print("  DIFFERENT poses: the two programs took different steps")
    print(
        f"  {'ms per simulated second':<36}{'Python':>10}{'C++ floor':>11}{'ratio':>8}"
        f"      (wall time; CPU time of the thread in brackets)"
    )
    rows = [
        ("whole program", python[0] + python[2], native[0] + native[2], simulated),
        ("  calibration (writes the file)", python[0], native[0], calibrating),
        ("  line following", python[2], native[2], following),
    ]
    cpu = {
        "whole program": (python[1] + python[3], native[1] + native[3]),
        "  calibration (writes the file)": (python[1], native[1]),
        "  line following": (python[3], native[3]),
    }
    for label, py_s, c_s, sim_s in rows:
        py_cpu, c_cpu = cpu[label]
        print(
            f"  {label:<36}{py_s / sim_s * 1e3:10.3f}{c_s / sim_s * 1e3:11.3f}"
            f"{py_s / c_s:7.2f}x     ({py_cpu / sim_s * 1e3:.3f} / {c_cpu / sim_s * 1e3:.3f}, "
            f"{py_cpu / c_cpu:.2f}x)"
        )
    assert all(run[5] for run in imperfect_runs + ideal_runs), "a calibration failed"
    print(
        "every imperfection on (realistic.yml) against the same robot with them off, the program "
        "reading the gyro, a distance sensor and a bumper every period"
    )
    imperfect_best = [min(column) for column in zip(*imperfect_runs)]
    ideal_best = [min(column) for column in zip(*ideal_runs)]
    per_second = [
        (best[0] + best[2]) / runs[0][4] * 1e3
        for best, runs in ((imperfect_best, imperfect_runs), (ideal_best, ideal_runs))
    ]
    ratio = per_second[0] / per_second[1]
    print(
        f"  {'ms per simulated second':<36}{'imperfect':>10}{'ideal':>11}{'ratio':>8}\n"
        f"  {'whole program':<36}{per_second[0]:10.3f}{per_second[1]:11.3f}{ratio:7.2f}x"
        f"     (goal <= 1.2) [{'met' if ratio <= 1.2 else 'MISSED'}]"
    )
    print(f"  final pose: imperfect {fmt(imperfect_runs[0][6])}, ideal {fmt(ideal_runs[0][6])}")
    switch_table(mode_runs)
    print("plain Python math loop (math.sin, math.hypot; CPU time of this thread)")
    print(f"  {'before the program':<50}{math_before * 1e3:8.2f} ms")
    print(f"  {'after calibrating in the program':<50}{math_after * 1e3:8.2f} ms")
    if _cpu_state.supported():
        print(
            f"  upper halves of the vector registers after the program: {'IN USE' if in_use else 'clear'}"
        )
    ratio = math_after / math_before
    print(f"  ratio {ratio:.2f}x (goal <= 1.1) [{'met' if ratio <= 1.1 else 'MISSED'}]")


def switch_table(mode_runs):
    """The programs with the fast paths off against on, from the children's runs."""
    print(
        "fast paths switched off (LIBTERN_FAST_CALLS=0) against on: two child processes, run in "
        "turns between this one's runs"
    )
    print(f"  {'ms per simulated second':<36}{'off':>10}{'on':>11}{'ratio':>8}")
    for label, i in (("whole program (line.yml)", 0), ("imperfect robot (realistic.yml)", 1)):
        off, on = (
            min(per_simulated_second(pair[i]) for pair in mode_runs[mode]) for mode in ("off", "on")
        )
        poses = {tuple(pair[i][6]) for runs in mode_runs.values() for pair in runs}
        ratio = off / on
        print(
            f"  {label:<36}{off:10.3f}{on:11.3f}{ratio:7.2f}x     (goal <= {SWITCH_GOAL:g}) "
            f"[{'met' if ratio <= SWITCH_GOAL else 'MISSED'}]"
            + ("" if len(poses) == 1 else " DIFFERENT poses in the two modes")
        )


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve-runs"]:
        serve_runs()
    else:
        main()
