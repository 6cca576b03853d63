#!/usr/bin/env bash
# Installs what is missing, builds the library in release mode and runs the
# main job through the host program tools/tolvane-host.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$ROOT/scripts/install-deps.sh"

BUILD="${BUILD_DIR:-$ROOT/build/release}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF \
  "${CMAKE_LAUNCHER[@]}"
cmake --build "$BUILD" -j "$JOBS" --target Tolvane tolvane-host

"$BUILD/tools/tolvane-host/tolvane-host" "$BUILD/libTolvane.so"
