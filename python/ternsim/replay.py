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
from .model import MIN_MARK_RADIUS, DistanceSensor
from .plot import SensorLog, _checked_paths

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping, Sequence
    from typing import Any

    import numpy as np
    from numpy.typing import ArrayLike, NDArray

    from .simulation import Simulation

    #: Sensor traces as the replay takes them: a SensorLog, or (t, value) pairs per series name.
    Readings = SensorLog | Mapping[str, Iterable[Sequence[float]]]
    from .plot import Paths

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
    return re.sub(r"__(TITLE|DATA)__", lambda match: parts[match.group(1)], _PAGE)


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


_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>__TITLE__</title>
<style>
  body { font-family: sans-serif; margin: 12px; color: #222; background: #fff; }
  h1 { font-size: 18px; margin: 0 0 8px 0; }
  .controls { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 10px;
              margin-bottom: 8px; font-size: 13px; }
  .controls label { white-space: nowrap; }
  #time { width: 240px; }
  #clock { font-variant-numeric: tabular-nums; min-width: 90px; }
  #goto { width: 70px; }
  svg { border: 1px solid #ccc; background: #fafafa; display: block; }
  #legend span, #paths-legend span { margin-right: 14px; font-size: 13px; }
</style>
</head>
<body>
<h1>__TITLE__</h1>
<div class="controls">
  <button id="play" type="button">Play</button>
  <input id="time" type="range" min="0" max="0" step="1" value="0" aria-label="time">
  <span id="clock">0.000 s</span>
  <label>speed <select id="speed">
    <option value="0.1">0.1x</option><option value="0.25">0.25x</option>
    <option value="0.5">0.5x</option><option value="1" selected>1x</option>
    <option value="2">2x</option><option value="5">5x</option><option value="10">10x</option>
    <option value="50">50x</option><option value="100">100x</option>
  </select></label>
  <label>go to <input id="goto" type="number" min="0" step="any" value="0"> s</label>
</div>
<svg id="world" width="640" height="420"></svg>
<div id="paths-legend"></div>
<div id="legend"></div>
<svg id="traces" width="640" height="220"></svg>
<script id="replay-data" type="application/json">__DATA__</script>
<script>
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("replay-data").textContent);
  const NS = "http://www.w3.org/2000/svg";
  const COLOURS = ["#1f77b4", "#2ca02c", "#9467bd", "#8c564b", "#e377c2", "#17becf"];
  const el = (name, attrs, parent) => {
    const node = document.createElementNS(NS, name);
    for (const key in attrs) node.setAttribute(key, attrs[key]);
    if (parent) parent.appendChild(node);
    return node;
  };
  const count = data.t.length;

  // The world, in centimetres with y up. Bounds are found with loops: a run holds hundreds of
  // thousands of poses, more than a spread into Math.min's arguments can take.
  const world = document.getElementById("world");
  let x0 = Math.min(0, data.world.width), x1 = Math.max(0, data.world.width);
  let y0 = Math.min(0, data.world.height), y1 = Math.max(0, data.world.height);
  const extend = (x, y) => {
    if (x < x0) x0 = x; if (x > x1) x1 = x;
    if (y < y0) y0 = y; if (y > y1) y1 = y;
  };
  for (let i = 0; i < count; i++) if (data.x[i] !== null) extend(data.x[i], data.y[i]);
  for (const m of data.world.marks) { extend(m[0], m[1]); extend(m[2], m[3]); }
  for (const p of data.paths) {
    for (let i = 0; i < p.t.length; i++) if (p.x[i] !== null) extend(p.x[i], p.y[i]);
  }
  const margin = 5 + Math.max(data.robot.length, data.robot.width);
  x0 -= margin; x1 += margin; y0 -= margin; y1 += margin;
  world.setAttribute("viewBox", `${x0} ${-y1} ${x1 - x0} ${y1 - y0}`);
  const scene = el("g", {transform: "scale(1,-1)"}, world);
  if (data.world.width > 0 && data.world.height > 0) {
    el("rect", {x: 0, y: 0, width: data.world.width, height: data.world.height, fill: "#f4f1ea",
                stroke: "#444", "stroke-width": 1}, scene);
  }
  for (const [ax, ay, bx, by, radius] of data.world.marks) {
    el("line", {x1: ax, y1: ay, x2: bx, y2: by, stroke: "#222", "stroke-width": 2 * radius,
                "stroke-linecap": "round"}, scene);
  }
  for (const [ax, ay, bx, by, thickness] of data.world.walls) {
    el("line", {x1: ax, y1: ay, x2: bx, y2: by, stroke: "#8b5a2b",
                "stroke-width": Math.max(thickness, 1)}, scene);
  }
  // The path, thinned to what the picture can show: a step within one pixel, or along a pixel
  // to pixel segment already drawn (a robot going round again), adds nothing but work for the
  // browser.
  const pixel = Math.max((x1 - x0) / world.width.baseVal.value,
                         (y1 - y0) / world.height.baseVal.value);
  const drawn = new Set(), commands = [];
  let lastCell = null, lastX = 0, lastY = 0, penDown = false;
  for (let i = 0; i < count; i++) {
    const x = data.x[i], y = data.y[i];
    if (x === null) { lastCell = null; penDown = false; continue; }
    const cell = `${Math.round(x / pixel)},${Math.round(y / pixel)}`;
    if (cell === lastCell) continue;
    if (lastCell !== null) {
      const segment = lastCell < cell ? `${lastCell} ${cell}` : `${cell} ${lastCell}`;
      if (drawn.has(segment)) {
        penDown = false;
      } else {
        drawn.add(segment);
        if (!penDown) commands.push(`M${lastX},${lastY}`);
        commands.push(`L${x},${y}`);
        penDown = true;
      }
    }
    lastCell = cell; lastX = x; lastY = y;
  }
  el("path", {id: "path", d: commands.join(""), fill: "none", stroke: "#d62728",
              "stroke-width": 0.6, "stroke-opacity": 0.7, "stroke-linejoin": "round"}, scene);
  // The other paths (an estimate, odometry), dashed, each with a marker at the time shown.
  const PATH_COLOURS = ["#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#e377c2", "#8c564b"];
  const pathsLegend = document.getElementById("paths-legend");
  const legendItem = (colour, text, parent) => {
    const item = document.createElement("span");
    item.style.color = colour;
    item.textContent = "\u2014 " + text;
    parent.appendChild(item);
  };
  const pathMarkers = data.paths.map((p, k) => {
    const colour = PATH_COLOURS[k % PATH_COLOURS.length];
    const points = [];
    let pen = false;
    for (let i = 0; i < p.t.length; i++) {
      if (p.x[i] === null || p.y[i] === null) { pen = false; continue; }
      points.push(`${pen ? "L" : "M"}${p.x[i]},${p.y[i]}`);
      pen = true;
    }
    el("path", {class: "extra-path", d: points.join(""), fill: "none", stroke: colour,
                "stroke-width": 0.6, "stroke-dasharray": "2,1.5", "stroke-opacity": 0.9,
                "stroke-linejoin": "round"}, scene);
    legendItem(colour, p.name, pathsLegend);
    return el("circle", {class: "path-marker", r: 1.2, fill: colour, visibility: "hidden"},
              scene);
  });
  if (data.paths.length) legendItem("#d62728", "trajectory", pathsLegend);
  // The last pose of path p reached at time t, or -1 before its first.
  function pathIndexAt(p, t) {
    let low = -1, high = p.t.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (p.t[middle] <= t) low = middle; else high = middle - 1;
    }
    return low;
  }
  const robot = el("g", {id: "robot"}, scene);
  const r = data.robot;
  el("rect", {x: -r.forward - r.length / 2, y: r.lateral - r.width / 2, width: r.length,
              height: r.width, fill: "#1f77b4", "fill-opacity": 0.85, stroke: "#0b3d66",
              "stroke-width": 0.5}, robot);
  el("line", {x1: 0, y1: 0, x2: Math.max(r.length / 2 - r.forward, 1), y2: 0, stroke: "#fff",
              "stroke-width": 0.8}, robot);
  for (const s of data.sensors) {
    const sx = s.x - r.forward, sy = s.y - r.lateral;
    if (s.distance) {
      el("rect", {x: sx - 0.8, y: sy - 0.8, width: 1.6, height: 1.6, fill: "#ff7f0e"}, robot);
    } else {
      el("circle", {cx: sx, cy: sy, r: 0.8, fill: "#ff7f0e"}, robot);
    }
  }
  // The markers over the robot: moved to the end of the scene, drawn last.
  for (const marker of pathMarkers) scene.appendChild(marker);

  // The traces: time across, reading up.
  const traces = document.getElementById("traces");
  const legend = document.getElementById("legend");
  const W = 640, H = 220, left = 44, right = 10, top = 10, bottom = 24;
  let tEnd = Math.max(data.t[count - 1] || 0, 1e-9);
  let vMin = Infinity, vMax = -Infinity;
  for (const s of data.series) {
    if (s.t.length) tEnd = Math.max(tEnd, s.t[s.t.length - 1]);
    for (const v of s.v) {
      if (v !== null) { if (v < vMin) vMin = v; if (v > vMax) vMax = v; }
    }
  }
  if (!(vMin < vMax)) { vMin = (isFinite(vMin) ? vMin : 0) - 1; vMax = vMin + 2; }
  const tx = t => left + (W - left - right) * t / tEnd;
  const vy = v => H - bottom - (H - top - bottom) * (v - vMin) / (vMax - vMin);
  el("line", {x1: left, y1: H - bottom, x2: W - right, y2: H - bottom, stroke: "#888"}, traces);
  el("line", {x1: left, y1: top, x2: left, y2: H - bottom, stroke: "#888"}, traces);
  for (const v of [vMin, vMax]) {
    const label = el("text", {x: left - 4, y: vy(v) + 4, "text-anchor": "end", "font-size": 11},
                     traces);
    label.textContent = String(Math.round(v * 100) / 100);
  }
  el("text", {x: W - right, y: H - 6, "text-anchor": "end", "font-size": 11}, traces).textContent =
      `${tEnd.toFixed(2)} s`;
  if (!data.series.length) {
    el("text", {x: W / 2, y: H / 2, "text-anchor": "middle", "font-size": 13}, traces).textContent =
        "no sensor readings recorded";
  }
  // A series with more readings than the panel has pixels across is drawn as its lowest and
  // highest value in each pixel column; a shorter one as steps.
  function tracePoints(s) {
    const points = [];
    if (s.t.length <= 2 * (W - left - right)) {
      let previous = null;
      for (let k = 0; k < s.t.length; k++) {
        if (s.v[k] === null) continue;
        if (previous !== null) points.push(`${tx(s.t[k])},${vy(previous)}`);
        points.push(`${tx(s.t[k])},${vy(s.v[k])}`);
        previous = s.v[k];
      }
      return points;
    }
    let column = NaN, first = 0, low = 0, high = 0, last = 0;
    const flush = () => {
      if (column === column) {
        for (const v of [first, low, high, last]) points.push(`${column},${vy(v)}`);
      }
    };
    for (let k = 0; k < s.t.length; k++) {
      const v = s.v[k];
      if (v === null) continue;
      const c = Math.round(tx(s.t[k]));
      if (c !== column) { flush(); column = c; first = low = high = v; }
      if (v < low) low = v; if (v > high) high = v;
      last = v;
    }
    flush();
    return points;
  }
  data.series.forEach((s, i) => {
    const colour = COLOURS[i % COLOURS.length];
    el("polyline", {points: tracePoints(s).join(" "), fill: "none", stroke: colour,
                    "stroke-width": 1}, traces);
    const item = document.createElement("span");
    item.style.color = colour;
    item.textContent = "\\u25a0 " + s.name;
    legend.appendChild(item);
  });
  const cursor = el("line", {id: "cursor", x1: left, y1: top, x2: left, y2: H - bottom,
                             stroke: "#d62728", "stroke-width": 1.5}, traces);

  // The time shown: the slider selects a pose; Play advances at the chosen speed; "go to" and
  // the address (#t=12.5&speed=2) choose a time.
  const slider = document.getElementById("time");
  const clock = document.getElementById("clock");
  const play = document.getElementById("play");
  const speed = document.getElementById("speed");
  const goto = document.getElementById("goto");
  slider.max = String(Math.max(count - 1, 0));
  goto.max = String(data.t[count - 1] || 0);
  function show(i) {
    i = Math.max(0, Math.min(count - 1, i | 0));
    if (data.x[i] !== null) {
      const degrees = data.theta[i] * 180 / Math.PI;
      robot.setAttribute("transform", `translate(${data.x[i]},${data.y[i]}) rotate(${degrees})`);
    }
    const t = data.t[i] || 0;
    data.paths.forEach((p, k) => {
      const j = pathIndexAt(p, t);
      const marker = pathMarkers[k];
      if (j >= 0 && p.x[j] !== null && p.y[j] !== null) {
        marker.setAttribute("cx", p.x[j]);
        marker.setAttribute("cy", p.y[j]);
        marker.setAttribute("visibility", "visible");
      } else {
        marker.setAttribute("visibility", "hidden");
      }
    });
    clock.textContent = `${t.toFixed(3)} s`;
    cursor.setAttribute("x1", tx(t));
    cursor.setAttribute("x2", tx(t));
    slider.value = String(i);
  }
  // The last pose reached at time t (the first pose before it).
  function indexAt(t) {
    let low = 0, high = count - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (data.t[middle] <= t) low = middle; else high = middle - 1;
    }
    return low;
  }
  let playing = false, startedAt = 0, startTime = 0;
  const rate = () => Number(speed.value) || 1;
  function restartClock() {
    startedAt = performance.now();
    startTime = data.t[Number(slider.value)] || 0;
  }
  function frame(now) {
    if (!playing) return;
    const i = indexAt(startTime + rate() * (now - startedAt) / 1000);
    show(Math.max(i, Number(slider.value)));
    if (i >= count - 1) { playing = false; play.textContent = "Play"; return; }
    requestAnimationFrame(frame);
  }
  play.addEventListener("click", () => {
    playing = !playing;
    play.textContent = playing ? "Pause" : "Play";
    if (playing) {
      if (Number(slider.value) >= count - 1) show(0);
      restartClock();
      requestAnimationFrame(frame);
    }
  });
  slider.addEventListener("input", () => {
    show(Number(slider.value));
    if (playing) restartClock();
  });
  speed.addEventListener("change", () => { if (playing) restartClock(); });
  goto.addEventListener("change", () => {
    const t = Number(goto.value);
    if (isFinite(t)) { show(indexAt(t)); if (playing) restartClock(); }
  });
  function fromAddress() {
    const options = new URLSearchParams(location.hash.slice(1));
    const wanted = Number(options.get("speed"));
    if (options.has("speed") && wanted > 0 && isFinite(wanted)) {
      let option = Array.from(speed.options).find(o => Number(o.value) === wanted);
      if (!option) {
        option = new Option(`${wanted}x`, String(wanted));
        speed.add(option);
      }
      speed.value = option.value;
    }
    const t = Number(options.get("t"));
    if (options.has("t") && isFinite(t)) { goto.value = String(t); show(indexAt(t)); }
    if (playing) restartClock();
  }
  show(0);
  fromAddress();
  window.addEventListener("hashchange", fromAddress);
})();
</script>
</body>
</html>
"""


__all__ = ["DEFAULT_STEP", "INLINE_LIMIT", "replay_data", "replay_html", "save_replay"]
