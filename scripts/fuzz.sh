#!/usr/bin/env bash
# scripts/fuzz.sh NAME SECONDS
# Builds fuzz target NAME with clang's libFuzzer and fuzzes it for SECONDS,
# starting from (and adding to a copy of) its seed corpus.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
NAME="${1:?usage: scripts/fuzz.sh NAME SECONDS}"
SECONDS_TO_RUN="${2:-60}"

install_deps_and_find_ccache test

BUILD="$ROOT/build/fuzz"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_LIBFUZZER=ON -DTOLVANE_BUILD_TESTS=OFF \
  "${CMAKE_LAUNCHER[@]}"
cmake --build "$BUILD" -j "$JOBS" --target "fuzz_$NAME"

WORK="$BUILD/corpus-$NAME"
mkdir -p "$WORK"
cp -n "$ROOT/fuzz/corpus/$NAME/"* "$WORK/" 2>/dev/null || true
# The dictionary the target's source names ("// dictionary: DICT").
DICT_ARGS=()
DICT="$(sed -n 's#^// dictionary:[ ]*##p' "$ROOT/fuzz/$NAME.cpp" | head -n 1)"
if [ -n "$DICT" ]; then
  DICT_ARGS=(-dict="$ROOT/fuzz/dict/$DICT.dict")
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-fast_unwind_on_malloc=1}"
"$BUILD/fuzz/fuzz_$NAME" "${DICT_ARGS[@]}" -max_total_time="$SECONDS_TO_RUN" "$WORK"
