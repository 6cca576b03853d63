#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them. Every benchmark runs
# our code and its peer in the same run; the repetitions (REPETITIONS,
# default 9) run in random interleaving, and only the medians are shown:
# the time of ours and the counters ours_ns, peer_ns and ratio (ours / peer);
# a benchmark beside a yardstick (no peer) shows ours_ns and yardstick_ns.
# Arguments go to every benchmark binary, e.g. --benchmark_filter=Base64.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_deps_and_find_ccache test
BUILD="$ROOT/build/bench"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=ON "${CMAKE_LAUNCHER[@]}"
cmake --build "$BUILD" -j "$JOBS"
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  if ! out="$("$b" --benchmark_repetitions="${REPETITIONS:-9}" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true "$@" 2>&1)"; then
    printf '%s\n' "$out"
    exit 1
  fi
  # A filter that selects nothing in a binary is not worth a line.
  grep -q "Failed to match any benchmarks" <<<"$out" && continue
  printf '%s\n' "$out" | grep -v -E '_(mean|stddev|cv) ' || true
done
