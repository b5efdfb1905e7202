"""Cost of a simulator step and of a distance-sensor sample, against the contact-search floor.

Run after the build (scripts/setup.sh), from the repository root:

    .venv/bin/python bench/bench_sim.py

LIBTERN_PYTHON_DIR points at another build's python/ folder. A two-wheel robot drives at up to
0.6 m/s in 0.05 s steps through a 300 x 300 cm world of four border walls and 100 wall elements
(half of them thick), running into walls and sliding along them. Every moving sweep pass tests
all wall segments; the floor is that contact search alone (the same search function over the
same segments, as many passes as the steps took), so the ratio of the two per-segment costs is
what a step adds on top of its unavoidable work. All loops are native; each figure is the best
of several repeats measured in this one run.
"""

import argparse
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("LIBTERN_PYTHON_DIR", str(ROOT / "build" / "python")))

import _bench_sim  # noqa: E402

GOAL = 2.0  # a step should cost at most this many times the floor, per segment tested


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=20000)
    parser.add_argument("--samples", type=int, default=200000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    r = _bench_sim.run(steps=args.steps, samples=args.samples, repeats=args.repeats)
    tests = r["segment_tests"]
    step_ns = r["step_seconds"] / r["steps"] * 1e9
    step_per_segment = r["step_seconds"] / tests * 1e9
    rebuild_per_segment = r["step_rebuild_seconds"] / tests * 1e9
    floor_per_segment = r["floor_seconds"] / tests * 1e9
    sample_ns = r["sample_seconds"] / r["samples"] * 1e9
    ratio = step_per_segment / floor_per_segment

    print(f"world: {r['world_elements']} wall elements + border = {r['segments']} segments")
    print(f"robot: {r['steps']} steps of 0.05 s, {r['passes']} moving passes "
          f"({r['passes'] / r['steps']:.2f} per step), "
          f"{r['steps_ending_at_a_wall']} steps ending against a wall")
    print()
    print(f"step                          {step_ns:10.0f} ns   "
          f"{1e9 / step_ns:12,.0f} steps/s   {step_per_segment:6.2f} ns/segment tested")
    rebuild_ns = r["step_rebuild_seconds"] / r["steps"] * 1e9
    print(f"step, world edited each time  {rebuild_ns:10.0f} ns   "
          f"{r['steps'] / r['step_rebuild_seconds']:12,.0f} steps/s   "
          f"{rebuild_per_segment:6.2f} ns/segment tested")
    print(f"floor: contact search alone   {'':10}      {'':12}           "
          f"{floor_per_segment:6.2f} ns/segment tested")
    print(f"distance-sensor sample        {sample_ns:10.0f} ns   "
          f"{'':12}           {sample_ns / r['segments']:6.2f} ns/segment")
    print()
    print(f"step / floor                  {ratio:.2f}x (goal: within {GOAL:.0f}x)")
    print(f"step with rebuilt walls / floor {rebuild_per_segment / floor_per_segment:.2f}x")


if __name__ == "__main__":
    main()
