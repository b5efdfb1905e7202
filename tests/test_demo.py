"""The example robot programs run end to end and leave their outputs in the output directory."""

import pathlib
import re

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# The levels of examples/worlds/line.yml before noise: (1 - reflectance) x 1023 + ambient 20.
FLOOR_LEVEL, LINE_LEVEL = 122.3, 991.85


def run_example(run_python, module, args, check=True):
    return run_python(
        f"""
import sys
sys.path.insert(0, {str(EXAMPLES)!r})
import {module}
sys.exit({module}.main({args!r}))
""",
        check=check,
    )


def number_after(text, label):
    return float(re.search(re.escape(label) + r"\s*([-\d.]+)", text).group(1))


def test_demo_calibrates_follows_the_line_and_leaves_its_outputs(run_python, tmp_path):
    out = tmp_path / "out"
    proc = run_example(run_python, "demo", ["--out", str(out), "--seconds", "12"])

    assert (out / "line_follow.png").read_bytes().startswith(b"\x89PNG")
    calibration = (out / "kestrl.calibration.yml").read_text()
    assert "default_port0" in calibration and "default_port1" in calibration
    log = (out / ".kestrel" / "logs" / "libtern.log").read_text()
    assert "Calibration attempt 1" in log and "Line found" in log
    # opticline's own lines and status messages reach the log.
    assert "Calibration successful (port 0)" in log
    assert 'Status (calibrate_sensors): {"type":"IR","state":"confirm"' in log

    summary = proc.stdout[proc.stdout.index("Summary") :]
    for port in (0, 1):
        line = next(s for s in summary.splitlines() if f"sensor on port {port}" in s)
        white, black = (
            float(v) for v in re.search(r"clusters at ([\d.]+) and ([\d.]+)", line).groups()
        )
        # Two noisy clusters, their centres between the two levels and far apart in noise widths.
        assert FLOOR_LEVEL - 10 < white < black < LINE_LEVEL + 10
        assert number_after(line, "apart =") > 20
    # The robot stays on the 3 cm line, and the gains visibly matter.
    main = next(s for s in summary.splitlines() if "following the line for" in s)
    soft = next(s for s in summary.splitlines() if "soft gains" in s)
    assert number_after(main, "largest") < 3.0
    assert number_after(soft, "mean distance from the line") > 2 * number_after(
        main, "mean distance from the line"
    )
    # Nothing is written outside the output directory.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


def test_demo_says_why_a_calibration_failed(run_python, tmp_path):
    world = tmp_path / "bare.yml"
    world.write_text("""\
world: {width: 300, height: 200}
robot: {start: {x: 150, y: 100, theta: 0}}
sensors:
  - {type: reflectance, port: 0, x: 7, y: 1, noise: 20}
  - {type: reflectance, port: 1, x: 7, y: -1, noise: 20}
""")
    out = tmp_path / "out"
    proc = run_example(run_python, "demo", ["--out", str(out), "--world", str(world)], check=False)

    assert proc.returncode == 1
    log = (out / ".kestrel" / "logs" / "libtern.log").read_text()
    assert "Calibration aborted: insufficient sensor range" in log
    assert 'Status (calibrate_sensors): {"type":"IR","state":"retrying"}' in log
    assert "Calibration failed" in log
    assert not (out / "kestrl.calibration.yml").exists()


def test_wall_follower_goes_round_the_room_beside_the_wall(run_python, tmp_path):
    proc = run_example(run_python, "wall_follower", ["--out", str(tmp_path), "--seconds", "20"])

    assert (tmp_path / "wall_follow.png").read_bytes().startswith(b"\x89PNG")
    summary = proc.stdout[proc.stdout.index("Summary") :]
    assert number_after(summary, "distance travelled:") > 350  # 20 s at 24 cm/s, less the corners
    assert number_after(summary, "mean error") < 6.0


def test_tuning_runs_repeat_exactly_and_rank_the_gains(run_python, tmp_path):
    args = [
        "--out",
        str(tmp_path),
        "--kp",
        "0.5",
        "8",
        "--ki",
        "0.5",
        "--kd",
        "0",
        "--seconds",
        "8",
        "--workers",
        "2",
    ]
    first = run_example(run_python, "tune_pid", args).stdout
    again = run_example(run_python, "tune_pid", args).stdout

    table = first[: first.index("\n\n")]
    assert table == again[: again.index("\n\n")]
    rows = table.splitlines()[1:]
    assert len(rows) == 2
    assert rows[0].split()[0] == "8"  # the harder gain follows the line more closely
    assert (tmp_path / "tuning.png").read_bytes().startswith(b"\x89PNG")
    assert "runs per second" in first
