"""Cost of a simulator step and of a distance-sensor sample as the world grows, against a numpy peer.

Run after the build (scripts/setup.sh), from the repository root:

    .venv/bin/python bench/bench_sim.py

LIBTERN_PYTHON_DIR points at another build's python/ folder. Worlds of 10, 100, 1,000 and
10,000 walls at constant density (100 walls of 10 to 40 cm per 300 x 300 cm, half of them 2 cm
thick, inside a border): a two-wheel robot drives at up to 0.6 m/s in 0.05 s steps, running into
walls and sliding along them, and 1 to 6 distance sensors (range 80 cm) are read at the poses it
went through. The native figures are the best of several repeats, all loops native; below 64
wall segments the simulator tests every segment, above it asks its grid. The peer is the same
step written with numpy: the same motor model and sweep, each pass testing the footprint against
every wall segment in one vectorised expression. With --searches the native figures are also
taken with every segment tested and with the grid forced, at a tenth of the steps and a
hundredth of the samples (testing every segment of 10,000 walls is slow). Last, the cost of a
reflectance-sensor sample (spot coverage, blend and seeded noise) against the binary floor
sensor's, at the same poses over a line of 26 marks; and the cost of both floor samples in the
worlds above with one floor mark (5 to 20 cm of 3 cm line) per ten walls, listed among them,
with the marks' grid and with every element tested, as without an index. The numpy peer's
contact test uses the wall segment's two axes (the simulator's adds the footprint's two).
Ratios are of figures measured in this one run.
"""

import argparse
import math
import os
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("LIBTERN_PYTHON_DIR", str(ROOT / "build" / "python")))

import _bench_sim  # noqa: E402

WALLS = (10, 100, 1000, 10000)
GOAL = 3.0  # 10,000 walls against 10 walls, for a step and for a distance-sensor sample
FLOOR_GOAL = 2.0  # a floor or reflectance sample, 10,000 walls and 1,000 marks against 10 walls
REFLECTANCE_GOAL = 2.0  # a reflectance sample should cost at most this many binary floor samples
PATTERNS = ((20, 20), (20, 14), (14, 20), (20, 20), (-8, 8), (18, 20))
EPS = 1e-6


def wrap(angle):
    while angle > math.pi:
        angle -= 2 * math.pi
    while angle < -math.pi:
        angle += 2 * math.pi
    return angle


class NumpyRobot:
    """The benchmark robot with a numpy contact search over every segment in each sweep pass."""

    def __init__(self, scene):
        seg = np.array(scene["segments"], dtype=np.float64)
        x1, y1, x2, y2 = seg.T
        length = np.hypot(x2 - x1, y2 - y1)
        keep = length > EPS
        self.x1, self.y1, self.length = x1[keep], y1[keep], length[keep]
        self.tx = (x2 - x1)[keep] / self.length
        self.ty = (y2 - y1)[keep] / self.length
        self.x, self.y, self.theta = scene["pose"]
        self.hu = scene["footprint"][0] / 2
        self.hv = scene["footprint"][1] / 2
        self.r = scene["wheel_radius"]
        self.track = scene["track_width"]
        self.tau = scene["motor_time_constant"]
        self.viscous = scene["viscous_friction"]
        self.coulomb = scene["coulomb_friction"]
        self.speeds = [0.0, 0.0]

    def _wheel(self, u, v, k, dt):
        drive = (u - v) * k
        sigma = (
            math.copysign(1, v) if abs(v) > 1e-4 else (math.copysign(1, u) if abs(u) > 1e-4 else 0)
        )
        friction = sigma * self.coulomb
        if abs(v) <= 1e-4 and abs(friction) + 1e-6 >= abs(drive):
            return 0.0
        speed = v + (drive - v * self.viscous - friction) * dt
        return 0.0 if abs(u) <= 1e-4 and speed * v < 0 else speed

    def _contact(self, px, py, theta, dx, dy):
        """Index, normal and box of the deepest contact the pass drives into, or None."""
        ux, uy = math.cos(theta), math.sin(theta)
        vx, vy = -uy, ux
        cx, cy = px - self.x1, py - self.y1
        tu = self.tx * ux + self.ty * uy
        tv = self.tx * vx + self.ty * vy
        along = cx * self.tx + cy * self.ty
        rt = np.abs(tv) * self.hv + np.abs(tu) * self.hu
        rn = np.abs(tu) * self.hv + np.abs(tv) * self.hu
        sd = cx * -self.ty + cy * self.tx
        sign = np.where(sd >= 0, 1.0, -1.0)
        nx, ny = -self.ty * sign, self.tx * sign
        counting = (
            (along + rt >= 0)
            & (along - rt <= self.length)
            & (rn - EPS > np.abs(sd))
            & (dx * nx + dy * ny < -EPS)
        )
        if not counting.any():
            return None
        i = int(np.argmax(np.where(counting, rn - np.abs(sd), -np.inf)))
        return i, nx[i], ny[i], (ux, uy, vx, vy)

    def step(self, left, right, dt):
        k = (1 - math.exp(-dt / max(self.tau, 1e-4))) / max(dt, 1e-6)
        self.speeds = [self._wheel(u, v, k, dt) for u, v in zip((left, right), self.speeds)]
        w0, w1 = self.speeds
        vx = self.r * 0.5 * (w0 + w1)
        omega = self.r / max(self.track, 1e-4) * (w1 - w0)
        c, s = math.cos(self.theta), math.sin(self.theta)
        rest_x, rest_y = c * vx * 100 * dt, s * vx * 100 * dt
        rest_turn = omega * dt
        for _ in range(4000):
            d = math.hypot(rest_x, rest_y)
            if d <= EPS and abs(rest_turn) <= EPS:
                return
            length = min(d, 1.0) if d > EPS else 0.0
            turn = (
                math.copysign(min(abs(rest_turn), 0.08726647), rest_turn)
                if abs(rest_turn) > EPS
                else 0.0
            )
            dx = rest_x / d * length if d > EPS else 0.0
            dy = rest_y / d * length if d > EPS else 0.0
            px, py, ptheta = self.x + dx, self.y + dy, wrap(self.theta + turn)
            hit = self._contact(px, py, ptheta, dx, dy) if length > EPS else None
            if hit is None:
                self.x, self.y, self.theta = px, py, ptheta
                rest_x, rest_y, rest_turn = rest_x - dx, rest_y - dy, wrap(rest_turn - turn)
                continue
            i, nx, ny, (ux, uy, vx_, vy_) = hit
            gap = (
                (px - self.x1[i]) * nx
                + (py - self.y1[i]) * ny
                - (abs(ux * nx + uy * ny) * self.hu + abs(vx_ * nx + vy_ * ny) * self.hv)
            )
            qx, qy = (px, py) if gap >= 0 else (px + nx * -gap, py + ny * -gap)
            rest_x, rest_y = rest_x - (qx - self.x), rest_y - (qy - self.y)
            tx, ty = self.tx[i], self.ty[i]
            if rest_x * tx + rest_y * ty < 0:
                tx, ty = -tx, -ty
            along = rest_x * tx + rest_y * ty
            if along <= EPS:
                self.x, self.y, self.theta = qx, qy, ptheta
                return
            self.x, self.y, self.theta = qx, qy, math.atan2(ty, tx)
            rest_x, rest_y, rest_turn = tx * along, ty * along, 0.0


def numpy_step_seconds(walls, steps, repeats):
    best = math.inf
    for _ in range(repeats):
        robot = NumpyRobot(_bench_sim.scene(walls))
        start = time.perf_counter()
        for i in range(steps):
            left, right = PATTERNS[(i // 40) % 6]
            robot.step(left, right, 0.05)
        best = min(best, (time.perf_counter() - start) / steps)
    return best


def compare_searches(args):
    print()
    print(f"{'walls':>6} {'search':>10} {'step ns':>9} {'sample ns (1 sensor)':>21}")
    steps, samples = max(args.steps // 10, 1), max(args.samples // 100, 1)
    for walls in WALLS:
        figures = {}
        for search in ("exhaustive", "indexed"):
            r = _bench_sim.run(
                walls, steps=steps, samples=samples, repeats=args.repeats, search=search
            )
            figures[search] = (
                r["step_seconds"] / steps * 1e9,
                r["sample_seconds"][0] / samples * 1e9,
            )
            print(f"{walls:6d} {search:>10} {figures[search][0]:9.0f} {figures[search][1]:21.0f}")
        (step_all, sample_all), (step_grid, sample_grid) = figures["exhaustive"], figures["indexed"]
        print(
            f"{walls:6d} {'ratio':>10} {step_all / step_grid:8.1f}x {sample_all / sample_grid:20.1f}x"
            "  (every segment / grid)"
        )


def floor_scaling(args):
    """Floor and reflectance samples as walls and marks grow, against testing every element."""
    print()
    print(
        f"{'walls':>6} {'marks':>6} {'floor ns':>9} {'reflectance ns':>15}"
        f"   {'every element: floor ns':>24} {'reflectance ns':>15}"
    )
    samples = 10 * args.samples
    figures = {}
    for walls in WALLS:
        marks = walls // 10
        grid = _bench_sim.floor_scaling(walls, marks, samples=samples, repeats=args.repeats)
        every = _bench_sim.floor_scaling(
            walls, marks, samples=max(samples // 10, 1), repeats=args.repeats, search="exhaustive"
        )
        floor = grid["floor_seconds"] / samples * 1e9
        spot = grid["reflectance_seconds"] / samples * 1e9
        floor_all = every["floor_seconds"] / every["samples"] * 1e9
        spot_all = every["reflectance_seconds"] / every["samples"] * 1e9
        figures[walls] = (floor, spot)
        print(
            f"{walls:6d} {marks:6d} {floor:9.0f} {spot:15.0f}   {floor_all:24.0f} {spot_all:15.0f}"
        )
    (floor_lo, spot_lo), (floor_hi, spot_hi) = figures[WALLS[0]], figures[WALLS[-1]]
    print(
        f"floor sample, {WALLS[-1]:,} walls and {WALLS[-1] // 10:,} marks / {WALLS[0]} walls:   "
        f"{floor_hi / floor_lo:5.2f}x (goal: within {FLOOR_GOAL:.0f}x)"
    )
    print(
        f"reflectance sample, {WALLS[-1]:,} walls and {WALLS[-1] // 10:,} marks / {WALLS[0]} walls: "
        f"{spot_hi / spot_lo:5.2f}x (goal: within {FLOOR_GOAL:.0f}x)"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--samples", type=int, default=20000, help="rounds over the sensors")
    parser.add_argument("--numpy-steps", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument(
        "--searches",
        action="store_true",
        help="also time the exhaustive search and the grid forced on",
    )
    args = parser.parse_args()

    results = {}
    print(
        f"{'walls':>6} {'segments':>8} {'side cm':>8} {'step ns':>9} {'numpy step ns':>14} "
        f"{'numpy/native':>12}   sample ns per sensor, with 1..6 sensors read"
    )
    for walls in WALLS:
        r = _bench_sim.run(walls, steps=args.steps, samples=args.samples, repeats=args.repeats)
        step = r["step_seconds"] / r["steps"] * 1e9
        per_sensor = [t / (r["samples"] * k) * 1e9 for k, t in enumerate(r["sample_seconds"], 1)]
        peer = numpy_step_seconds(walls, args.numpy_steps, args.repeats) * 1e9
        results[walls] = (step, per_sensor)
        print(
            f"{walls:6d} {r['segments']:8d} {r['side']:8.0f} {step:9.0f} {peer:14.0f} "
            f"{peer / step:11.1f}x   " + " ".join(f"{s:5.0f}" for s in per_sensor)
        )

    if args.searches:
        compare_searches(args)

    (step_lo, sample_lo), (step_hi, sample_hi) = results[WALLS[0]], results[WALLS[-1]]
    print()
    print(
        f"step, {WALLS[-1]:,} walls / {WALLS[0]} walls:                    "
        f"{step_hi / step_lo:5.2f}x (goal: within {GOAL:.0f}x)"
    )
    for k in (1, 6):
        print(
            f"distance sample ({k} sensor{'s' if k > 1 else ''}), {WALLS[-1]:,} / {WALLS[0]} walls: "
            f"{sample_hi[k - 1] / sample_lo[k - 1]:5.2f}x (goal: within {GOAL:.0f}x)"
        )

    floor_scaling(args)

    f = _bench_sim.floor_samples(samples=10 * args.samples, repeats=args.repeats)
    floor_ns = f["floor_seconds"] / f["samples"] * 1e9
    reflectance_ns = f["reflectance_seconds"] / f["samples"] * 1e9
    print()
    print(f"floor sensors over a line of {f['marks']} marks:")
    print(f"binary floor-sensor sample     {floor_ns:10.0f} ns")
    print(f"reflectance-sensor sample      {reflectance_ns:10.0f} ns   (spot, blend and noise)")
    print(
        f"reflectance / binary           {reflectance_ns / floor_ns:.2f}x "
        f"(goal: within {REFLECTANCE_GOAL:.0f}x)"
    )


if __name__ == "__main__":
    main()
