#!/usr/bin/env bash
# Builds the library and its tests of several threads with ThreadSanitizer
# (build/tsan, or $BUILD_DIR) and runs them: eight threads on one PKCS#11
# module through the access layer, and eight host threads calling
# Tolvane_ProcessJSON on SoftHSM2 (TOLVANE_THREADS_SECONDS per module, 60 when
# unset). A data race or a lock-order inversion fails the run. Only what these
# tests need is built; scripts/test.sh does not run this build. The card
# stand-in's "pcsc" source is called from four threads while the test's
# private pcscd stops and comes back (where the kernel allows the
# namespaces; the test skips elsewhere).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_deps_and_find_ccache test

BUILD="${BUILD_DIR:-$ROOT/build/tsan}"
TESTS=(QELCertMgrc_threads TolvaneLib_JsonThreadsTest QELCertMgrcExtensions_pcsc_threads)
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DTOLVANE_SANITIZE=thread -DTOLVANE_WERROR=ON -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_BENCH=OFF \
  "${CMAKE_LAUNCHER[@]}"
cmake --build "$BUILD" -j "$JOBS" --target "${TESTS[@]}"

# A report does not stop the test: every report is printed, and the process
# then ends with ThreadSanitizer's exit code, which fails the test. The
# suppressions name only libraries that are not built here.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}"

RUN_TMP="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-tsan.XXXXXX")"
trap 'rm -rf -- "$RUN_TMP"' EXIT
cd "$BUILD"
pattern="^($(IFS='|'; echo "${TESTS[*]}"))\$"
TMPDIR="$RUN_TMP" ctest --output-on-failure -j "$JOBS" -R "$pattern"
