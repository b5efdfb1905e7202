"""The demo robot program: for now the wheel-speed loop of examples/wheel_speed.py."""

import pathlib
import runpy

runpy.run_path(str(pathlib.Path(__file__).with_name("wheel_speed.py")), run_name="__main__")
