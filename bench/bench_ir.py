"""IR sensor benchmark: the clustering behind IRSensor.calibrate, and the cost of one
classification call from Python.

Clustering figures are nanoseconds per reading per clustering iteration, measured on the same
64-bit array of mixed white and black readings (shuffled, so a partition that branches on the
group mispredicts about half the time) against:
  - the floor: numpy's np.sum over the same array, per pass;
  - a plain vectorised numpy two-means as a peer;
and IRSensor.calibrate from numpy arrays and from a list against the native clustering it runs.
Readings with arbitrary fractions cannot be summed in any order; their clustering takes the sums
in list order, shown on a row of its own.

Last, the time of a plain Python loop of math calls after calibrating from each kind of input,
against the same loop before any calibration: native code that left the upper halves of the
vector registers in use would slow every later SSE instruction of the thread.

Ratios are taken within one run, so they hold on a busy machine better than the raw figures;
all times are CPU time of the calling thread.

Run from the repository root after building:
  PYTHONPATH=build/python:python .venv/bin/python bench/bench_ir.py
"""

import array
import math
import os
import sys
import time
import timeit

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("LIBTERN_PYTHON_DIR", os.path.join(ROOT, "build", "python")))

import _cpu_state  # noqa: E402
import _floor_ir  # noqa: E402
import opticline  # noqa: E402

ITERATIONS = 10


def mixed_readings(count, seed=4):
    """Readings as a sensor swept over white and black tape gives them, in random order."""
    rng = np.random.default_rng(seed)
    white = rng.normal(150.0, 40.0, count // 2)
    black = rng.normal(880.0, 40.0, count - count // 2)
    values = np.clip(np.concatenate([white, black]), 0, 1023).round()
    rng.shuffle(values)
    return values.astype(np.float64)


def numpy_clustering(x, iterations):
    low, high = x.min(), x.max()
    for _ in range(iterations):
        to_low = np.abs(x - high) > np.abs(x - low)
        low_count = np.count_nonzero(to_low)
        high_count = x.size - low_count
        low_sum = np.sum(x, where=to_low)
        high_sum = np.sum(x, where=~to_low)
        if low_count:
            low = low_sum / low_count
        if high_count:
            high = high_sum / high_count
    return min(low, high), max(low, high)


def best_of(fn, repeats):
    # CPU time of this thread, as the native timings take it: time spent descheduled on a busy
    # machine is left out of both.
    return min(timeit.repeat(fn, number=1, repeat=repeats, timer=time.thread_time))


def time_rounds(x, kernels, sensor, inputs, passes):
    """Best ns per value of the floor, of each clustering kernel and of calibrate on each
    input."""
    count = len(x)
    # Interleaved rounds, best of each: the floor, the clustering and the calibrate calls see the
    # same machine load.
    floor, timings = [], {k: [] for k in kernels}
    calibrate_ns = {name: [] for name in inputs}

    def time_calibrate(round_):
        for name, values in inputs.items():
            if name == "list" and round_ % 5:
                continue  # slow, and its conversion is not what is being compared
            seconds = best_of(lambda v=values: sensor.calibrate(v), passes)
            calibrate_ns[name].append(seconds * 1e9 / (count * ITERATIONS))
            assert sensor.whiteThreshold < 300 and sensor.blackThreshold > 700

    for round_ in range(16):
        floor.append(best_of(lambda: np.sum(x), 3) * 1e9 / count)
        # Whatever runs first after other work pays for it (cache, fresh pages), so the native
        # clustering and the calibrate calls take turns at going first.
        if round_ % 2:
            time_calibrate(round_)
        for kernel in kernels:
            timings[kernel].append(
                _floor_ir.clustering_ns_per_value_iteration(x, ITERATIONS, passes, kernel)[0]
            )
            if kernel == "best" and round_ % 2 == 0:
                time_calibrate(round_)
    floor = min(floor)
    timings = {k: min(v) for k, v in timings.items()}
    calibrate_ns = {k: min(v) for k, v in calibrate_ns.items()}
    return floor, timings, calibrate_ns


def bench_clustering(count):
    x = mixed_readings(count)
    passes = max(1, 1_000_000 // count)
    kernels = ["best", "exact-portable", "portable", "branchy"]
    sensor = opticline.IRSensor(0)
    inputs = {
        "float64 array": x,
        "float32 array": x.astype(np.float32),
        "int16 array": x.astype(np.int16),
        "float64 array, every other": np.repeat(x, 2)[::2],
        "list": x.tolist(),
    }
    floor, timings, calibrate_ns = time_rounds(x, kernels, sensor, inputs, passes)
    native = timings["best"]
    numpy_ns = best_of(lambda: numpy_clustering(x, ITERATIONS), 5) * 1e9 / (count * ITERATIONS)
    fractions = x + np.random.default_rng(5).random(count)
    in_order_ns = min(
        _floor_ir.clustering_ns_per_value_iteration(fractions, ITERATIONS, passes)[0]
        for _ in range(5)
    )

    _, low, high = _floor_ir.clustering_ns_per_value_iteration(x, ITERATIONS, 1)
    np_low, np_high = numpy_clustering(x, ITERATIONS)
    # numpy sums pairwise, so its centroids may differ in the last bits.
    assert abs(low - np_low) < 1e-6 and abs(high - np_high) < 1e-6, (low, high, np_low, np_high)

    print(
        f"\nclustering, {count:,} readings, {ITERATIONS} iterations (ns per reading per iteration)"
    )
    print(f"  {'floor: np.sum over the array':<40}{floor:7.3f}")
    labels = {
        "best": "native clustering (as calibrate runs)",
        "exact-portable": "  exact sums, portable C++",
        "portable": "  in-order partition portable C++",
        "branchy": "  in-order with a branching partition",
    }
    for kernel in kernels:
        ns = timings[kernel]
        print(f"  {labels[kernel]:<40}{ns:7.3f}   {ns / floor:5.2f}x floor")
    print(
        f"  {'numpy two-means (peer)':<40}{numpy_ns:7.3f}   {numpy_ns / floor:5.2f}x floor"
        f"   {numpy_ns / native:5.2f}x native"
    )
    print(
        f"  {'native, readings with fractions':<40}{in_order_ns:7.3f}   "
        f"{in_order_ns / floor:5.2f}x floor   (sums in list order)"
    )
    for name, ns in calibrate_ns.items():
        print(f"  {'IRSensor.calibrate, ' + name:<40}{ns:7.3f}   {ns / native:5.2f}x native")
    return native / floor, calibrate_ns["float64 array"] / native


def bench_call():
    sensor = opticline.IRSensor(1)
    empty = _floor_ir.Empty()
    number = 100_000
    # Interleaved rounds, best of each, so both see the same machine load.
    on_black, noop = [], []
    for _ in range(21):
        noop.append(timeit.timeit(empty.noop, number=number, timer=time.thread_time))
        on_black.append(timeit.timeit(sensor.isOnBlack, number=number, timer=time.thread_time))
    on_black_ns = min(on_black) * 1e9 / number
    noop_ns = min(noop) * 1e9 / number
    print("\ncall cost from Python (ns per call)")
    print(f"  empty bound method                   {noop_ns:7.1f}")
    print(
        f"  IRSensor.isOnBlack()                 {on_black_ns:7.1f}   "
        f"{on_black_ns / noop_ns:5.2f}x empty"
    )
    return on_black_ns / noop_ns


def math_loop(count=30_000):
    """A plain Python loop of float maths, as a robot program's own code runs it."""
    total = 0.0
    for i in range(count):
        total += math.sin(i * 1e-3) + math.hypot(i, 3.0)
    return total


def bench_math_after_calibrate():
    """A plain Python loop's time after calibrating from each kind of input, against before.
    Runs first: once native code has left the registers in use, no later figure is clean."""
    readings = mixed_readings(10_000)
    inputs = {
        "list": readings.tolist(),
        "array.array('d')": array.array("d", readings),
        "float64 array": readings,
        "float32 array": readings.astype(np.float32),
        "int16 array": readings.astype(np.int16),
        "float64 array, fractions": readings + 0.25 * np.sin(readings),
    }
    sensor = opticline.IRSensor(2)
    math_loop()  # warm-up
    # Many short repeats: their best is what the loop costs when the machine lets it run.
    before = best_of(math_loop, 40)
    print("\nplain Python math loop (math.sin, math.hypot) after calibrating, against before")
    print(f"  {'before any calibration':<48}{before * 1e3:7.2f} ms")
    # Rounds over the inputs, best of each: a burst of load on the machine spoils one round,
    # not every figure of one input.
    after = {name: math.inf for name in inputs}
    in_use = dict.fromkeys(inputs, False)
    for _ in range(10):
        for name, values in inputs.items():
            sensor.calibrate(values)
            # The processor's own account, where it gives one: independent of the machine's load.
            in_use[name] |= _cpu_state.supported() and _cpu_state.upper_halves_in_use()
            after[name] = min(after[name], best_of(math_loop, 3))
    worst = 0.0
    for name, seconds in after.items():
        worst = max(worst, seconds / before)
        state = f"   upper halves {'IN USE' if in_use[name] else 'clear'}"
        print(
            f"  {'after calibrating from ' + name:<48}{seconds * 1e3:7.2f} ms   "
            f"{seconds / before:5.2f}x{state if _cpu_state.supported() else ''}"
        )
    return worst


def main():
    math_ratio = bench_math_after_calibrate()
    results = [bench_clustering(10_000), bench_clustering(1_000_000)]
    call_ratio = bench_call()
    vs_floor, calibrate_ratio = results[1]
    print("\ngoals at 1,000,000 readings")
    print(
        f"  clustering per iteration {vs_floor:4.2f}x np.sum per pass (goal <= 1.5) "
        f"[{'met' if vs_floor <= 1.5 else 'MISSED'}]"
    )
    print(
        f"  calibrate from a float64 array {calibrate_ratio:4.2f}x the native clustering "
        f"(goal <= 1.2) [{'met' if calibrate_ratio <= 1.2 else 'MISSED'}]"
    )
    print(f"  isOnBlack {call_ratio:4.2f}x an empty bound method")
    print(
        f"  Python math loop after calibrating {math_ratio:4.2f}x before (worst input, "
        f"goal <= 1.1) [{'met' if math_ratio <= 1.1 else 'MISSED'}]"
    )


if __name__ == "__main__":
    main()
