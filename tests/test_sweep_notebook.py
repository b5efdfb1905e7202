"""A sweep from a notebook: a trial function defined in a cell, and a lambda, run on the default
pool of worker processes (which get them by value), in a notebook executed by a Jupyter kernel on
the test's own Python."""

import json

import pytest

nbformat = pytest.importorskip("nbformat")
pytest.importorskip("nbclient")

CELLS = [
    """
import json, os
import ternsim

def local_trial(n, scale):
    ternsim.set_clock("deterministic")
    world = ternsim.World(0, 0)
    sim = ternsim.Simulation(world, ternsim.Robot(start=(0, 0, 0))).attach()
    sim.drive(scale * n, scale * n)
    sim.run_for(1.0)
    x = sim.pose.x
    sim.detach()
    return {"x": x, "worker": os.getpid() != kernel}

kernel = os.getpid()
""",
    """
rows = ternsim.sweep(local_trial, {"n": [1, 2], "scale": [1.0, 2.0]}, progress=False)
squares = ternsim.sweep(lambda n: {"square": n * n}, {"n": [3, 4]}, progress=False)
print(json.dumps({"rows": rows, "squares": squares}))
""",
]

EXECUTE = """
import json, os, sys
for variable in ("JUPYTER_RUNTIME_DIR", "JUPYTER_DATA_DIR", "JUPYTER_CONFIG_DIR", "IPYTHONDIR"):
    os.environ[variable] = os.path.abspath(variable.lower())
import nbclient, nbformat
from jupyter_client.kernelspec import KernelSpecManager
from jupyter_client.manager import KernelManager

kernel = {
    "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
    "display_name": "ternsim test",
    "language": "python",
}
os.makedirs("kernels/ternsim-test")
json.dump(kernel, open("kernels/ternsim-test/kernel.json", "w"))
specs = KernelSpecManager(kernel_dirs=["kernels"], ensure_native_kernel=False)
manager = KernelManager(kernel_name="ternsim-test", kernel_spec_manager=specs)
notebook = nbformat.v4.new_notebook()
notebook.cells = [nbformat.v4.new_code_cell(source) for source in json.load(open("cells.json"))]
nbclient.NotebookClient(notebook, km=manager, timeout=120).execute()
print(json.dumps([output.get("text", "") for output in notebook.cells[1].outputs]))
"""


def test_a_trial_defined_in_a_notebook_cell_runs_on_the_default_pool(run_python, tmp_path):
    (tmp_path / "cells.json").write_text(json.dumps(CELLS))
    proc = run_python(EXECUTE, timeout=240)
    [text] = json.loads(proc.stdout.strip().splitlines()[-1])
    result = json.loads(text)
    assert [(row["n"], row["scale"]) for row in result["rows"]] == [
        (1, 1.0),
        (1, 2.0),
        (2, 1.0),
        (2, 2.0),
    ]
    assert all(row["worker"] for row in result["rows"])
    xs = [row["x"] for row in result["rows"]]
    # Each run drove at its own speed.
    assert xs[0] < xs[1] < xs[3] and xs[1] == pytest.approx(xs[2])
    assert result["squares"] == [{"n": 3, "square": 9}, {"n": 4, "square": 16}]
