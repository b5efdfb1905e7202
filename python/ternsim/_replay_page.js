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
    item.textContent = "— " + text;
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
    item.textContent = "\u25a0 " + s.name;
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
