#!/usr/bin/env bash
# Installs what is missing, checks that the sources follow .clang-format,
# builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every
# test (including the fuzz-corpus replays). The benchmarks are compiled, not
# run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_deps_and_find_ccache
"$ROOT/scripts/check-format.sh"

BUILD="${BUILD_DIR:-$ROOT/build/test}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DTOLVANE_SANITIZE=ON -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_BENCH=ON \
  "${CMAKE_LAUNCHER[@]}"
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS="${ASAN_OPTIONS:-fast_unwind_on_malloc=0:detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" "$@"
