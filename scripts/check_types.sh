#!/usr/bin/env bash
# Type checks (run by CI after the build): the stubs in stubs/ against the built modules
# (mypy's stubtest plus the signatures that only the binding's docstrings carry), the generated
# records' block and the docs' field tables against the simulator's field tables, mypy on
# examples/ and the pure-Python packages, then mypy --strict on the programs a user starts from:
# the examples and every Python code block of the README and of docs/ (each block written to a
# file of its own, named after its page and line). Fails on any mismatch or error.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
"$python" scripts/stubtest.py
# The records' generated annotations and signatures, and the docs' field tables, as the
# simulator's field tables make them.
"$python" scripts/generate_records.py --check
"$python" -m mypy examples python/ternsim python/ternlog python/terndrive

blocks="$(mktemp -d)"
trap 'rm -rf "$blocks"' EXIT
"$python" - "$blocks" <<'PY'
import pathlib, re, sys

out = pathlib.Path(sys.argv[1])
block = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)
for page in [pathlib.Path("README.md"), *sorted(pathlib.Path("docs").glob("*.md"))]:
    text = page.read_text()
    for match in block.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        name = re.sub(r"\W", "_", f"{page.stem}_{line}").lower()
        (out / f"doc_{name}.py").write_text(match.group(1))
PY
# A cache of its own: the blocks' files are new every time.
"$python" -m mypy --strict --cache-dir "$blocks/.mypy_cache" examples/*.py "$blocks"/*.py
