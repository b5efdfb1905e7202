"""terndrive.PoseEstimator on synthetic runs: encoder counts, gyro readings and line-edge events
made here from a known path, so every expectation comes from the path itself."""

import math
import pathlib
import re

import numpy as np
import pytest
import terndrive

# Wheels whose tick is 0.01 cm of travel: 1000 ticks a revolution of 10 cm.
RADIUS = 0.1 / (2 * math.pi)
TRACK = 0.10
TPR = 1000
CM_PER_TICK = 0.01
# A 30 cm grid of 2 cm lines over a 150 cm square.
GRID = [((x, 0.0), (x, 150.0), 2.0) for x in range(0, 151, 30)] + [
    ((0.0, y), (150.0, y), 2.0) for y in range(0, 151, 30)
]
SENSORS = [(7.0, 5.0), (7.0, -5.0)]


def world_point(pose, sensor):
    x, y, theta = pose
    c, s = math.cos(theta), math.sin(theta)
    return x + c * sensor[0] - s * sensor[1], y + s * sensor[0] + c * sensor[1]


def on_a_line(lines, px, py):
    for (x1, y1), (x2, y2), width in lines:
        dx, dy = x2 - x1, y2 - y1
        t = max(0.0, min(1.0, ((px - x1) * dx + (py - y1) * dy) / (dx * dx + dy * dy)))
        if math.hypot(px - x1 - t * dx, py - y1 - t * dy) <= width / 2:
            return True
    return False


class Run:
    """A unicycle driven in 2 ms steps from `start`: the true pose, the encoders' counts (whole
    ticks of each wheel's true travel, the left wheel's scaled by `left_scale`), a gyro drifting
    at `drift` rad/s, and the edges each sensor passes."""

    def __init__(self, start, lines=GRID, left_scale=1.0, drift=0.0):
        self.pose = list(start)
        self.heading = 0.0  # unwrapped turn since the start
        self.travel = [0.0, 0.0]  # cm
        self.t = 0.0
        self.lines, self.left_scale, self.drift = lines, left_scale, drift
        self.inside = [self.sees(s) for s in SENSORS]

    def sees(self, sensor):
        return on_a_line(self.lines, *world_point(self.pose, sensor))

    def drive(self, seconds, speed, turn_rate=0.0):
        """Yields after each step the sensors that passed an edge in it."""
        dt = 0.002
        for _ in range(round(seconds / dt)):
            ds, dtheta = speed * dt, turn_rate * dt
            x, y, theta = self.pose
            self.pose = [
                x + ds * math.cos(theta + dtheta / 2),
                y + ds * math.sin(theta + dtheta / 2),
                theta + dtheta,
            ]
            self.heading += dtheta
            half = 50.0 * TRACK * dtheta
            self.travel[0] += (ds - half) * self.left_scale
            self.travel[1] += ds + half
            self.t += dt
            passed = []
            for i, sensor in enumerate(SENSORS):
                now = self.sees(sensor)
                if now != self.inside[i]:
                    passed.append(sensor)
                self.inside[i] = now
            yield passed

    @property
    def ticks(self):
        return tuple(math.floor(t / CM_PER_TICK) for t in self.travel)

    @property
    def gyro(self):
        return self.heading + self.drift * self.t


def error(estimator, run):
    x, y, theta = estimator.pose
    return math.hypot(x - run.pose[0], y - run.pose[1]), abs(
        math.remainder(theta - run.pose[2], math.tau)
    )


def estimator(start, lines=GRID, **options):
    return terndrive.PoseEstimator(RADIUS, TRACK, TPR, start, lines=lines, **options)


@pytest.mark.parametrize(
    ("pose", "point"),
    [
        pytest.param((20.0, 40.0, 0.0), (29.0, 43.0), id="near side of a line"),
        pytest.param((40.0, 20.0, 0.3), (31.0, 17.5), id="far side, looking back"),
        pytest.param((44.0, 70.0, 2.0), (44.0, 59.0), id="a horizontal line, turned"),
        # Two lines end there: one edge, seen as the end of each.
        pytest.param(
            (152.0, 152.0, -2.4),
            (150 + math.cos(0.7), 150 + math.sin(0.7)),
            id="the round corner of the grid",
        ),
    ],
)
def test_no_fix_moves_a_pose_that_is_already_exact(pose, point):
    # The edge point is given in the robot's frame: the sensor there is exactly on the edge.
    x, y, theta = pose
    c, s = math.cos(theta), math.sin(theta)
    dx, dy = point[0] - x, point[1] - y
    sensor = (c * dx + s * dy, -s * dx + c * dy)
    filter_ = estimator(pose)
    before = filter_.covariance
    assert filter_.add_line_edge(sensor) is True
    assert filter_.pose == pytest.approx(pose, abs=1e-12)
    assert filter_.edges_used == 1 and filter_.edges_refused == 0
    assert np.trace(filter_.covariance) < np.trace(before)


def test_a_known_offset_is_corrected_by_crossings_from_two_sensors():
    start = (10.0, 12.0, math.radians(35))
    run = Run(start)
    # The estimate starts 2 cm and 1.5 cm off and 3 degrees turned, and says so.
    filter_ = estimator(
        (start[0] + 2.0, start[1] - 1.5, start[2] + 0.05), start_uncertainty=(2.0, 2.0, 0.05)
    )
    initial = error(filter_, run)
    for passed in run.drive(8.0, 15.0):
        filter_.update(*run.ticks)
        for sensor in passed:
            filter_.add_line_edge(sensor, entered=run.sees(sensor))
    position, heading = error(filter_, run)
    assert initial[0] > 2.4
    assert position < 0.2 and heading < 0.005
    assert filter_.edges_used >= 12 and filter_.edges_refused <= filter_.edges_used / 4


def test_the_gate_refuses_an_edge_far_from_every_line_and_an_ambiguous_one():
    filter_ = estimator((10.0, 10.0, 0.0))
    # The sensor is put 5 cm from the nearest edge (at (24, 15)); at the outer corner of two
    # crossing lines, 0.3 cm from each (at (31.3, 31.3)); at the centre of a line, as near to
    # both its sides (at (30, 15)).
    for sensor in [(14.0, 5.0), (21.3, 21.3), (20.0, 5.0)]:
        assert filter_.add_line_edge(sensor) is False
    assert (filter_.edges_used, filter_.edges_refused) == (0, 3)
    assert filter_.pose == (10.0, 10.0, 0.0)
    # Near enough to one edge (0.5 cm), it is used.
    assert filter_.add_line_edge((19.5, 5.0)) is True


def test_covariance_stays_symmetric_and_positive_over_a_long_run():
    # Two minutes round and round a 36 cm square with rounded corners, on a left wheel 1 %
    # larger than the encoders say and a gyro drifting 10 degrees a minute; updates every 20 ms.
    run = Run((50.0, 40.0, 0.3), left_scale=1.01, drift=math.radians(10) / 60)
    filter_ = estimator(run.pose, heading=run.gyro)
    last, passed, worst = 0.0, [], 0.0
    for leg in range(80):
        straight = leg % 2 == 0
        for step in run.drive(3.0 if straight else 1.0, 12.0, 0.0 if straight else math.pi / 2):
            passed += step
            if run.t - last >= 0.02 - 1e-9:
                filter_.update(*run.ticks, run.gyro, dt=run.t - last)
                last = run.t
                for sensor in passed:
                    filter_.add_line_edge(sensor, entered=run.sees(sensor))
                passed = []
        covariance = filter_.covariance
        assert np.array_equal(covariance, covariance.T)
        assert np.linalg.eigvalsh(covariance).min() > 0
        worst = max(worst, error(filter_, run)[0])
    assert filter_.edges_used > 100
    assert worst < 1.0


def test_prediction_follows_the_encoders_or_the_gyro_and_a_reset_takes_new_counts():
    start = (10.0, 20.0, 0.5)
    encoders = terndrive.Odometry(RADIUS, TRACK, TPR, start)
    filter_ = terndrive.PoseEstimator(RADIUS, TRACK, TPR, start)
    # Without a gyro: the arc the two wheels' travel describes, as odometry has it.
    for left, right in [(300, 500), (900, 1000), (900, 2000)]:
        assert filter_.update(left, right) == pytest.approx(encoders.update(left, right))
    # With one, the gyro's turn wins over the encoders' (which say -1 rad); no drift found yet.
    x, y, theta = filter_.update(900, 2000, heading=1.0)  # the reference only
    filter_.reset((x, y, theta), ticks=(900, 2000), heading=1.0)
    turned = filter_.update(1900, 2000, heading=1.3, dt=2.0).theta - theta
    assert turned == pytest.approx(0.3)
    # A reset with the counts there: the next update moves by the travel since, not by 0..1900.
    filter_.reset((0.0, 0.0, 0.0), ticks=(0, 0))
    assert filter_.update(100, 100) == pytest.approx((1.0, 0.0, 0.0))


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: estimator((0, 0, 0), lines=[((0, 0), (1, 1))]), ValueError, "lines[0]: expected"),
        (
            lambda: terndrive.PoseEstimator(RADIUS, TRACK, lines=[((0, 0), (9, 0), 0)]),
            ValueError,
            "lines[0].width: must be positive",
        ),
        (
            lambda: estimator((0, 0, 0)).add_line_edge((1, 2, 3)),
            ValueError,
            "sensor: expected (x, y)",
        ),
        (
            lambda: estimator((0, 0, 0)).add_line_edge((1, 2), entered=1),
            TypeError,
            "entered: expected a bool",
        ),
        (lambda: estimator((0, 0, 0), edge_noise=0), ValueError, "edge_noise: must be positive"),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run_localize(run_python, out, *args):
    text = run_python(f"""
        import sys
        sys.path.insert(0, {str(EXAMPLES)!r})
        import localize
        sys.exit(localize.main({["--out", str(out), *args]!r}))
    """).stdout
    rows = {}
    for line in text.splitlines():
        label, _, numbers = line.strip().partition(":")
        if label in ("odometry", "odometry + gyro", "estimator"):
            rows[label] = [float(v) for v in numbers.split()]
    edges = re.search(r"edges: (\d+) used, (\d+) refused", text)
    return rows, int(edges.group(1)), int(edges.group(2))


@pytest.mark.parametrize(
    "args", [pytest.param(["--quick"], id="quick"), pytest.param([], id="two minutes")]
)
def test_the_localize_example_meets_the_goal(run_python, tmp_path, args):
    rows, used, refused = run_localize(run_python, tmp_path / "out", *args)
    rms, largest, heading_rms, heading_largest = rows["estimator"]
    assert rms <= 1.0 and largest <= 3.0 and heading_largest <= 1.0
    # Odometry alone drifts by many centimetres, and by a few even with the gyro.
    assert rows["odometry"][1] > 10.0 and rows["odometry + gyro"][1] > 2.0
    assert rows["odometry + gyro"][0] > 5 * rms
    assert used > 5 * refused > 0
    page = (tmp_path / "out" / "localize.html").read_text()
    assert '"name":"estimate"' in page and '"name":"odometry + gyro"' in page
    assert (tmp_path / "out" / "localize.png").read_bytes()[:4] == b"\x89PNG"
