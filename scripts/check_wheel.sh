#!/usr/bin/env bash
# Builds the project with `pip install .` into a throw-away venv and imports what it installed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$(mktemp -d)/venv"
"$root/.venv/bin/python" -c 'import sys; print(sys.base_prefix)' >/dev/null
base_python="$("$root/.venv/bin/python" -c 'import sys, os; print(os.path.join(sys.base_prefix, "bin", "python3.13"))')"
"$base_python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$root"
cd "$(dirname "$venv")"
"$venv/bin/python" - <<'PY'
import foundation, opticline, ternsim
assert foundation.__doc__ == "Python bindings for libtern-foundation"
assert opticline.__doc__ == "Python bindings for libtern-sensors-ir"
print("pip install . ok:", foundation.__file__, opticline.__file__)
PY
rm -rf "$(dirname "$venv")"
