"""The logging libraries are compiled into the modules: spdlog and fmt are header-only, so
neither module needs a shared libfmt (or libspdlog) at run time. yaml-cpp stays shared, for
`opticline` only (Debian's static archive is not position-independent)."""

import re
import shutil
import subprocess

import foundation
import opticline
import pytest

# The C++ runtime and the C library, and the sanitizers' runtimes in the ASan build.
RUNTIME = re.compile(r"^(libstdc\+\+|libm|libgcc_s|libc|ld-linux-x86-64|libasan|libubsan)\.so")


def needed(module):
    """The shared libraries the module's dynamic section names, beyond the runtime."""
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf (binutils) is not installed")
    out = subprocess.run(
        [readelf, "-d", module.__file__], capture_output=True, text=True, check=True
    ).stdout
    names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    assert names, out  # a dynamic section was read at all
    return [name for name in names if not RUNTIME.match(name)]


def test_foundation_needs_nothing_beyond_the_runtime():
    assert needed(foundation) == []


def test_opticline_needs_only_yaml_cpp():
    assert [re.sub(r"\.so.*", "", name) for name in needed(opticline)] == ["libyaml-cpp"]


def test_no_fmt_or_spdlog_is_loaded_while_logging(run_python):
    # Logging formats with fmt: a shared copy would be mapped by now.
    out = run_python("""
        import foundation, opticline, ternlog
        foundation.initialize_logging()
        ternlog.route_opticline()
        ternlog.install()
        foundation.info("formatted {} here")
        opticline.IRSensor(0)
        print(open("/proc/self/maps").read())
    """).stdout
    assert "libfmt" not in out and "libspdlog" not in out
    assert "formatted {} here" in out  # the console line came before the map
