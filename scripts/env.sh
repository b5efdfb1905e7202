# Sourced by the entry scripts: where the built modules and the pure-Python package live.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PYTHONPATH="$root/build/python:$root/python${PYTHONPATH:+:$PYTHONPATH}"
python="$root/.venv/bin/python"
