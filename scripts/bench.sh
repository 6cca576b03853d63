#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them (arguments go to every
# benchmark binary, e.g. --benchmark_filter=Base64).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_deps_and_find_ccache
BUILD="$ROOT/build/bench"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=ON "${CMAKE_LAUNCHER[@]}"
cmake --build "$BUILD" -j "$JOBS"
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] && "$b" "$@"
done
