"""A run to watch in a browser: one self-contained HTML page with the world, the robot moving
along its trajectory and the sensor traces.

    log = ternsim.SensorLog()
    for _ in range(500):
        ternsim.sleep(0.02)
        log.record("left", left.read())
    ternsim.save_replay("run.html", sim, log)

The page needs no network and loads nothing: its script and data are inside it. It shows the
world (border, walls, floor marks), the path, and the robot's footprint with its sensors at the
time the slider selects; Play runs the trajectory in real time. Below, each series of readings
is drawn over time with a cursor at the same time.
"""

from __future__ import annotations

import math
import os

from . import _checks
from .model import MIN_MARK_RADIUS, DistanceSensor
from .plot import SensorLog

#: Seconds per trajectory step assumed when neither the poses nor the readings give times.
DEFAULT_STEP = 0.05


def _series(readings) -> dict[str, tuple[list[float], list[float]]]:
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
        times, values = [], []
        for i, pair in enumerate(_checks.sequence(f"readings[{name!r}]", pairs)):
            t, value = _checks.point(f"readings[{name!r}][{i}]", pair)
            times.append(t)
            values.append(value)
        result[str(name)] = (times, values)
    return result


def _pose_times(simulation, poses, series, step) -> list[float]:
    """Times on the program's clock of the start pose and of each trajectory pose (see
    save_replay)."""
    if poses and all(hasattr(p, "t") for p in poses):
        start = getattr(simulation, "attached_at", None) or 0.0
        return [start] + [start + p.t for p in poses]
    if step is None:
        times = [t for ts, _ in series.values() for t in ts]
        if poses and times and max(times) > min(times):
            start, end = min(times), max(times)
            return [start + (end - start) * i / len(poses) for i in range(len(poses) + 1)]
        step = DEFAULT_STEP
    return [step * i for i in range(len(poses) + 1)]


def _rounded(values, digits=3):
    return [round(v, digits) if math.isfinite(v) else None for v in values]


def replay_data(
    simulation, readings=None, *, step: float | None = None, title: str | None = None
) -> dict:
    """What the replay page shows, as plain values (the page's data)."""
    if step is not None:
        step = _checks.number("step", step, positive=True)
    series = _series(readings)
    robot, world = simulation.robot, simulation.world
    trajectory = list(simulation.trajectory)
    times = _pose_times(simulation, trajectory, series, step)
    poses = [tuple(robot.start)[:3]] + [tuple(p)[:3] for p in trajectory]
    if trajectory and len(trajectory) >= getattr(simulation, "trajectory_capacity", math.inf):
        # The oldest poses are gone: the path starts at the first one kept, not at the start.
        times, poses = times[1:], poses[1:]
    origin = min([times[0]] + [ts[0] for ts, _ in series.values() if ts])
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
        "t": _rounded([t - origin for t in times], 4),
        "x": _rounded([p[0] for p in poses]),
        "y": _rounded([p[1] for p in poses]),
        "theta": _rounded([p[2] for p in poses], 4),
        "series": [
            {"name": name, "t": _rounded([t - origin for t in ts], 4), "v": _rounded(vs)}
            for name, (ts, vs) in series.items()
        ],
    }


def save_replay(
    path: str | os.PathLike,
    simulation,
    readings=None,
    *,
    step: float | None = None,
    title: str | None = None,
) -> str:
    """Writes the replay page of `simulation` (a `ternsim.Simulation`, attached or detached) to
    `path` and returns the path.

    `readings` are the sensor traces: a `ternsim.SensorLog`, or a mapping of series name to a
    sequence of (t, value) pairs with t in seconds on the clock the program used (ternsim.now()),
    or None. Times on the page start at the earliest time of the run.

    The trajectory's poses are shown at the simulated time they carry (`t`, counted from the
    attach, whose clock reading the simulation keeps in `attached_at`), so robot and traces line
    up. Poses without a time are placed by their step count: evenly over the time the readings
    cover, or every `step` seconds when `step` is given or there are no readings (default
    0.05 s, the platform's default largest step).
    """
    import json

    data = replay_data(simulation, readings, step=step, title=title)
    # Inside a script element the text must not close it: "<" is written as an escape.
    payload = json.dumps(data, separators=(",", ":"), allow_nan=False).replace("<", "\\u003c")
    page = _PAGE.replace("__TITLE__", _html_text(data["title"])).replace("__DATA__", payload)
    path = os.fspath(path)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(page)
    return path


def _html_text(text: str) -> str:
    return (
        text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
    )


_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>__TITLE__</title>
<style>
  body { font-family: sans-serif; margin: 12px; color: #222; background: #fff; }
  h1 { font-size: 18px; margin: 0 0 8px 0; }
  #controls { display: flex; align-items: center; gap: 10px; margin-bottom: 8px; }
  #time { width: 480px; }
  #clock { font-variant-numeric: tabular-nums; min-width: 90px; }
  svg { border: 1px solid #ccc; background: #fafafa; display: block; }
  #legend span { margin-right: 14px; font-size: 13px; }
</style>
</head>
<body>
<h1>__TITLE__</h1>
<div id="controls">
  <button id="play" type="button">Play</button>
  <input id="time" type="range" min="0" max="0" step="1" value="0">
  <span id="clock">0.000 s</span>
</div>
<svg id="world" width="640" height="420"></svg>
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

  // The world, in centimetres with y up.
  const world = document.getElementById("world");
  const xs = data.x.filter(v => v !== null).concat([0, data.world.width]);
  const ys = data.y.filter(v => v !== null).concat([0, data.world.height]);
  for (const m of data.world.marks) { xs.push(m[0], m[2]); ys.push(m[1], m[3]); }
  const margin = 5 + Math.max(data.robot.length, data.robot.width);
  const x0 = Math.min(...xs) - margin, x1 = Math.max(...xs) + margin;
  const y0 = Math.min(...ys) - margin, y1 = Math.max(...ys) + margin;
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
  const path = [];
  for (let i = 0; i < count; i++) if (data.x[i] !== null) path.push(`${data.x[i]},${data.y[i]}`);
  el("polyline", {points: path.join(" "), fill: "none", stroke: "#d62728", "stroke-width": 0.6,
                  "stroke-opacity": 0.7}, scene);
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

  // The traces: time across, reading up.
  const traces = document.getElementById("traces");
  const legend = document.getElementById("legend");
  const W = 640, H = 220, left = 44, right = 10, top = 10, bottom = 24;
  let tEnd = Math.max(data.t[count - 1] || 0, 1e-9);
  let vMin = Infinity, vMax = -Infinity;
  for (const s of data.series) {
    if (s.t.length) tEnd = Math.max(tEnd, s.t[s.t.length - 1]);
    for (const v of s.v) {
      if (v !== null) { vMin = Math.min(vMin, v); vMax = Math.max(vMax, v); }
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
  data.series.forEach((s, i) => {
    const colour = COLOURS[i % COLOURS.length];
    const points = [];
    for (let k = 0; k < s.t.length; k++) {
      if (s.v[k] === null) continue;
      const previous = s.v[k - 1] === null ? s.v[k] : s.v[k - 1];
      if (points.length) points.push(`${tx(s.t[k])},${vy(previous)}`);
      points.push(`${tx(s.t[k])},${vy(s.v[k])}`);
    }
    el("polyline", {points: points.join(" "), fill: "none", stroke: colour, "stroke-width": 1},
       traces);
    const item = document.createElement("span");
    item.style.color = colour;
    item.textContent = "\\u25a0 " + s.name;
    legend.appendChild(item);
  });
  const cursor = el("line", {id: "cursor", x1: left, y1: top, x2: left, y2: H - bottom,
                             stroke: "#d62728", "stroke-width": 1.5}, traces);

  // The time shown: the slider selects a pose; Play advances in real time.
  const slider = document.getElementById("time");
  const clock = document.getElementById("clock");
  const play = document.getElementById("play");
  slider.max = String(Math.max(count - 1, 0));
  function show(i) {
    i = Math.max(0, Math.min(count - 1, i | 0));
    if (data.x[i] !== null) {
      const degrees = data.theta[i] * 180 / Math.PI;
      robot.setAttribute("transform", `translate(${data.x[i]},${data.y[i]}) rotate(${degrees})`);
    }
    const t = data.t[i] || 0;
    clock.textContent = `${t.toFixed(3)} s`;
    cursor.setAttribute("x1", tx(t));
    cursor.setAttribute("x2", tx(t));
    slider.value = String(i);
  }
  let playing = false, startedAt = 0, startTime = 0;
  function frame(now) {
    if (!playing) return;
    const t = startTime + (now - startedAt) / 1000;
    let i = Number(slider.value);
    while (i < count - 1 && data.t[i + 1] <= t) i++;
    show(i);
    if (i >= count - 1) { playing = false; play.textContent = "Play"; return; }
    requestAnimationFrame(frame);
  }
  play.addEventListener("click", () => {
    playing = !playing;
    play.textContent = playing ? "Pause" : "Play";
    if (playing) {
      if (Number(slider.value) >= count - 1) show(0);
      startedAt = performance.now();
      startTime = data.t[Number(slider.value)] || 0;
      requestAnimationFrame(frame);
    }
  });
  slider.addEventListener("input", () => {
    show(Number(slider.value));
    if (playing) { startedAt = performance.now(); startTime = data.t[Number(slider.value)] || 0; }
  });
  show(0);
})();
</script>
</body>
</html>
"""


__all__ = ["DEFAULT_STEP", "replay_data", "save_replay"]
