#!/usr/bin/env bash
# Type checks (run by CI after the build): the stubs in stubs/ against the built modules
# (mypy's stubtest plus the signatures that only the binding's docstrings carry), then mypy on
# examples/ and the pure-Python packages. Fails on any mismatch.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
"$python" scripts/stubtest.py
"$python" -m mypy examples python/ternsim python/ternlog python/terndrive
