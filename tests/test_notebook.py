"""Runs in a notebook: a notebook with two replays and a figure is executed by a Jupyter kernel
(the test's own Python), exported to HTML, and both replays are checked in headless Chromium."""

import base64
import io
import json
import re
import sys

import pytest

nbformat = pytest.importorskip("nbformat")
pytest.importorskip("nbclient")
pytest.importorskip("nbconvert")

SETUP = """
import IPython.display
import ternsim
ternsim.set_clock("deterministic")

def run(world, start, speeds, steps):
    robot = ternsim.Robot(footprint_width=10, footprint_length=12, start=start)
    sim = ternsim.Simulation(world, robot, [ternsim.FloorSensor(0, 6, 1)]).attach()
    log = ternsim.SensorLog()
    sim.drive(*speeds)
    for _ in range(steps):
        ternsim.sleep(0.02)
        log.record("floor", ternsim.read_analog(0))
        log.record("y (cm)", sim.pose.y)
    return sim, log
"""
# The first replay through the simulation's own display, the second through replay_html.
FIRST = """
first, first_log = run(ternsim.World(120, 60), (15, 30, 0), (10, 10), 100)
first
"""
SECOND = """
second, second_log = run(ternsim.World(0, 0), (0, 0, 0), (3, 5), 400)
IPython.display.HTML(ternsim.replay_html(second, second_log, title="in circles"))
"""
FIGURE = """
picture = ternsim.figure(second, second_log)
readings_axes = picture.axes[1]
print(json.dumps(readings_axes.get_ylim()))
picture
"""


# Executes the notebook and exports it, in a fresh interpreter: the kernel is this very
# interpreter (the project's venv), described by a kernelspec of the run's own, so no kernelspec
# installed anywhere is looked up. Prints the executed notebook.
EXECUTE = """
import json, os, sys
# Jupyter's and IPython's files (connection files, settings) in the run's own directory: no
# one's settings are read and nothing is left behind.
for variable in ("JUPYTER_RUNTIME_DIR", "JUPYTER_DATA_DIR", "JUPYTER_CONFIG_DIR", "IPYTHONDIR"):
    os.environ[variable] = os.path.abspath(variable.lower())
import nbclient, nbconvert, nbformat
from jupyter_client.kernelspec import KernelSpecManager
from jupyter_client.manager import KernelManager

cells = json.load(open("cells.json"))
kernel = {
    "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
    "display_name": "ternsim test",
    "language": "python",
    "env": {"MPLBACKEND": "agg"},
}
os.makedirs("kernels/ternsim-test")
json.dump(kernel, open("kernels/ternsim-test/kernel.json", "w"))
specs = KernelSpecManager(kernel_dirs=["kernels"], ensure_native_kernel=False)
manager = KernelManager(kernel_name="ternsim-test", kernel_spec_manager=specs)

notebook = nbformat.v4.new_notebook()
notebook.cells = [nbformat.v4.new_code_cell(source) for source in cells]
nbclient.NotebookClient(notebook, km=manager, timeout=120).execute()
nbformat.write(notebook, "run.ipynb")
# The exported page loads nothing from elsewhere: no formula or module loader from the network.
body, _ = nbconvert.HTMLExporter(mathjax_url="", require_js_url="").from_notebook_node(notebook)
open("run.html", "w", encoding="utf-8").write(body)
"""


def test_a_notebook_shows_two_replays_and_a_figure(run_python, tmp_path, browser):
    from PIL import Image

    kernel = "import json, sys\nprint(json.dumps([sys.executable, sys.version_info[:2]]))"
    cells = [kernel + SETUP, FIRST, SECOND, FIGURE]
    (tmp_path / "cells.json").write_text(json.dumps([c.strip() for c in cells]))
    run_python(EXECUTE, timeout=300)
    executed = nbformat.read(tmp_path / "run.ipynb", as_version=4)

    outputs = [cell.outputs for cell in executed.cells]
    assert not [o for cell in outputs for o in cell if o.output_type == "error"]
    # The kernel ran on this very interpreter: the project's Python 3.13.
    assert json.loads(outputs[0][0].text) == [sys.executable, [3, 13]]
    frames = [cell[-1].data["text/html"] for cell in outputs[1:3]]
    assert all("<iframe srcdoc=" in frame for frame in frames)
    # Shown as they are: no warning from the display machinery either.
    assert not [o for cell in outputs[1:3] for o in cell if o.output_type == "stream"]

    # The figure comes as a PNG, its readings panel scaled to readings of 0 and 1023 and to
    # positions within some 30 cm of 0: neither is flattened by the other's range.
    low, high = json.loads(outputs[3][0].text)
    assert -200 < low < -30 and 1023 < high < 1200
    png = base64.b64decode(outputs[3][-1].data["image/png"])
    assert Image.open(io.BytesIO(png)).size == (1300, 550)

    page = tmp_path / "run.html"
    assert not re.search(r"""(?:src|href)\s*=\s*["']?(?:https?:)?//""", page.read_text())
    browser.get(page.as_uri())

    iframes = browser.find_elements("tag name", "iframe")
    assert len(iframes) == 2
    titles, legends = [], []
    for iframe in iframes:
        browser.switch_to.frame(iframe)
        try:
            titles.append(browser.execute_script("return document.title"))
            shot = browser.find_element("id", "world").screenshot_as_png
            image = Image.open(io.BytesIO(shot)).convert("RGB")
            # The footprint is the only blue in the world's picture: each page draws its own.
            pixels = image.tobytes()
            blue = sum(
                1
                for r, g, b in zip(pixels[0::3], pixels[1::3], pixels[2::3])
                if b > 140 and b - r > 80 and g < b
            )
            assert blue > 50
            legends.append(browser.find_element("id", "legend").get_attribute("textContent"))
        finally:
            browser.switch_to.default_content()
    assert titles == ["ternsim replay", "in circles"]
    # The simulation alone has no readings; the second page has its own two series, once each.
    assert legends == ["", "\u25a0 floor\u25a0 y (cm)"]
