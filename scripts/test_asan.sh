#!/usr/bin/env bash
# Runs every test on a build with AddressSanitizer and UndefinedBehaviorSanitizer: an
# incremental build in build-asan/, then ctest and the pytest suite on it. Fails when either
# fails or a sanitizer reports an error.
set -uo pipefail
"$(dirname "${BASH_SOURCE[0]}")/setup.sh" || exit 1
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"

# -O1 keeps the instrumented code fast enough for the simulator tests and builds much quicker
# than -O2; assertions stay on.
if [ ! -f build-asan/build.ninja ]; then
  "$cmake" -S . -B build-asan -G Ninja -DCMAKE_MAKE_PROGRAM=/usr/bin/ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DLIBTERN_SANITIZE=ON \
    -DLIBTERN_BUILD_BENCH=OFF -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null || exit 1
fi
"$cmake" --build build-asan --parallel 2 || exit 1

# UBSan only reports by default; stop at the first finding so that it fails the run.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
"$ctest" --test-dir build-asan --output-on-failure --parallel 2 || status=1

# The interpreter is not instrumented, so the sanitizer's runtime has to be loaded ahead of
# everything else, and the C++ runtime with it: the runtime's hook for thrown exceptions looks
# up the C++ runtime once, at start-up, and aborts on the first throw when it was not there yet.
# Its leak check would report the interpreter's own allocations at exit. Subprocesses started
# by the tests inherit all of this.
export LD_PRELOAD
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0
export LIBTERN_PYTHON_DIR="$root/build-asan/python"
export PYTHONPATH="$LIBTERN_PYTHON_DIR:$root/python"
"$python" -m pytest tests "$@" || status=1
exit $status
