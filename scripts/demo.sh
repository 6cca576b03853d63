#!/usr/bin/env bash
# Installs what is missing, builds the library in release mode and runs the
# main job through the host program tools/tolvane-host: a PKCS#10 request
# signed on a SoftHSM2 token through OpenSSL's PKCS#11 engine, checked with
# the openssl command.
#
# The token (with its PINs and private key) lives in a temporary folder that
# is removed on exit. What the run made is kept in DEMO_OUT (default
# build/demo-results of the checkout), replaced by every successful run:
#   request.der  the request          request.pem  the same as PEM
#   host.txt     what the host printed (the request, its own attributes)
#   verify.txt   the openssl checks that verified it
#   key.txt      token label, key label and id, key identifier
# No PIN is written there, shown or put on a command line.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

STEP=""
step() {
  STEP="$*"
  printf '\ndemo: %s\n' "$STEP"
}
trap 'echo "demo: failed while $STEP" >&2' ERR
fail() {
  echo "demo: $*" >&2
  exit 1
}

step "installing what is missing (scripts/install-deps.sh)"
install_deps_and_find_ccache

BUILD="${BUILD_DIR:-$ROOT/build/release}"
OUT="${DEMO_OUT:-$ROOT/build/demo-results}"
step "building libTolvane.so and tolvane-host (release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF \
  "${CMAKE_LAUNCHER[@]}"
cmake --build "$BUILD" -j "$JOBS" --target Tolvane tolvane-host
HOST="$BUILD/tools/tolvane-host/tolvane-host"
LIBRARY="$BUILD/libTolvane.so"

MODULE=/usr/lib/softhsm/libsofthsm2.so
TOKEN=tolvane-demo
KEY=demo-key
KEY_ID=01
DEMO_DIR="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-demo.XXXXXX")"
trap 'rm -rf -- "$DEMO_DIR"' EXIT
NEW="$DEMO_DIR/results"
mkdir "$DEMO_DIR/tokens" "$NEW"

# pkcs11-tool talks on stderr even when all is well; what it says is shown
# only when it fails.
p11() {
  if ! pkcs11-tool --module "$MODULE" "$@" > "$DEMO_DIR/pkcs11-tool.log" 2>&1; then
    cat "$DEMO_DIR/pkcs11-tool.log" >&2
    fail "pkcs11-tool failed"
  fi
}

step "making SoftHSM2 token $TOKEN with RSA-2048 key $KEY (pkcs11-tool, in $DEMO_DIR)"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$DEMO_DIR/tokens" \
  > "$DEMO_DIR/softhsm2.conf"
export SOFTHSM2_CONF="$DEMO_DIR/softhsm2.conf"
# Random PINs, handed to pkcs11-tool through its environment ("env:") and to
# the host on its standard input, never on a command line that other users
# could read.
export PIN SO_PIN
PIN="$(od -An -N4 -tu4 /dev/urandom | tr -d ' \n')"
SO_PIN="$(od -An -N4 -tu4 /dev/urandom | tr -d ' \n')"
p11 --init-token --label "$TOKEN" --so-pin env:SO_PIN
p11 --token-label "$TOKEN" --init-pin --login --so-pin env:SO_PIN --pin env:PIN
unset SO_PIN
p11 --token-label "$TOKEN" --login --pin env:PIN \
  --keypairgen --key-type rsa:2048 --id "$KEY_ID" --label "$KEY" --usage-sign

step "loading libTolvane.so in tolvane-host, which builds a PKCS#10 request signed on the token"
printf '%s\n' "$PIN" | PIN='' "$HOST" "$LIBRARY" --request "$NEW/request.der" \
  --token "$TOKEN" --key "$KEY" --module "$MODULE" | tee "$NEW/host.txt"
unset PIN
KEY_IDENTIFIER="$(sed -n 's/^request signed on token .* (key identifier \([0-9A-F]*\)):$/\1/p' "$NEW/host.txt")"

step "checking the request with openssl"
verify=(openssl req -inform DER -in request.der -verify -noout -text -nameopt utf8)
{
  echo "\$ ${verify[*]}"
  (cd "$NEW" && "${verify[@]}" 2>&1)
} > "$NEW/verify.txt" || {
  cat "$NEW/verify.txt"
  fail "openssl does not verify the request"
}
# The request carries the public key of the token's key ...
p11 --token-label "$TOKEN" --read-object --type pubkey --id "$KEY_ID" -o "$DEMO_DIR/token-key.der"
openssl req -inform DER -in "$NEW/request.der" -pubkey -noout |
  openssl pkey -pubin -outform DER -out "$DEMO_DIR/request-key.der"
cmp -s "$DEMO_DIR/request-key.der" "$DEMO_DIR/token-key.der" ||
  fail "the request's public key is not that of key $KEY on token $TOKEN"
# ... and the key identifier that the host reported is the SHA-1 of its
# subjectPublicKey bits.
bits_at="$(openssl asn1parse -inform DER -in "$DEMO_DIR/request-key.der" |
  awk -F: '/d=1 .*BIT STRING/ { print $1 + 0; exit }')"
openssl asn1parse -inform DER -in "$DEMO_DIR/request-key.der" -strparse "$bits_at" -noout \
  -out "$DEMO_DIR/key-bits.der"
sha1="$(openssl dgst -sha1 -r "$DEMO_DIR/key-bits.der" | cut -d' ' -f1 | tr a-f A-F)"
[ "$sha1" = "$KEY_IDENTIFIER" ] ||
  fail "the host reported key identifier '$KEY_IDENTIFIER'; the SHA-1 of the key bits is $sha1"
{
  echo
  echo "public key: the request's is that of key $KEY on token $TOKEN (pkcs11-tool --read-object)"
  echo "key identifier: $sha1 is the SHA-1 of the request's subjectPublicKey bits (openssl asn1parse, dgst)"
} >> "$NEW/verify.txt"
openssl req -inform DER -in "$NEW/request.der" -outform PEM -out "$NEW/request.pem"
cat "$NEW/verify.txt"

{
  echo "token label:    $TOKEN (SoftHSM2, $MODULE; removed with its temporary folder)"
  echo "key label:      $KEY"
  echo "key id:         $KEY_ID (CKA_ID)"
  echo "key:            RSA-2048, generated on the token by pkcs11-tool"
  echo "key identifier: $KEY_IDENTIFIER (SHA-1 of the request's subjectPublicKey bits)"
} > "$NEW/key.txt"

mkdir -p "$OUT"
mv -f "$NEW"/* "$OUT/"
step "done: a PKCS#10 request signed on SoftHSM2 token $TOKEN (key $KEY, key identifier $KEY_IDENTIFIER)," \
  "verified by openssl; results in $OUT: request.der, request.pem, host.txt, verify.txt, key.txt"
