"""What `ternsim` adds on top of the native calls it wraps: import time and cost per call.

Run after the build (scripts/setup.sh), from the repository root:

    .venv/bin/python bench/bench_ternsim.py

LIBTERN_PYTHON_DIR points at another build's python/ folder.

Import: a fresh interpreter runs `import ternsim`, another one runs `pass`; both are started the
same number of times, interleaved, and the medians are compared (goal: at most 30 ms more), in
wall-clock time and in the CPU time the interpreters used (which a busy machine inflates less).

Calls: each `ternsim` call is timed against the native `opticline._sim` call or calls that do
its work, with the same arguments, in the same run. Both sides look their functions up once, as
a control loop does, so that only the calls are compared. Short blocks of calls alternate between
the two and each figure is the best block (a busy machine slows some blocks, rarely all of them).
Simulation calls (goal: at most 1.2x) step or sample the simulation: reads on the real clock,
each stepping by the time since the previous one, a distance sample against ten walls, the pose,
a wheel encoder's count, and a 10 ms control-loop tick on the virtual clock (sleep, two reads, a
drive command).
Checked calls: calls given numpy values (and a float subclass), which the fast path answers
once the Python checks have accepted their type, converting them as the checks do, against the
same calls given plain ints and floats (goal: at most 2x).
State fields: each accessor reads its field through a native getter of its own, against that
getter called directly (the floor) and against reading the whole state dict, which is what
each accessor did before.
Accessors only set or get a value; beside them, the thinnest possible Python wrapper shows what
a Python-level call costs before it checks anything.
"""

import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_PYTHON = os.environ.get("LIBTERN_PYTHON_DIR", str(ROOT / "build" / "python"))
sys.path[:0] = [BUILD_PYTHON, str(ROOT / "python")]

IMPORT_GOAL_MS = 30.0
CALL_GOAL = 1.2
CHECKED_GOAL = 2.0


def interpreter_ms(code: str, env: dict) -> tuple[float, float]:
    """Wall-clock and CPU milliseconds of a fresh interpreter running `code`."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], env=env, check=True)
    wall = (time.perf_counter() - start) * 1e3
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1e3
    return wall, cpu


def import_times(runs: int) -> dict[str, tuple[float, float]]:
    """Median (wall, CPU) milliseconds of a bare interpreter and of one importing ternsim."""
    samples: dict[str, list[tuple[float, float]]] = {"pass": [], "import ternsim": []}
    # As installed, modules load from compiled bytecode: the interpreters may write it (to a
    # directory of their own), and a first untimed run of each writes it.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_PYTHON, str(ROOT / "python")]))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    with tempfile.TemporaryDirectory() as cache:
        env["PYTHONPYCACHEPREFIX"] = cache
        for code in samples:
            interpreter_ms(code, env)
        for _ in range(runs):
            for code, results in samples.items():
                results.append(interpreter_ms(code, env))
    return {
        code: (statistics.median(w for w, _ in results), statistics.median(c for _, c in results))
        for code, results in samples.items()
    }


def build_simulation():
    """A robot on a circle of about 1 m radius in a 3 x 3 m world with ten walls it never meets
    (every step sweeps freely, but the contact search still tests every wall), with two floor
    sensors and a distance sensor."""
    import ternsim

    world = ternsim.World(300, 300)
    world.add_line([(20, 150), (280, 150)], width=3)
    for i in range(10):
        x = 20 + 26 * i
        world.add_wall((x, 5), (x + 10, 5), thickness=2 if i % 2 else 0)
    robot = ternsim.Robot(track_width=0.15, motor_time_constant=0.05, start=(150, 50, 0))
    sensors = [
        ternsim.FloorSensor(0, 7, 1),
        ternsim.FloorSensor(1, 7, -1),
        ternsim.DistanceSensor(2, 7, 0, 0, 80),
    ]
    sim = ternsim.Simulation(world, robot, sensors).attach()
    sim.drive(3.0, 3.5)
    return sim


def simulation_calls():
    """(name, ternsim call, native calls doing the same work) for calls that step or sample the
    simulation."""
    import opticline
    import ternsim

    native = opticline._sim
    analog_read, sample, pose, set_command, sleep, native_read_encoder = (
        native.analog_read,
        native.sample,
        native.pose,
        native.set_motor_command,
        native.sleep,
        native.read_encoder,
    )
    read_analog, pause, read_encoder = ternsim.read_analog, ternsim.sleep, ternsim.read_encoder
    sim = build_simulation()

    def tick():
        pause(0.01)
        left, right = read_analog(0), read_analog(1)
        sim.drive(3.0 + (left - right) * 1e-4, 3.5)

    def native_tick():
        sleep(0.01)
        left, right = analog_read(0), analog_read(1)
        set_command(0, 3.0 + (left - right) * 1e-4)
        set_command(1, 3.5)

    return [
        # Real clock: every read steps the simulation by the time since the previous read.
        (
            "read_analog(0), stepping",
            lambda: read_analog(0),
            lambda: analog_read(0),
            "real",
        ),
        ("sim.sample(2), distance", lambda: sim.sample(2), lambda: sample(2), "real"),
        ("sim.pose", lambda: sim.pose, pose, "real"),
        ("read_encoder(0)", lambda: read_encoder(0), lambda: native_read_encoder(0), "real"),
        ("read_gyro()", ternsim.read_gyro, native.read_gyro, "real"),
        # Virtual clock: a control-loop tick of 10 ms, two reads and a drive command.
        ("loop tick, virtual 10 ms", tick, native_tick, "deterministic"),
    ]


def accessor_calls():
    """(name, ternsim call, native call) for calls that only set or get a value, with the cost
    of the thinnest possible Python wrapper (a function that only passes its argument on) as
    the floor any Python-level check has to stand on."""
    import opticline
    import ternsim

    native = opticline._sim
    ternsim.set_clock("deterministic")
    sim = build_simulation()
    set_command, analog_read, sample = native.set_motor_command, native.analog_read, native.sample
    read_analog, pause, analog_value = ternsim.read_analog, ternsim.sleep, ternsim.analog_value
    native_sleep, native_analog_value = native.sleep, native.analog_value

    def native_drive(left, right):
        set_command(0, left)
        set_command(1, right)

    def thinnest(port):
        return analog_read(port)

    return [
        ("read_analog(0), no step", lambda: read_analog(0), lambda: analog_read(0)),
        ("  thinnest wrapper", lambda: thinnest(0), lambda: analog_read(0)),
        ("sim.sample(0), floor", lambda: sim.sample(0), lambda: sample(0)),
        ("sim.drive(3.0, 3.5)", lambda: sim.drive(3.0, 3.5), lambda: native_drive(3.0, 3.5)),
        ("sim.drive(3, 4)", lambda: sim.drive(3, 4), lambda: native_drive(3, 4)),
        ("sim.set_motor(2, 1.5)", lambda: sim.set_motor(2, 1.5), lambda: set_command(2, 1.5)),
        ("ternsim.sleep(0.0)", lambda: pause(0.0), lambda: native_sleep(0.0)),
        ("ternsim.now()", ternsim.now, native.now),
        (
            "ternsim.analog_value(3)",
            lambda: analog_value(3),
            lambda: native_analog_value(3),
        ),
    ]


def checked_calls():
    """(name, call given numpy values, the same call given plain ints and floats)."""
    import numpy as np
    import ternsim

    ternsim.set_clock("deterministic")
    sim = build_simulation()
    read_analog = ternsim.read_analog
    two, three, one, motor = np.float64(2), np.float64(3), np.int64(1), np.int64(2)
    single, small = np.float32(2), np.uint8(2)

    class Speed(float):
        pass

    fast = Speed(2.0)
    return [
        ("sim.drive(np.float64 x2)", lambda: sim.drive(two, three), lambda: sim.drive(2.0, 3.0)),
        ("read_analog(np.int64(1))", lambda: read_analog(one), lambda: read_analog(1)),
        (
            "sim.set_motor(np int, float)",
            lambda: sim.set_motor(motor, two),
            lambda: sim.set_motor(2, 2.0),
        ),
        (
            "sim.set_motor(uint8, float32)",
            lambda: sim.set_motor(small, single),
            lambda: sim.set_motor(2, 2.0),
        ),
        ("sim.drive(float subclass)", lambda: sim.drive(fast, 3.0), lambda: sim.drive(2.0, 3.0)),
    ]


def field_calls():
    """(name, accessor, its native getter, the whole state read for the same field)."""
    import opticline
    import ternsim

    native = opticline._sim
    ternsim.set_clock("deterministic")
    sim = build_simulation()
    state = native.state
    pose = type(sim).pose.__wrapped__  # the checked path of the pose property
    return [
        ("sim.time", lambda: sim.time, native.time, lambda: state()["time"]),
        (
            "sim.motor_commands",
            lambda: sim.motor_commands,
            native.motor_commands,
            lambda: tuple(state()["motorCommands"]),
        ),
        ("sim.heading", lambda: sim.heading, native.heading, lambda: state()["heading"]),
        (
            "sim.contact_normal",
            lambda: sim.contact_normal,
            native.contact_normal,
            lambda: state()["contactNormal"],
        ),
        (
            "pose, its checked path",
            lambda: pose(sim),
            native.pose,
            lambda: ternsim.Pose(*state()["pose"]),
        ),
    ]


def compare(
    pairs, calls: int, repeats: int, goal: float | None, sides=("ternsim", "native")
) -> None:
    print(
        f"{'call':28} {sides[0]:>10} {sides[1]:>10} {'ratio':>7}"
        + (f"   (goal: at most {goal}x)" if goal else "")
    )
    worst = 0.0
    import ternsim

    for name, wrapped, native, *clock in pairs:
        if clock:
            ternsim.set_clock(clock[0])
        # Interleaved repeats so that both sides see the same machine state.
        wrapped_ns = native_ns = float("inf")
        for _ in range(repeats):
            wrapped_ns = min(wrapped_ns, best_ns(wrapped, calls, 1))
            native_ns = min(native_ns, best_ns(native, calls, 1))
        ratio = wrapped_ns / native_ns
        worst = max(worst, ratio)
        extra = wrapped_ns - native_ns
        print(f"{name:28} {wrapped_ns:8.0f}ns {native_ns:8.0f}ns {ratio:6.2f}x   {extra:+.0f} ns")
    print(f"{'largest ratio':28} {'':10} {'':10} {worst:6.2f}x")


def best_ns(fn, number: int, repeats: int) -> float:
    return min(timeit.repeat(fn, number=number, repeat=repeats)) / number * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--import-runs", type=int, default=21)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=41)
    args = parser.parse_args()

    times = import_times(args.import_runs)
    (bare_wall, bare_cpu), (wall, cpu) = times["pass"], times["import ternsim"]
    print(f"medians of {args.import_runs} interpreters each    wall       CPU")
    print(f"`pass`                              {bare_wall:6.1f} ms  {bare_cpu:6.1f} ms")
    print(f"`import ternsim`                    {wall:6.1f} ms  {cpu:6.1f} ms")
    print(
        f"import ternsim adds                 {wall - bare_wall:6.1f} ms  {cpu - bare_cpu:6.1f} ms"
        f"   (goal: at most {IMPORT_GOAL_MS:.0f} ms)"
    )
    print()
    print("Simulation calls")
    compare(simulation_calls(), args.calls, args.repeats, CALL_GOAL)
    print()
    print("Checked calls (numpy arguments and a float subclass against plain ones)")
    compare(checked_calls(), args.calls, args.repeats, CHECKED_GOAL, ("numpy", "plain"))
    print()
    print("State fields (the accessor against its native getter; the whole state read beside)")
    fields = field_calls()
    compare([row[:3] for row in fields], args.calls, args.repeats, None)
    compare(
        [(name, state, getter) for name, _, getter, state in fields],
        args.calls,
        args.repeats,
        None,
        ("state()", "getter"),
    )
    print()
    print("Accessors (no simulation work: the Python call itself is most of the difference)")
    compare(accessor_calls(), args.calls, args.repeats, None)


if __name__ == "__main__":
    main()
