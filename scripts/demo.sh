#!/usr/bin/env bash
# Installs what is missing, builds the library in release mode and runs the
# main job through the host program tools/tolvane-host.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_deps_and_find_ccache

BUILD="${BUILD_DIR:-$ROOT/build/release}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF \
  "${CMAKE_LAUNCHER[@]}"
cmake --build "$BUILD" -j "$JOBS" --target Tolvane tolvane-host

HOST="$BUILD/tools/tolvane-host/tolvane-host"
"$HOST" "$BUILD/libTolvane.so"

# A PKCS#10 request signed on a SoftHSM2 token through OpenSSL's PKCS#11
# engine: a fresh token with a random PIN in a temporary folder (removed on
# exit), initialised and given an RSA key with pkcs11-tool, the request built by
# the host through libTolvane.so and checked with `openssl req -verify`.
MODULE=/usr/lib/softhsm/libsofthsm2.so
DEMO_DIR="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-demo.XXXXXX")"
trap 'rm -rf "$DEMO_DIR"' EXIT
mkdir "$DEMO_DIR/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$DEMO_DIR/tokens" \
  > "$DEMO_DIR/softhsm2.conf"
export SOFTHSM2_CONF="$DEMO_DIR/softhsm2.conf"
# The PINs reach pkcs11-tool through its environment ("env:"), never on a
# command line that other users could read.
export PIN SO_PIN
PIN="$(od -An -N4 -tu4 /dev/urandom | tr -d ' \n')"
SO_PIN="$(od -An -N4 -tu4 /dev/urandom | tr -d ' \n')"
pkcs11-tool --module "$MODULE" --init-token --label tolvane-demo --so-pin env:SO_PIN > /dev/null
pkcs11-tool --module "$MODULE" --token-label tolvane-demo --init-pin --login --so-pin env:SO_PIN \
  --pin env:PIN > /dev/null
pkcs11-tool --module "$MODULE" --token-label tolvane-demo --login --pin env:PIN \
  --keypairgen --key-type rsa:2048 --id 01 --label demo-key --usage-sign > /dev/null
echo "token tolvane-demo: RSA-2048 key demo-key generated with pkcs11-tool"

unset SO_PIN
printf '%s\n' "$PIN" | PIN= "$HOST" "$BUILD/libTolvane.so" --request "$DEMO_DIR/request.der" \
  --token tolvane-demo --key demo-key --module "$MODULE"
unset PIN
echo "openssl req -verify -text of the request:"
openssl req -inform DER -in "$DEMO_DIR/request.der" -verify -noout -text -nameopt utf8
