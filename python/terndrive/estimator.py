"""Pose from wheel encoders, a gyro and the floor lines the reflectance sensors cross.

Dead reckoning drifts; a floor robot crosses lines of known position all the time, and each
crossing says exactly where one of its sensors is: on the edge of a mark. `PoseEstimator` is an
extended Kalman filter over (x, y, theta, gyro drift rate) that predicts from the encoders (and
the gyro) and corrects with those one-dimensional fixes.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

from . import _checks
from .kinematics import DEFAULT_TICKS_PER_REV
from .odometry import OdometryPose, _heading, _length, _pose, _tick_pair, wrap_angle

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence
    from typing import Any

    from numpy.typing import NDArray

    #: A floor line as the estimator takes it: ((x1, y1), (x2, y2), width), in cm.
    LineLike = tuple[Sequence[float], Sequence[float], float]


class Line(NamedTuple):
    """A straight mark on the floor: centre line from (`x1`, `y1`) to (`x2`, `y2`) cm, `width`
    cm wide, with round ends (the strip of every point within `width` / 2 of the centre
    line)."""

    x1: float
    y1: float
    x2: float
    y2: float
    width: float


class _Edge(NamedTuple):
    """An edge of a line near the sensor: its distance from the sensor's estimated position (cm,
    positive), the innovation (cm, measured minus expected), the unit normal along which the
    position is measured and the edge's outward normal (from the line to the floor)."""

    distance: float
    innovation: float
    normal: tuple[float, float]
    outward: tuple[float, float]


def _line(index: int, value: Any) -> Line:
    name = f"lines[{index}]"
    try:
        start, end, width = value
        x1, y1 = start
        x2, y2 = end
    except (TypeError, ValueError):
        raise ValueError(f"{name}: expected ((x1, y1), (x2, y2), width), got {value!r}") from None
    return Line(
        _checks.number(f"{name}.x1", x1),
        _checks.number(f"{name}.y1", y1),
        _checks.number(f"{name}.x2", x2),
        _checks.number(f"{name}.y2", y2),
        _checks.number(f"{name}.width", width, positive=True),
    )


def _distance_to_centre(line: Line, px: float, py: float) -> float:
    dx, dy = line.x2 - line.x1, line.y2 - line.y1
    length2 = dx * dx + dy * dy
    t = (
        0.0
        if length2 == 0.0
        else max(0.0, min(1.0, ((px - line.x1) * dx + (py - line.y1) * dy) / length2))
    )
    return math.hypot(px - (line.x1 + t * dx), py - (line.y1 + t * dy))


def _same_edge(a: _Edge, b: _Edge) -> bool:
    """Whether two edges are one seen twice (where two pieces of a line meet)."""
    dot = a.normal[0] * b.normal[0] + a.normal[1] * b.normal[1]
    return dot > 0.999 and abs(a.innovation - b.innovation) < 1e-3


def _nonnegative(name: str, value: object) -> float:
    result = _checks.number(name, value)
    if result < 0.0:
        raise ValueError(f"{name}: must not be negative, got {result!r}")
    return result


class PoseEstimator:
    """Where a differential-drive robot is, from its encoders, optionally a gyro, and the edges
    of the floor lines its reflectance sensors pass.

    The state is the pose (x, y in cm, theta in rad; 64-bit) and the gyro's drift rate (rad/s),
    with their covariance. `update(left_ticks, right_ticks, heading=None, *, dt=None)` predicts:
    the encoders' mean travel moves the pose along the arc of the turn, which the gyro gives
    when `heading` (its running reading, rad, unwrapped) is passed, less the drift rate times
    `dt`, and the encoders' difference otherwise. The uncertainty grows with the distance and
    the turn driven: after s cm the travel's standard deviation has grown by `distance_noise` x
    sqrt(s) along the way and across it, and the heading's by `heading_noise` x sqrt(s) plus
    `turn_noise` x sqrt(|turn|) (rad); the drift rate's by `gyro_drift` x sqrt(dt).

    `add_line_edge(sensor, *, entered=None)` takes the event "the sensor mounted at `sensor` = (x, y) cm in the
    robot's frame (x forward, y to the left of the pose point) has just passed the edge of a
    line", and corrects the state with that one-dimensional measurement: the sensor's position
    across the edge. The edge is the nearest edge of `lines` to where the estimate puts the
    sensor, among the visible ones (an edge that lies inside another line is not one a sensor
    can see). The event is refused, and counted in `edges_refused`, when that edge is more than
    `gate` cm or `gate_sigmas` standard deviations of the predicted measurement away, or when a
    second edge is within `ambiguity` cm of being as near; `edges_used` counts the others.

    `start` is the pose at construction with standard deviations `start_uncertainty` (x, y in
    cm, theta in rad); the encoders' counts there are `ticks`, the gyro's reading `heading`.
    """

    def __init__(
        self,
        wheel_radius: float,
        track_width: float,
        ticks_per_rev: int = DEFAULT_TICKS_PER_REV,
        start: Iterable[float] = (0.0, 0.0, 0.0),
        *,
        lines: Iterable[LineLike] = (),
        ticks: tuple[int, int] = (0, 0),
        heading: float | None = None,
        start_uncertainty: tuple[float, float, float] = (0.5, 0.5, 0.01),
        distance_noise: float = 0.05,
        heading_noise: float = 0.001,
        turn_noise: float = 0.01,
        gyro_drift: float = 1e-4,
        gyro_drift_start: float = 0.005,
        edge_noise: float = 0.35,
        gate: float = 4.0,
        gate_sigmas: float = 4.0,
        ambiguity: float = 1.0,
    ):
        self.wheel_radius = _length("wheel_radius", wheel_radius)
        self.track_width = _length("track_width", track_width)
        self.ticks_per_rev = _checks.ticks_per_rev(ticks_per_rev)
        # Wheel travel (cm) per tick.
        self._cm_per_tick = 200.0 * math.pi * self.wheel_radius / self.ticks_per_rev
        self.lines = tuple(_line(i, line) for i, line in enumerate(lines))
        self.distance_noise = _nonnegative("distance_noise", distance_noise)
        self.heading_noise = _nonnegative("heading_noise", heading_noise)
        self.turn_noise = _nonnegative("turn_noise", turn_noise)
        self.gyro_drift = _nonnegative("gyro_drift", gyro_drift)
        self.edge_noise = _checks.number("edge_noise", edge_noise, positive=True)
        self.gate = _checks.number("gate", gate, positive=True)
        self.gate_sigmas = _checks.number("gate_sigmas", gate_sigmas, positive=True)
        self.ambiguity = _nonnegative("ambiguity", ambiguity)
        sigmas = tuple(start_uncertainty)
        if len(sigmas) != 3:
            raise ValueError(
                f"start_uncertainty: expected (x, y, theta) standard deviations, got {len(sigmas)} values"
            )
        self._start_variances = [
            _nonnegative(f"start_uncertainty.{field}", sigma) ** 2
            for field, sigma in zip(OdometryPose._fields, sigmas)
        ]
        self._drift_start_variance = _nonnegative("gyro_drift_start", gyro_drift_start) ** 2
        self._state = np.zeros(4)
        self._covariance = np.zeros((4, 4))
        self._ticks = (0, 0)
        self._heading: float | None = None
        # The last update's move that moved anything: dx, dy (cm) and the turn (rad).
        self._motion = (0.0, 0.0, 0.0)
        self.edges_used = 0
        self.edges_refused = 0
        self._set("start", start, ticks, heading)
        self._covariance[3, 3] = self._drift_start_variance

    def _set(
        self, name: str, pose: Iterable[float], ticks: tuple[int, int], heading: float | None
    ) -> None:
        """Sets the pose `name` with the start's uncertainty, the counts and the gyro's reading
        there; everything is checked before anything changes."""
        x, y, theta = _pose(name, pose)
        counts = _tick_pair(ticks)
        gyro = _heading("heading", heading)
        self._ticks, self._heading = counts, gyro
        self._state[:3] = (x, y, theta)
        # The pose is as certain as a start; what is known of the gyro's drift is kept.
        self._covariance[:3, :] = 0.0
        self._covariance[:, :3] = 0.0
        self._covariance[[0, 1, 2], [0, 1, 2]] = self._start_variances
        # A motion before the pose was set says nothing of the way a sensor moves now.
        self._motion = (0.0, 0.0, 0.0)

    def update(
        self,
        left_ticks: int,
        right_ticks: int,
        heading: float | None = None,
        *,
        dt: float | None = None,
    ) -> OdometryPose:
        """Predicts the state from the encoders' running counts (whole ticks, positive forward)
        and, when given, the gyro's running `heading` (rad, counter-clockwise, unwrapped) and the
        seconds `dt` since the previous update (which let the estimator take the gyro's drift
        out); returns the pose. The first heading after construction, a reset or an update
        without one only sets the reference for the next: that update turns by the encoders."""
        left = _checks.ticks("left_ticks", left_ticks)
        right = _checks.ticks("right_ticks", right_ticks)
        gyro = _heading("heading", heading)
        seconds = 0.0 if dt is None else _nonnegative("dt", dt)
        # Differences of the integer counts are exact however large the counts have grown.
        d_left = (left - self._ticks[0]) * self._cm_per_tick
        d_right = (right - self._ticks[1]) * self._cm_per_tick
        distance = 0.5 * (d_left + d_right)  # cm, along the arc
        by_gyro = gyro is not None and self._heading is not None
        drift = self._state[3]
        if by_gyro:
            assert gyro is not None and self._heading is not None
            turn = gyro - self._heading - drift * seconds
        else:
            turn = (d_right - d_left) / (100.0 * self.track_width)

        x, y, theta, _ = self._state
        half = 0.5 * turn
        # The chord of an arc of length s turning by turn is s * sin(half) / half long and points
        # along the heading half-way through the turn (as Odometry moves).
        chord = distance * math.sin(half) / half if half else distance
        direction = theta + half
        c, s = math.cos(direction), math.sin(direction)
        state = np.array([x + chord * c, y + chord * s, wrap_angle(theta + turn), drift])

        # Jacobian of the motion: the heading moves both coordinates; through the turn, so does
        # the drift rate taken out of the gyro's.
        jacobian = np.eye(4)
        jacobian[0, 2] = -chord * s
        jacobian[1, 2] = chord * c
        if by_gyro:
            jacobian[0, 3] = 0.5 * seconds * chord * s
            jacobian[1, 3] = -0.5 * seconds * chord * c
            jacobian[2, 3] = -seconds
        covariance = jacobian @ self._covariance @ jacobian.T
        # Travel noise along and across the way, heading noise with distance and turn.
        travel = self.distance_noise**2 * abs(distance)
        covariance[0, 0] += travel
        covariance[1, 1] += travel
        covariance[2, 2] += self.heading_noise**2 * abs(distance) + self.turn_noise**2 * abs(turn)
        covariance[3, 3] += self.gyro_drift**2 * seconds
        if not (np.isfinite(state).all() and np.isfinite(covariance).all()):
            raise ValueError(
                f"update: the travel since the last update ({left - self._ticks[0]}, "
                f"{right - self._ticks[1]} ticks) gives a pose beyond a float's range; nothing "
                "was recorded"
            )
        # Recorded only now that the state is known: an update that raised changes nothing.
        self._state, self._covariance = state, 0.5 * (covariance + covariance.T)
        self._ticks, self._heading = (left, right), gyro
        if distance or turn:
            self._motion = (chord * c, chord * s, turn)
        return self.pose

    def _sensor_position(self, mx: float, my: float) -> tuple[float, float, float, float]:
        """World position of the robot-frame point (`mx`, `my`) and its derivative by theta."""
        x, y, theta, _ = self._state
        c, s = math.cos(theta), math.sin(theta)
        return (x + c * mx - s * my, y + s * mx + c * my, -s * mx - c * my, c * mx - s * my)

    def _edges(self, px: float, py: float) -> list[_Edge]:
        """The visible edges near the point, nearest first: those that could be matched or make
        a match ambiguous (within `gate` + `ambiguity` cm)."""
        reach = self.gate + self.ambiguity
        # No edge of a line lies nearer than the point's distance from its centre line less its
        # half width; and a line that holds an edge within reach is itself such a line.
        near = [
            line
            for line in self.lines
            if _distance_to_centre(line, px, py) - 0.5 * line.width <= reach
        ]
        edges = []
        for line in near:
            radius = 0.5 * line.width
            dx, dy = line.x2 - line.x1, line.y2 - line.y1
            length = math.hypot(dx, dy)
            ax, ay = px - line.x1, py - line.y1
            along = (ax * dx + ay * dy) / length if length else -1.0
            candidates: list[
                tuple[float, tuple[float, float], tuple[float, float], tuple[float, float]]
            ] = []
            if 0.0 <= along <= length:
                # The two long sides, each measured along the normal: where the edge is (the
                # foot of the point on it), the signed distance of the point from the centre
                # line less the edge's offset, and the normal.
                nx, ny = -dy / length, dx / length
                across = ax * nx + ay * ny
                for side in (1.0, -1.0):
                    offset = side * radius
                    foot = (px - (across - offset) * nx, py - (across - offset) * ny)
                    candidates.append((offset - across, foot, (nx, ny), (side * nx, side * ny)))
            else:
                # A round end: the distance from the end point, against the radius.
                ex, ey = (line.x1, line.y1) if along < 0.0 else (line.x2, line.y2)
                gap = math.hypot(px - ex, py - ey)
                if gap == 0.0:
                    continue
                nx, ny = (px - ex) / gap, (py - ey) / gap
                foot = (ex + radius * nx, ey + radius * ny)
                candidates.append((radius - gap, foot, (nx, ny), (nx, ny)))
            for innovation, (fx, fy), normal, outward in candidates:
                # An edge inside another line is black on both sides: no sensor sees it.
                if any(
                    other is not line
                    and _distance_to_centre(other, fx, fy) < 0.5 * other.width - 1e-9
                    for other in near
                ):
                    continue
                edges.append(_Edge(abs(innovation), innovation, normal, outward))
        edges.sort(key=lambda edge: edge.distance)
        return edges

    def add_line_edge(self, sensor: Sequence[float], *, entered: bool | None = None) -> bool:
        """Corrects the state with the event "the sensor mounted at `sensor` = (x, y) cm in the
        robot's frame has just passed a line's edge"; returns whether the event was used (False:
        it matched no edge within the gate, or two edges alike, and is counted as refused).

        `entered` says which way, when known: True when the sensor has just come onto the line
        (white to black), False when it has just left it. Then only edges that the sensor's
        last motion crosses that way are candidates, so the two sides of a line are never
        taken for each other."""
        items = tuple(sensor)
        if len(items) != 2:
            raise ValueError(
                f"sensor: expected (x, y) in the robot's frame, got {len(items)} values"
            )
        mx, my = (_checks.number(f"sensor.{name}", v) for name, v in zip("xy", items))
        if entered is not None and not isinstance(entered, bool):
            raise TypeError(f"entered: expected a bool or None, got {type(entered).__name__}")
        px, py, dpx, dpy = self._sensor_position(mx, my)
        edges = self._edges(px, py)
        if entered is not None:
            # The sensor's last motion: the pose point's, plus the turn about it.
            mdx, mdy, mturn = self._motion
            vx, vy = mdx + mturn * dpx, mdy + mturn * dpy
            # Onto the line is against the outward normal; off it, along it.
            way = -1.0 if entered else 1.0
            edges = [e for e in edges if way * (e.outward[0] * vx + e.outward[1] * vy) >= 0.0]
        if not edges or any(
            other.distance - edges[0].distance < self.ambiguity and not _same_edge(edges[0], other)
            for other in edges[1:]
        ):
            self.edges_refused += 1
            return False
        edge = edges[0]
        nx, ny = edge.normal
        jacobian = np.array([nx, ny, nx * dpx + ny * dpy, 0.0])
        spread = self._covariance @ jacobian
        variance = float(jacobian @ spread) + self.edge_noise**2
        if edge.distance > self.gate or edge.innovation**2 > self.gate_sigmas**2 * variance:
            self.edges_refused += 1
            return False
        gain = spread / variance
        self._state += gain * edge.innovation
        self._state[2] = wrap_angle(self._state[2])
        # Joseph form: stays symmetric and positive however the numbers round.
        keep = np.eye(4) - np.outer(gain, jacobian)
        covariance = keep @ self._covariance @ keep.T + self.edge_noise**2 * np.outer(gain, gain)
        self._covariance = 0.5 * (covariance + covariance.T)
        self.edges_used += 1
        return True

    @property
    def pose(self) -> OdometryPose:
        """The estimate: x, y in cm, theta in rad (-pi..pi)."""
        x, y, theta, _ = self._state
        return OdometryPose(float(x), float(y), float(theta))

    @property
    def covariance(self) -> NDArray[np.float64]:
        """The pose's covariance, a 3 x 3 array over (x, y, theta) in cm and rad (a copy)."""
        return self._covariance[:3, :3].copy()

    @property
    def gyro_drift_rate(self) -> float:
        """The estimated drift of the gyro (rad/s): what its heading gains each second beyond
        the robot's turn."""
        return float(self._state[3])

    @property
    def ticks(self) -> tuple[int, int]:
        """The encoder counts (left, right) of the last update."""
        return self._ticks

    def reset(
        self,
        pose: Iterable[float] = (0.0, 0.0, 0.0),
        *,
        ticks: tuple[int, int] | None = None,
        heading: float | None = None,
    ) -> None:
        """Sets the estimate to `pose` (x, y in cm, theta in rad) with the start's uncertainty;
        `ticks` are the encoders' counts there (default: those of the last update) and
        `heading` the gyro's reading (default: none, the next one sets the reference)."""
        self._set("pose", pose, self._ticks if ticks is None else ticks, heading)

    def __repr__(self) -> str:
        return (
            f"PoseEstimator(wheel_radius={self.wheel_radius!r}, track_width={self.track_width!r}, "
            f"ticks_per_rev={self.ticks_per_rev!r}, pose={tuple(self.pose)!r}, "
            f"lines={len(self.lines)}, edges_used={self.edges_used}, "
            f"edges_refused={self.edges_refused})"
        )
