"""Under a Python other than 3.13 the extension modules refuse to import with ImportError and
leave nothing in sys.modules. A copy of each built module is imported by every other CPython 3
interpreter found on the machine (pyenv versions, versioned pythons on the PATH)."""

import glob
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_PYTHON = pathlib.Path(os.environ.get("LIBTERN_PYTHON_DIR", ROOT / "build" / "python"))
MODULES = ["foundation", "opticline"]


def _candidates():
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    paths = glob.glob(os.path.join(pyenv_root, "versions", "*", "bin", "python3"))
    # pyenv's shims may refuse a version that is not selected; the versions are found above.
    search = os.pathsep.join(
        entry for entry in os.environ.get("PATH", "").split(os.pathsep) if "shims" not in entry
    )
    for name in [f"python3.{minor}" for minor in range(6, 20)] + ["python3"]:
        found = shutil.which(name, path=search)
        if found:
            paths.append(found)
    return paths


def candidate_interpreters():
    """Distinct real paths of the interpreters to probe; found without running any of them."""
    seen = [os.path.realpath(sys.executable)]
    for path in _candidates():
        real = os.path.realpath(path)
        if real not in seen and os.access(real, os.X_OK):
            seen.append(real)
    return seen[1:]


CANDIDATES = candidate_interpreters()


@pytest.fixture(scope="module")
def versions():
    """Version of each candidate that is a CPython 3 other than 3.13; None for the others."""
    found = {}
    for real in CANDIDATES:
        found[real] = None
        try:
            probe = subprocess.run(
                [
                    real,
                    "-c",
                    "import sys, platform; print(platform.python_implementation(), "
                    "sys.version_info[0], sys.version_info[1], sys.version_info[2])",
                ],
                capture_output=True,
                text=True,
                timeout=30,
            )
        except (OSError, subprocess.TimeoutExpired):
            continue
        fields = probe.stdout.split()
        if probe.returncode != 0 or len(fields) != 4 or fields[0] != "CPython":
            continue
        version = tuple(int(part) for part in fields[1:])
        if version[0] == 3 and version[1] != 13:
            found[real] = version
    return found


# Tries each module twice: with the interpreter's default dlopen flags (what a user gets; the
# dynamic linker may already refuse symbols that only 3.13 has) and with lazy binding, which
# lets the module's own entry run and refuse the interpreter version.
PROBE = textwrap.dedent("""
    import json, os, sys
    directory, names = sys.argv[1], sys.argv[2:]
    sys.path.insert(0, directory)
    default_flags = sys.getdlopenflags()
    results = []
    for mode, flags in (("default", default_flags), ("lazy", os.RTLD_LAZY | os.RTLD_LOCAL)):
        for name in names:
            sys.setdlopenflags(flags)
            try:
                __import__(name)
                outcome, message = "imported", ""
            except ImportError as error:
                outcome, message = "ImportError", str(error)
            except BaseException as error:
                outcome, message = type(error).__name__, str(error)
            results.append(dict(mode=mode, name=name, outcome=outcome, message=message,
                                left_in_sys_modules=name in sys.modules))
    print(json.dumps(results))
""")


@pytest.fixture(scope="module")
def module_copies(tmp_path_factory):
    """Copies of the built modules under the plain '.so' suffix every CPython 3 accepts."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    directory = tmp_path_factory.mktemp("other-python")
    names = []
    for name in MODULES:
        built = BUILD_PYTHON / f"{name}{suffix}"
        if built.exists():
            shutil.copyfile(built, directory / f"{name}.so")
            names.append(name)
    if "foundation" not in names:
        pytest.skip(f"no built foundation module in {BUILD_PYTHON}")
    return directory, names


@pytest.mark.skipif(not CANDIDATES, reason="no other Python interpreter found")
@pytest.mark.parametrize("interpreter", CANDIDATES or [None], ids=str)
def test_other_python_refuses_to_import(module_copies, versions, interpreter):
    version = versions[interpreter]
    if version is None:
        pytest.skip(f"{interpreter} is not a CPython 3 other than 3.13")
    directory, names = module_copies
    proc = subprocess.run(
        [interpreter, "-c", PROBE, str(directory), *names],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=directory,
    )
    assert proc.returncode == 0, proc.stderr
    results = json.loads(proc.stdout)
    assert len(results) == 2 * len(names)
    for result in results:
        label = f"{result['name']} ({result['mode']} binding): {result['message']}"
        assert result["outcome"] == "ImportError", label
        assert not result["left_in_sys_modules"], label
        if result["mode"] == "lazy":
            # The entry's own check names the expected and the running version.
            assert "3.13" in result["message"], label
            assert "{}.{}.{}".format(*version) in result["message"], label
