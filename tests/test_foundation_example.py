"""The wheel-speed example runs and its loop tracks the target."""

import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_wheel_speed_example_tracks_the_target(run_python):
    proc = run_python(f"""
        import runpy
        runpy.run_path({str(ROOT / "examples" / "wheel_speed.py")!r}, run_name="__main__")
    """)
    header, *lines = proc.stdout.splitlines()
    assert header.split() == ["t", "[s]", "target", "[rad/s]", "speed", "[rad/s]", "command", "[V]"]
    rows = {
        round(float(t), 2): (float(target), float(speed), float(command))
        for t, target, speed, command in (line.split() for line in lines)
    }
    assert len(rows) == 25
    # Settled at the end of each plateau, including after the load appears at 0.6 s.
    for t in (0.9, 1.7, 2.4):
        target, speed, _ = rows[t]
        assert abs(speed - target) < 0.2, (t, target, speed)
    # Holding the wheel against the load at standstill needs a positive command.
    assert rows[2.4][2] > 0.5
