#!/usr/bin/env bash
# Installs what is missing, builds the library in release mode and runs the
# JSON road of the library (scripts/demo-road.sh) through the host program
# tools/tolvane-host on a fresh SoftHSM2 token: providers and cards, an
# RSA-2048 key, a PKCS#10 request, a certificate from a throwaway demo CA,
# its installation beside the key, read back through GetCert, and a CMS
# signature, each checked with openssl or pkcs11-tool.
#
# The token (with its PINs and private key) and everything else the road
# makes live in a temporary folder under TMPDIR that is removed on exit, also
# after a failure; the run may be repeated. What the road made is kept in
# DEMO_OUT (default build/demo-results of the checkout), replaced by every
# successful run: the JSON requests (*.json), the host's answers (*.out) and
# the library's log (*.log) of each step, request.pem, ca.pem, cert.pem,
# objects.txt (pkcs11-tool), data.txt, signature.b64 and signature.p7s. No
# PIN is written there, shown or put on a command line or in the
# environment; the road checks that.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

STEP=""
step() {
  STEP="$*"
  printf '\ndemo: %s\n' "$STEP"
}
trap 'echo "demo: failed while $STEP" >&2' ERR

step "installing what is missing (scripts/install-deps.sh)"
install_deps_and_find_ccache

BUILD="${BUILD_DIR:-$ROOT/build/release}"
OUT="${DEMO_OUT:-$ROOT/build/demo-results}"
# The stand-in PIN-dialog framework comes with the test support, so the
# tests are configured; only the library with its window module, the host
# and the stand-in are built.
step "building libTolvane.so, libTolvaneWindows.so, tolvane-host and the stand-in PIN dialog (release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=ON \
  "${CMAKE_LAUNCHER[@]}"
cmake --build "$BUILD" -j "$JOBS" --target Tolvane TolvaneWindows tolvane-host tolvane_fake_pin_dialog

NEW="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-demo.XXXXXX")"
trap 'rm -rf -- "$NEW"' EXIT
step "running the JSON road under a virtual X server (scripts/demo-road.sh)"
# The road needs no window (the first card is taken, the PIN comes from the
# stand-in framework); a window that were needed would start the toolkit,
# which needs a display.
DEMO_OUT="$NEW" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory xvfb-run -a "$ROOT/scripts/demo-road.sh" "$BUILD"

mkdir -p "$OUT"
rm -f -- "$OUT"/*
mv -f "$NEW"/* "$OUT/"
step "done: key, request, certificate, installation and CMS signature on a SoftHSM2 token through" \
  "the JSON interface, checked by openssl and pkcs11-tool; results in $OUT"
