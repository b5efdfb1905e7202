# Sourced by the entry scripts: where the built modules and the pure-Python package live.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PYTHONPATH="$root/build/python:$root/python${PYTHONPATH:+:$PYTHONPATH}"
python="$root/.venv/bin/python"
# The first cmake and ctest on the PATH that run (a pyenv shim may not), else Debian's.
cmake=cmake; cmake --version >/dev/null 2>&1 || cmake=/usr/bin/cmake
ctest=ctest; ctest --version >/dev/null 2>&1 || ctest=/usr/bin/ctest
