"""A run to watch in a browser: one self-contained HTML page with the world, the robot moving
along its trajectory and the sensor traces.

    log = ternsim.SensorLog()
    for _ in range(500):
        ternsim.sleep(0.02)
        log.record("left", left.read())
    ternsim.save_replay("run.html", sim, log)

The page needs no network and loads nothing: its script and data are inside it. It shows the
world (border, walls, floor marks), the path, and the robot's footprint with its sensors at the
time the slider selects; Play runs the trajectory at the chosen speed (real time by default).
Below, each series of readings is drawn over time with a cursor at the same time. The address
may choose the start time and the speed: `run.html#t=12.5&speed=2`. Other paths (an estimate,
odometry) may be drawn beside the true one, each with its own colour, a marker at the time
shown and an entry in the legend: `save_replay("run.html", sim, paths={"estimate": poses})`.

In a notebook a `Simulation` shows its replay inline (`_repr_html_`); `replay_html` gives the
same HTML for other front ends: the page inside an `<iframe srcdoc=...>`, so that any number of
replays share a notebook without seeing each other's elements.
"""

from __future__ import annotations

import math
import os

from . import _checks
from ._run import _checked_paths
from .model import MIN_MARK_RADIUS, DistanceSensor
from .plot import SensorLog

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping, Sequence
    from typing import Any

    import numpy as np
    from numpy.typing import ArrayLike, NDArray

    # Typed by what is read of a simulation, so this module imports nothing from the
    # simulation module, which imports the replay for notebooks.
    from ._run import Paths
    from ._run import Run as Simulation

    #: Sensor traces as the replay takes them: a SensorLog, or (t, value) pairs per series name.
    Readings = SensorLog | Mapping[str, Iterable[Sequence[float]]]

#: Seconds per trajectory step assumed when neither the poses nor the readings give times.
DEFAULT_STEP = 0.05
#: Most poses, and most readings per series, that an inline replay (`replay_html`) holds.
INLINE_LIMIT = 20_000


def _series(readings: Readings | None) -> dict[str, tuple[list[float], list[float]]]:
    """(times, values) per series name from a SensorLog or a mapping name -> (t, value) pairs."""
    if readings is None:
        return {}
    if isinstance(readings, SensorLog):
        return readings.series()
    if not hasattr(readings, "items"):
        raise _checks.FieldError(
            "readings",
            "expected a SensorLog or a mapping of series name to (t, value) "
            f"pairs, got {_checks.show(readings)}",
        )
    result = {}
    for name, pairs in readings.items():
        times: list[float] = []
        values: list[float] = []
        for i, pair in enumerate(_checks.sequence(f"readings[{name!r}]", pairs)):
            t, value = _checks.point(f"readings[{name!r}][{i}]", pair)
            times.append(t)
            values.append(value)
        result[str(name)] = (times, values)
    return result


def _trajectory(
    simulation: Simulation,
) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
    """The trajectory's poses as an (n, 3) array of x, y, theta, and the simulated time of each
    (None when the poses carry no time)."""
    import numpy as np

    as_array = getattr(simulation, "trajectory_array", None)
    if callable(as_array):
        rows = as_array()
        return rows[:, :3], rows[:, 3]
    trajectory = list(simulation.trajectory)
    poses = np.array([tuple(p)[:3] for p in trajectory], dtype=float).reshape(-1, 3)
    try:
        return poses, np.fromiter((p.t for p in trajectory), float, len(trajectory))
    except AttributeError:
        return poses, None


def _pose_times(
    simulation: Simulation,
    steps: NDArray[np.float64] | None,
    count: int,
    series: dict[str, tuple[list[float], list[float]]],
    step: float | None,
) -> NDArray[np.float64]:
    """Times on the program's clock of the start pose and of each of the `count` trajectory
    poses, reached at simulated times `steps` (or None): see save_replay."""
    import numpy as np

    if count and steps is not None:
        start = getattr(simulation, "attached_at", None) or 0.0
        return start + np.concatenate(([0.0], steps))
    if step is None:
        times = [t for ts, _ in series.values() for t in ts]
        if count and times and max(times) > min(times):
            start, end = min(times), max(times)
            return start + (end - start) * np.arange(count + 1) / count
        step = DEFAULT_STEP
    return step * np.arange(count + 1, dtype=float)


def _rounded(values: ArrayLike, digits: int = 3) -> list[float | None]:
    """The values rounded for the page (None for one that is not finite)."""
    import numpy as np

    array = np.round(np.asarray(values, dtype=float), digits)
    result: list[float | None] = array.tolist()
    if not np.isfinite(array).all():
        result = [v if v is not None and math.isfinite(v) else None for v in result]
    return result


def replay_data(
    simulation: Simulation,
    readings: Readings | None = None,
    *,
    step: float | None = None,
    title: str | None = None,
    paths: Paths | None = None,
) -> dict[str, Any]:
    """What the replay page shows, as plain values (the page's data)."""
    return _data(simulation, readings, step, title, None, paths)


def _spread(count: int, limit: int) -> NDArray[np.int64]:
    """Indices of `limit` of `count` items, evenly spread, the first and the last among them."""
    import numpy as np

    return np.unique(np.linspace(0, count - 1, limit).round().astype(np.int64))


def _envelope(values: ArrayLike, limit: int) -> NDArray[np.int64]:
    """Indices of at most `limit` of `values`, in order: the first, lowest, highest and last of
    each of limit / 4 runs of neighbours, so that a narrow peak stays in the picture."""
    import numpy as np

    array = np.asarray(values, dtype=float)
    edges = np.linspace(0, len(array), limit // 4 + 1).astype(np.int64)
    kept = []
    for start, end in zip(edges[:-1], edges[1:]):
        if end > start:
            run = array[start:end]
            kept += [start, start + run.argmin(), start + run.argmax(), end - 1]
    return np.unique(kept)


def _data(
    simulation: Simulation,
    readings: Readings | None,
    step: float | None,
    title: str | None,
    limit: int | None,
    paths: Paths | None = None,
) -> dict[str, Any]:
    """The page's data, with at most `limit` poses, readings per series and poses per path when
    a limit is given."""
    # numpy keeps a long run's hundreds of thousands of poses quick to prepare; like the other
    # heavy libraries it loads only when a page is made.
    import numpy as np

    if step is not None:
        step = _checks.number("step", step, positive=True)
    # Lists of times and values per series, thinned to arrays below when there is a limit.
    series: dict[str, tuple[Any, Any]] = _series(readings)
    extra: dict[str, tuple[Any, Any, Any]] = _checked_paths(paths)
    robot, world = simulation.robot, simulation.world
    trajectory, steps = _trajectory(simulation)
    count = len(trajectory)
    times = _pose_times(simulation, steps, count, series, step)
    poses = np.concatenate(([tuple(robot.start)[:3]], trajectory))
    # A pose with a coordinate or heading that is not finite is left out whole, as the plots
    # leave it out: the page breaks the path there and does not show the robot at it.
    poses[~np.isfinite(poses).all(axis=1)] = np.nan
    if count and count >= getattr(simulation, "trajectory_capacity", math.inf):
        # The oldest poses are gone: the path starts at the first one kept, not at the start.
        times, poses = times[1:], poses[1:]
    origin = min(
        [float(times[0])]
        + [ts[0] for ts, _ in series.values() if ts]
        + [ts[0] for ts, _, _ in extra.values() if ts]
    )
    if limit is not None and len(times) > limit:
        kept = _spread(len(times), limit)
        times, poses = times[kept], poses[kept]
    for name, (ts, vs) in series.items():
        if limit is not None and len(ts) > limit:
            kept = _envelope(vs, limit)
            series[name] = (np.asarray(ts)[kept], np.asarray(vs)[kept])
    for name, (ts, xs, ys) in extra.items():
        if limit is not None and len(ts) > limit:
            kept = _spread(len(ts), limit)
            extra[name] = (np.asarray(ts)[kept], np.asarray(xs)[kept], np.asarray(ys)[kept])
    return {
        "title": title or "ternsim replay",
        "world": {
            "width": world.width,
            "height": world.height,
            "walls": [[*w.start, *w.end, w.thickness] for w in world.walls],
            "marks": [[*m.start, *m.end, max(m.width / 2, MIN_MARK_RADIUS)] for m in world.marks],
        },
        "robot": {
            "length": robot.footprint_length,
            "width": robot.footprint_width,
            "forward": robot.offset_forward,
            "lateral": robot.offset_lateral,
        },
        "sensors": [
            {"port": s.port, "x": s.x, "y": s.y, "distance": isinstance(s, DistanceSensor)}
            for s in simulation.sensors
        ],
        "t": _rounded(times - origin, 4),
        "x": _rounded(poses[:, 0]),
        "y": _rounded(poses[:, 1]),
        "theta": _rounded(poses[:, 2], 4),
        "series": [
            {"name": name, "t": _rounded(np.asarray(ts) - origin, 4), "v": _rounded(vs)}
            for name, (ts, vs) in series.items()
        ],
        "paths": [
            {
                "name": name,
                "t": _rounded(np.asarray(ts) - origin, 4),
                "x": _rounded(xs),
                "y": _rounded(ys),
            }
            for name, (ts, xs, ys) in extra.items()
        ],
    }


def _checked_title(title: object) -> str | None:
    """`title` if the page can hold it: None or a str that encodes as UTF-8."""
    if title is None:
        return None
    if not isinstance(title, str):
        raise _checks.FieldError("title", f"expected a str, got {_checks.show(title)}")
    try:
        title.encode("utf-8")
    except UnicodeEncodeError as error:
        raise _checks.FieldError(
            "title",
            f"not encodable as UTF-8 (lone surrogate {title[error.start]!r} at index "
            f"{error.start}), got {_checks.show(title)}",
        ) from None
    return title


def _page(
    simulation: Simulation,
    readings: Readings | None,
    step: float | None,
    title: object,
    limit: int | None = None,
    paths: Paths | None = None,
) -> str:
    """The replay page as text, every argument checked before anything is built."""
    # Imported here, not with ternsim: a program that never writes a replay never needs them.
    import html
    import json
    import re

    title = _checked_title(title)
    data = _data(simulation, readings, step, title, limit, paths)
    # JSON with ASCII escapes (series names may hold any code point); inside a script element the
    # text must not close it, so "<" is written as an escape too.
    payload = json.dumps(data, separators=(",", ":"), allow_nan=False).replace("<", "\\u003c")
    parts = {"TITLE": html.escape(data["title"]), "DATA": payload}
    # One pass over the template: what is put in is never searched for placeholders again.
    return re.sub(r"__(TITLE|DATA)__", lambda match: parts[match.group(1)], _page_template())


def save_replay(
    path: str | os.PathLike[str],
    simulation: Simulation,
    readings: Readings | None = None,
    *,
    step: float | None = None,
    title: str | None = None,
    paths: Paths | None = None,
) -> str:
    """Writes the replay page of `simulation` (a `ternsim.Simulation`, attached or detached) to
    `path` and returns the path.

    `readings` are the sensor traces: a `ternsim.SensorLog`, or a mapping of series name to a
    sequence of (t, value) pairs with t in seconds on the clock the program used (ternsim.now()),
    or None. Times on the page start at the earliest time of the run.

    `paths` are drawn beside the trajectory, each in its own colour with an entry in the legend
    and a marker at the time shown: a mapping of path name to a sequence of (t, x, y) or
    (t, x, y, theta) poses (t on the same clock as the readings, x and y in cm), such as a
    pose estimate's or odometry's.

    The trajectory's poses are shown at the simulated time they carry (`t`, counted from the
    attach, whose clock reading the simulation keeps in `attached_at`), so robot and traces line
    up. Poses without a time are placed by their step count: evenly over the time the readings
    cover, or every `step` seconds when `step` is given or there are no readings (default
    0.05 s, the platform's default largest step).

    Everything is checked and the page built before the file is touched; the page goes to a
    temporary file beside `path` that then replaces it, so a failure leaves an existing file as
    it was.
    """
    page = _page(simulation, readings, step, title, paths=paths).encode("utf-8")
    path = os.fspath(path)
    _replace_file(path, page)
    return path


def replay_html(
    simulation: Simulation,
    readings: Readings | None = None,
    *,
    step: float | None = None,
    title: str | None = None,
    paths: Paths | None = None,
) -> str:
    """The replay page of `simulation` (as `save_replay` writes it) inside an
    `<iframe srcdoc=...>`, for showing inline in a notebook or another HTML front end: each
    page lives in a document of its own, so any number of them share a notebook.

    Notebook servers drop an output of many megabytes, so a run of more than 20,000 poses is
    shown with 20,000 of them, evenly spread (the first and the last among them), and a series
    of more than 20,000 readings keeps the first, lowest, highest and last of each run of
    neighbours; a path of more than 20,000 poses is shown with 20,000 of them; `save_replay`
    keeps every pose and reading."""
    import html

    page = _page(simulation, readings, step, title, INLINE_LIMIT, paths)
    # In a block of its own: IPython.display.HTML takes it as it is (a bare frame it would
    # rather see shown another way, with a warning).
    return (
        '<div class="ternsim-replay">'
        f'<iframe srcdoc="{html.escape(page, quote=True)}" '
        f'title="{html.escape(title or "ternsim replay")}" '
        f'style="width: 100%; max-width: {_FRAME_WIDTH}px; height: {_FRAME_HEIGHT}px; '
        'border: 1px solid #ddd;" sandbox="allow-scripts"></iframe></div>'
    )


def _repr_html(simulation: Simulation) -> str | None:
    """What a notebook shows for `simulation`: its replay, or None (the plain repr) before it
    has run."""
    try:
        return replay_html(simulation)
    except RuntimeError:
        return None


def _replace_file(path: str, content: bytes) -> None:
    """Writes `content` to `path` through a temporary file in the same directory and a rename,
    so `path` holds either its old content or all of the new."""
    import secrets

    # A symbolic link keeps pointing at the page: its target is what gets replaced.
    target = os.path.realpath(path)
    directory = os.path.dirname(target)
    base = os.path.join(directory, "." + os.path.basename(target) + ".")
    while True:
        temporary = f"{base}{secrets.token_hex(4)}.tmp"
        try:
            # Created exclusively under a fresh name, so no other file is ever written by
            # mistake; the umask applies to the mode as for any new file.
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(descriptor, "wb") as stream:
            stream.write(content)
            stream.flush()
            # On disk before the rename, so a crash cannot leave an empty page under the name.
            os.fsync(stream.fileno())
        # An existing page keeps its permissions.
        try:
            os.chmod(temporary, os.stat(target).st_mode & 0o7777)
        except FileNotFoundError:
            pass
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


# The page's own size in CSS pixels, which the inline frame leaves room for.
_FRAME_WIDTH, _FRAME_HEIGHT = 700, 800


_template: str | None = None


def _page_template() -> str:
    """The page with __TITLE__ and __DATA__ still to fill in: the package's HTML file with its
    style sheet and script (files of their own, beside it) put in, read once."""
    global _template
    if _template is None:
        import importlib.resources
        import re

        files = importlib.resources.files("ternsim")
        text = {
            part: files.joinpath(f"_replay_page.{part}").read_text(encoding="utf-8")
            for part in ("html", "css", "js")
        }
        # Each placeholder stands on a line of its own, which the file's text replaces whole.
        _template = re.sub(
            r"^__(STYLE|SCRIPT)__\n",
            lambda match: text["css" if match.group(1) == "STYLE" else "js"],
            text["html"],
            flags=re.M,
        )
    return _template


__all__ = ["DEFAULT_STEP", "INLINE_LIMIT", "replay_data", "replay_html", "save_replay"]
