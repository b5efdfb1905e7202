#!/usr/bin/env bash
# Formats the tree: C++ with clang-format (.clang-format), Python with ruff (pyproject.toml).
# With --check, changes nothing and fails when a file is not formatted or ruff's lint fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bin="$root/.venv/bin"
mapfile -t cxx < <(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp')
if [ "${1:-}" = "--check" ]; then
  status=0
  "$bin/clang-format" --dry-run --Werror "${cxx[@]}" || status=1
  "$bin/ruff" format --check . || status=1
  "$bin/ruff" check . || status=1
  [ $status -eq 0 ] || echo "format: run scripts/format.sh to format the tree" >&2
  exit $status
fi
"$bin/clang-format" -i "${cxx[@]}"
"$bin/ruff" format .
"$bin/ruff" check --fix .
