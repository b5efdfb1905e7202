#!/usr/bin/env bash
# Idempotent set-up: Debian packages, a Python 3.13 venv with the PyPI packages, and an
# incremental CMake build in build/. Quick when everything is already in place.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# chromium and chromium-driver: the replay page's tests run it headless.
apt_packages=(cmake ninja-build g++ libspdlog-dev libfmt-dev libyaml-cpp-dev libeigen3-dev libgtest-dev
              chromium chromium-driver)
missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# A working cmake or g++ elsewhere on the PATH will do; Ninja always comes from Debian, since a
# pyenv shim of that name may not run.
if [ ${#missing[@]} -gt 0 ]; then
  filtered=()
  for pkg in "${missing[@]}"; do
    case "$pkg" in
      cmake) cmake --version >/dev/null 2>&1 || filtered+=("$pkg") ;;
      g++) g++ --version >/dev/null 2>&1 || filtered+=("$pkg") ;;
      *) filtered+=("$pkg") ;;
    esac
  done
  if [ ${#filtered[@]} -gt 0 ]; then
    echo "setup: installing ${filtered[*]}"
    sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${filtered[@]}" >/dev/null
  fi
fi

find_python313() {
  local candidate
  for candidate in $(type -a -p python3.13 2>/dev/null); do
    case "$candidate" in */shims/*) continue ;; esac
    "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null && { echo "$candidate"; return; }
  done
  local pyenv_root
  pyenv_root="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"
  for candidate in "$pyenv_root"/versions/3.13*/bin/python3.13; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  python313="$(find_python313)" || { echo "setup: Python 3.13 not found" >&2; exit 1; }
  echo "setup: creating .venv with $python313"
  rm -rf .venv
  "$python313" -m venv .venv
fi

stamp=.venv/.requirements.stamp
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  echo "setup: installing Python packages"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi

source "$root/scripts/env.sh"
if [ ! -f build/build.ninja ]; then
  "$cmake" -S . -B build -G Ninja -DCMAKE_MAKE_PROGRAM=/usr/bin/ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
fi
"$cmake" --build build --parallel 2
