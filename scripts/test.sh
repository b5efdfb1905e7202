#!/usr/bin/env bash
# Runs every test: the native GoogleTest suites through ctest, then the pytest suite.
# Fails when either fails.
set -uo pipefail
"$(dirname "${BASH_SOURCE[0]}")/setup.sh" || exit 1
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
status=0
"$ctest" --test-dir build --output-on-failure --parallel 2 || status=1
"$python" -m pytest tests "$@" || status=1
exit $status
