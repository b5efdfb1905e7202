"""Pictures of a run: the world with the robot's trajectory, and the sensor readings over time."""

from __future__ import annotations

import math
import os

from . import _checks
from ._run import _checked_paths
from .model import MIN_MARK_RADIUS, DistanceSensor, Pose, Robot, World
from .platform import now

# Type checkers see these imported here; matplotlib loads when a plot is drawn.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping, Sequence

    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    # Typed by what is read of a simulation, so this module imports nothing from the
    # simulation module, which imports the replay for notebooks.
    from ._run import Paths
    from ._run import Run as Simulation
    from .model import Sensor


class SensorLog:
    """Readings over time, by series name, for the second panel of `save_plot`."""

    def __init__(self) -> None:
        self._series: dict[str, tuple[list[float], list[float]]] = {}

    def record(self, name: str, value: float, t: float | None = None) -> None:
        """Adds `value` to series `name` at time `t` (s; default: `ternsim.now()`); True and
        False (a bumper's `sim.wall_contact`, say) are recorded as 1 and 0."""
        time = now() if t is None else _checks.number("t", t)
        reading = float(value) if type(value) is bool else _checks.number("value", value)
        times, values = self._series.setdefault(str(name), ([], []))
        times.append(time)
        values.append(reading)

    def series(self) -> dict[str, tuple[list[float], list[float]]]:
        """(times, values) per series name, in the order the series were first recorded."""
        return {name: (list(t), list(v)) for name, (t, v) in self._series.items()}

    def __len__(self) -> int:
        return sum(len(t) for t, _ in self._series.values())


def footprint_corners(robot: Robot, pose: Pose) -> list[tuple[float, float]]:
    """Corners of the robot's footprint at `pose`, counter-clockwise."""
    c, s = math.cos(pose.theta), math.sin(pose.theta)
    # Centre: the pose point moved back by the forward offset and left by the lateral offset.
    cx = pose.x - c * robot.offset_forward - s * robot.offset_lateral
    cy = pose.y - s * robot.offset_forward + c * robot.offset_lateral
    hu, hv = robot.footprint_length / 2, robot.footprint_width / 2
    return [
        (cx + c * du - s * dv, cy + s * du + c * dv)
        for du, dv in ((hu, hv), (-hu, hv), (-hu, -hv), (hu, -hv))
    ]


def sensor_position(robot: Robot, pose: Pose, sensor: Sensor) -> tuple[float, float]:
    """World position of a sensor mounted on the robot at `pose`."""
    c, s = math.cos(pose.theta), math.sin(pose.theta)
    lx, ly = sensor.x - robot.offset_forward, sensor.y - robot.offset_lateral
    return (pose.x + c * lx - s * ly, pose.y + s * lx + c * ly)


def _poses_every(poses: list[Pose], spacing: float) -> list[Pose]:
    """The first pose, then one each time the path has grown by `spacing`, then the last."""
    if not poses:
        return []
    chosen, travelled, next_mark = [poses[0]], 0.0, spacing
    for a, b in zip(poses, poses[1:]):
        travelled += math.hypot(b.x - a.x, b.y - a.y)
        if travelled >= next_mark:
            chosen.append(b)
            next_mark = travelled + spacing
    if chosen[-1] is not poses[-1]:
        chosen.append(poses[-1])
    return chosen


def _draw_world(
    ax: Axes,
    world: World,
    robot: Robot,
    sensors: Iterable[Sensor],
    trajectory: Sequence[Pose],
    footprint_every: float | None,
    paths: dict[str, tuple[list[float], list[float], list[float]]] | None = None,
) -> None:
    poses = [robot.start, *trajectory]
    _draw_floor_and_walls(ax, world)
    _draw_path(ax, robot, sensors, poses, footprint_every)
    shown = [p for p in poses if _finite(p)]
    if paths:
        _draw_paths(ax, paths)
        shown += [Pose(x, y, 0.0) for _, xs, ys in paths.values() for x, y in zip(xs, ys)]
    _frame_view(ax, world, shown)


#: Colours of the paths drawn beside the trajectory, in turn.
_PATH_COLOURS = ("#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#e377c2", "#8c564b")


def _draw_paths(ax: Axes, paths: dict[str, tuple[list[float], list[float], list[float]]]) -> None:
    """Each path dashed in its own colour, and a legend of them with the trajectory."""
    for i, (name, (_, xs, ys)) in enumerate(paths.items()):
        ax.plot(
            xs,
            ys,
            color=_PATH_COLOURS[i % len(_PATH_COLOURS)],
            linewidth=1.0,
            linestyle="--",
            zorder=4,
            label=name,
        )
    legend = ax.legend(loc="upper right", fontsize="small")
    # Path names are shown as they are: a "$" is a dollar sign, not the start of mathtext.
    for text in legend.get_texts():
        text.set_parse_math(False)


def _finite(pose: Pose) -> bool:
    """Whether a pose can be drawn: as on the replay page, a pose with a coordinate or heading
    that is not finite is left out (the path breaks there)."""
    return math.isfinite(pose.x) and math.isfinite(pose.y) and math.isfinite(pose.theta)


def _draw_floor_and_walls(ax: Axes, world: World) -> None:
    from matplotlib.patches import Circle, Polygon, Rectangle

    if world.width > 0 and world.height > 0:
        ax.add_patch(
            Rectangle(
                (0, 0),
                world.width,
                world.height,
                facecolor="#f4f1ea",
                edgecolor="#444444",
                linewidth=2,
                zorder=0,
            )
        )
    for mark in world.marks:
        (x1, y1), (x2, y2) = mark.start, mark.end
        radius = max(mark.width / 2, MIN_MARK_RADIUS)
        length = math.hypot(x2 - x1, y2 - y1)
        if length > 0:
            nx, ny = -(y2 - y1) / length * radius, (x2 - x1) / length * radius
            ax.add_patch(
                Polygon(
                    [
                        (x1 + nx, y1 + ny),
                        (x2 + nx, y2 + ny),
                        (x2 - nx, y2 - ny),
                        (x1 - nx, y1 - ny),
                    ],
                    closed=True,
                    facecolor="#222222",
                    edgecolor="none",
                    zorder=1,
                )
            )
        for x, y in ((x1, y1), (x2, y2)):
            ax.add_patch(Circle((x, y), radius, facecolor="#222222", edgecolor="none", zorder=1))
    for wall in world.walls:
        (x1, y1), (x2, y2) = wall.start, wall.end
        ax.plot(
            [x1, x2],
            [y1, y2],
            color="#8b5a2b",
            linewidth=max(2.0, wall.thickness * 2),
            solid_capstyle="butt",
            zorder=2,
        )


def _draw_path(
    ax: Axes,
    robot: Robot,
    sensors: Iterable[Sensor],
    poses: list[Pose],
    footprint_every: float | None,
) -> None:
    """The trajectory, footprints along it and the sensors at the last pose."""
    from matplotlib.patches import Polygon

    # A pose left out breaks the line (matplotlib does not join across NaN).
    ax.plot(
        [p.x if _finite(p) else math.nan for p in poses],
        [p.y if _finite(p) else math.nan for p in poses],
        color="#d62728",
        linewidth=1.2,
        zorder=4,
        label="trajectory",
    )
    poses = [p for p in poses if _finite(p)]
    if not poses:
        return
    if footprint_every is None:
        length = sum(math.hypot(b.x - a.x, b.y - a.y) for a, b in zip(poses, poses[1:]))
        footprint_every = max(length / 12, 1.0)
    shown = _poses_every(poses, footprint_every)
    for i, pose in enumerate(shown):
        last = i == len(shown) - 1
        ax.add_patch(
            Polygon(
                footprint_corners(robot, pose),
                closed=True,
                fill=False,
                edgecolor="#1f77b4",
                linewidth=1.5 if last else 0.8,
                alpha=1.0 if last else 0.6,
                zorder=5,
            )
        )
    end = poses[-1]
    for sensor in sensors:
        x, y = sensor_position(robot, end, sensor)
        marker = "^" if isinstance(sensor, DistanceSensor) else "o"
        ax.plot([x], [y], marker=marker, color="#ff7f0e", markersize=4, zorder=6)


def _frame_view(ax: Axes, world: World, poses: list[Pose]) -> None:
    xs = [p.x for p in poses] + [0.0, world.width]
    ys = [p.y for p in poses] + [0.0, world.height]
    for mark in world.marks:
        xs += [mark.start[0], mark.end[0]]
        ys += [mark.start[1], mark.end[1]]
    margin = 5.0
    ax.set_xlim(min(xs) - margin, max(xs) + margin)
    ax.set_ylim(min(ys) - margin, max(ys) + margin)
    ax.set_aspect("equal")
    ax.set_xlabel("x (cm)")
    ax.set_ylabel("y (cm)")
    ax.set_title("World and trajectory")


def _draw_readings(
    ax: Axes,
    readings: SensorLog | None,
    thresholds: Mapping[str, Iterable[float]] | None,
) -> None:
    series = readings.series() if readings is not None else {}
    levels = _checked_thresholds(thresholds)
    if not series:
        ax.text(
            0.5,
            0.5,
            "no sensor readings recorded",
            ha="center",
            va="center",
            transform=ax.transAxes,
        )
    colours = ["#1f77b4", "#2ca02c", "#9467bd", "#8c564b", "#e377c2", "#17becf"]
    for i, (name, (times, values)) in enumerate(series.items()):
        colour = colours[i % len(colours)]
        ax.step(times, values, where="post", color=colour, linewidth=0.8, alpha=0.85, label=name)
        for level in levels.get(name, ()):
            ax.axhline(level, color=colour, linestyle="--", linewidth=0.8)
    # Scaled to the data (and the threshold lines), whatever its unit: raw readings up to 1023,
    # centimetres, a controller's output.
    ax.margins(x=0.02, y=0.06)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("reading")
    ax.set_title("Sensor readings")
    if series:
        legend = ax.legend(loc="upper right", fontsize="small")
        # Series names are shown as they are: a "$" is a dollar sign, not the start of mathtext.
        for text in legend.get_texts():
            text.set_parse_math(False)


def _checked_thresholds(thresholds: Mapping[str, Iterable[float]] | None) -> dict[str, list[float]]:
    """The threshold levels per series name, each a finite number (FieldError naming it)."""
    from collections.abc import Mapping

    if thresholds is None:
        return {}
    if not isinstance(thresholds, Mapping):
        raise _checks.FieldError(
            "thresholds",
            f"expected a mapping of series name to levels, got {_checks.show(thresholds)}",
        )
    return {
        str(name): [
            _checks.number(f"thresholds[{name!r}][{i}]", level)
            for i, level in enumerate(_checks.sequence(f"thresholds[{name!r}]", levels))
        ]
        for name, levels in thresholds.items()
    }


def figure(
    simulation: Simulation,
    readings: SensorLog | None = None,
    *,
    thresholds: Mapping[str, Iterable[float]] | None = None,
    title: str | None = None,
    footprint_every: float | None = None,
    paths: Paths | None = None,
) -> Figure:
    """The picture `save_plot` saves, as a matplotlib `Figure` (not registered with pyplot, so
    it stays until it is no longer referenced): a notebook shows it as a PNG, and
    `figure.savefig(...)` writes it in any format matplotlib knows. The arguments are those of
    `save_plot`."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    from ._figure import TernsimFigure

    if footprint_every is not None:
        footprint_every = _checks.number("footprint_every", footprint_every, positive=True)
    extra = _checked_paths(paths)
    picture = TernsimFigure(figsize=(13, 5.5), dpi=100)
    FigureCanvasAgg(picture)
    world_ax, readings_ax = picture.subplots(1, 2, gridspec_kw={"width_ratios": [1.3, 1]})
    _draw_world(
        world_ax,
        simulation.world,
        simulation.robot,
        simulation.sensors,
        simulation.trajectory,
        footprint_every,
        extra,
    )
    _draw_readings(readings_ax, readings, thresholds)
    if title:
        # Shown as given: a "$" in a title is a dollar sign, not the start of mathtext.
        picture.suptitle(title, parse_math=False)
    picture.tight_layout()
    return picture


def save_plot(
    path: str | os.PathLike[str],
    simulation: Simulation,
    readings: SensorLog | None = None,
    *,
    thresholds: Mapping[str, Iterable[float]] | None = None,
    title: str | None = None,
    footprint_every: float | None = None,
    paths: Paths | None = None,
) -> str:
    """Saves a PNG of `simulation` (a `ternsim.Simulation`, attached or detached): the world,
    its floor marks and walls, the trajectory and the robot's footprint about every
    `footprint_every` cm (default: a dozen along the path); and a second panel with the series
    of `readings`, scaled to them, with dashed lines at `thresholds` (values per series name).
    Returns the path. `ternsim.figure` gives the same picture as a matplotlib `Figure`.

    `paths` are drawn beside the trajectory, dashed, each in its own colour, with a legend: a
    mapping of path name to (t, x, y) or (t, x, y, theta) poses, such as a pose estimate's or
    odometry's (the times are not drawn; the replay shows them).

    Poses that are not finite are left out, as the replay leaves them out (the path breaks
    there); `title` and the series names are shown as given, with no mathtext.
    """
    picture = figure(
        simulation,
        readings,
        thresholds=thresholds,
        title=title,
        footprint_every=footprint_every,
        paths=paths,
    )
    path = os.fspath(path)
    picture.savefig(path, format="png")
    return path


__all__ = ["SensorLog", "figure", "footprint_corners", "save_plot", "sensor_position"]
