#!/usr/bin/env bash
# Runs the demo robot program (after the idempotent set-up).
set -euo pipefail
"$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
exec "$python" examples/demo.py "$@"
