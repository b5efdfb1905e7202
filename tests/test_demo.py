"""The line-following demo runs end to end and leaves its outputs in the output directory."""

import pathlib

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def test_demo_calibrates_follows_the_line_and_leaves_its_outputs(run_python, tmp_path):
    out = tmp_path / "out"
    proc = run_python(f"""
import sys
sys.path.insert(0, {str(EXAMPLES)!r})
import demo
sys.exit(demo.main(["--out", {str(out)!r}, "--seconds", "12"]))
""")

    assert (out / "line_follow.png").read_bytes().startswith(b"\x89PNG")
    calibration = (out / "kestrl.calibration.yml").read_text()
    assert "default_port0" in calibration and "default_port1" in calibration
    log = (out / ".kestrel" / "logs" / "libtern.log").read_text()
    assert "Calibration attempt 1" in log and "Line found" in log
    summary = proc.stdout[proc.stdout.index("Summary"):]
    assert "IR sensor on port 0 (left): white threshold 0.0, black threshold 1023.0" in summary
    assert "distance travelled:" in summary
    # The robot stays on the 3 cm line: its pose point never strays more than a few cm.
    worst = float(summary.split("largest distance from the line while following: ")[1].split()[0])
    assert worst < 3.0
    # Nothing is written outside the output directory.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


def test_wall_follower_goes_round_the_room_beside_the_wall(run_python, tmp_path):
    proc = run_python(f"""
import sys
sys.path.insert(0, {str(EXAMPLES)!r})
import wall_follower
sys.exit(wall_follower.main(["--out", {str(tmp_path)!r}, "--seconds", "20"]))
""")

    assert (tmp_path / "wall_follow.png").read_bytes().startswith(b"\x89PNG")
    summary = proc.stdout[proc.stdout.index("Summary"):]
    travelled = float(summary.split("distance travelled: ")[1].split()[0])
    assert travelled > 350  # 20 s at 24 cm/s, less the turns in the corners
    mean_error = float(summary.split("mean error ")[1].split()[0])
    assert mean_error < 6.0
