"""Shared fixtures: the built modules are imported from build/python, the pure-Python package
from python/. Scenarios with process-wide state run in a fresh interpreter."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# LIBTERN_PYTHON_DIR points at another build directory's python/ folder during development.
BUILD_PYTHON = pathlib.Path(os.environ.get("LIBTERN_PYTHON_DIR", ROOT / "build" / "python"))
PURE_PYTHON = ROOT / "python"

for path in (PURE_PYTHON, BUILD_PYTHON):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))


def _subprocess_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(BUILD_PYTHON), str(PURE_PYTHON), env.get("PYTHONPATH", "")]
    )
    return env


@pytest.fixture
def run_python(tmp_path):
    """Runs a Python snippet in a fresh interpreter with `tmp_path` as working directory.

    Returns the CompletedProcess; the snippet fails the test unless `check=False` is passed.
    """

    def run(code, *, check=True, cwd=None, timeout=120):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=cwd or tmp_path,
            env=_subprocess_env(),
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        if check and proc.returncode != 0:
            pytest.fail(
                f"subprocess failed ({proc.returncode}):\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
            )
        return proc

    return run


@pytest.fixture
def deterministic():
    """The deterministic clock for the test; afterwards the simulation is detached and the real
    clock is back."""
    import opticline
    import ternsim

    ternsim.set_clock("deterministic")
    yield
    opticline._sim.detach()
    ternsim.set_clock("real")


@pytest.fixture(scope="module")
def browser():
    """Headless Chromium driven through Selenium, for the pages the simulator writes."""
    chromium, chromedriver = shutil.which("chromium"), shutil.which("chromedriver")
    if not (chromium and chromedriver):
        pytest.skip("needs Debian's chromium and chromium-driver (scripts/setup.sh installs them)")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--window-size=900,900",
        # The pages load nothing from elsewhere; should one try, no name resolves.
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is not built with the sanitizer: it does not start with the sanitizer's
    # runtime preloaded, as the sanitizer test run does for the interpreter.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(chromedriver, env=env), options=options)
    yield driver
    driver.quit()
