#!/usr/bin/env bash
# Installs what is missing, checks that the sources follow .clang-format,
# builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every
# test (including the fuzz-corpus replays) in a temporary folder of the run's
# own, which must be empty afterwards, then lists the skipped test cases. The
# benchmarks are compiled, not run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_deps_and_find_ccache
"$ROOT/scripts/check-format.sh"

BUILD="${BUILD_DIR:-$ROOT/build/test}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DTOLVANE_SANITIZE=ON -DTOLVANE_WERROR=ON -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_BENCH=ON \
  "${CMAKE_LAUNCHER[@]}"
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS="${ASAN_OPTIONS:-fast_unwind_on_malloc=0:detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The host threads of the JSON threads test run 20 s per module here (60
# when the test runs alone or under scripts/tsan.sh).
export TOLVANE_THREADS_SECONDS="${TOLVANE_THREADS_SECONDS:-20}"

# The run gets a temporary folder of its own (other runs share the machine's
# /tmp, so only a folder of this run shows what this run left behind). Tests
# must leave it as they found it, empty, also when a child process ends
# abruptly; shared fixtures live in the build folder.
RUN_TMP="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-run.XXXXXX")"
trap 'rm -rf -- "$RUN_TMP"' EXIT
list_tmp() { (cd "$RUN_TMP" && find . -mindepth 1 | sort); }
before="$(list_tmp)"

cd "$BUILD"
# GoogleTest writes one XML report per binary there; the skipped cases are
# listed from them at the end.
REPORTS="$BUILD/test-reports"
rm -rf -- "$REPORTS"
mkdir -p "$REPORTS"
status=0
GTEST_OUTPUT="xml:$REPORTS/" TMPDIR="$RUN_TMP" ctest --output-on-failure -j "$JOBS" "$@" || status=$?
python3 "$ROOT/scripts/test-summary.py" "$REPORTS" || status=1

after="$(list_tmp)"
if [ "$after" != "$before" ]; then
  echo "The tests left files in their temporary folder:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed -n 's/^> /  /p' >&2
  status=1
fi
exit "$status"
