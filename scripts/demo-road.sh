#!/usr/bin/env bash
# The JSON road of the demo, on a fresh SoftHSM2 token, through
# tools/tolvane-host --json (the library's JSON interface, as a host
# application drives it):
#   1 GetProviders and GetPresentCardProviders find the token;
#   2 CreateKey makes an RSA-2048 key on it;
#   3 CreateRequest: a PKCS#10 request, checked with openssl req -verify;
#   4 a throwaway demo CA issues the certificate with openssl x509 -req;
#   5 InstallCert puts it beside its key (pkcs11-tool --list-objects), and
#     GetCert reads it back with its SN_HEX (openssl x509 -serial);
#   6 CreateSign: a CMS signature that openssl cms -verify accepts, with the
#     signed data as its content.
# Every run of the host starts the library ("Initialize" with "GuiOpts" 8:
# the first card without asking, no sign confirmation), sets "CodePage"
# "UTF-8" and ends with "Uninitialize".
#
# Usage: demo-road.sh BUILD_DIR, where BUILD_DIR holds libTolvane.so (with
# libTolvaneWindows.so beside it), tools/tolvane-host/tolvane-host and
# testing/libtolvane_fake_pin_dialog.so. The road needs no window, but one
# that were needed would start the toolkit, which needs an X display:
# scripts/demo.sh and the test run it under xvfb-run.
#
# The user PIN is random. It reaches the token's initialisation through
# standard input (scripts/softhsm-init.py) and the library's login through
# the stand-in PIN-dialog framework, which reads it from a pipe ("pin-fd");
# it is never on a command line, in a request, in the environment or in a
# file. At the end the road looks for it in everything it wrote and fails if
# it is there.
#
# Everything lives in one temporary folder (under TMPDIR), removed on exit,
# also after a failure. With DEMO_OUT set, what the road made (requests,
# answers, log, certificate, signature, checks) is copied there.
set -euo pipefail

[ $# -eq 1 ] || {
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
}
BUILD="$(cd "$1" && pwd)"
SCRIPTS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
HOST="$BUILD/tools/tolvane-host/tolvane-host"
PIN_DIALOG="$BUILD/testing/libtolvane_fake_pin_dialog.so"
MODULE=/usr/lib/softhsm/libsofthsm2.so
TOKEN=tolvane-demo
CONTAINER=demo-key
for file in "$BUILD/libTolvane.so" "$HOST" "$PIN_DIALOG" "$MODULE"; do
  [ -e "$file" ] || {
    echo "demo: $file is missing" >&2
    exit 1
  }
done

STEP=""
step() {
  STEP="$*"
  printf '\ndemo: %s\n' "$STEP"
}
fail() {
  echo "demo: $* (while $STEP)" >&2
  exit 1
}

W="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-demo-road.XXXXXX")"
trap 'rm -rf -- "$W"' EXIT
trap 'echo "demo: failed while $STEP" >&2' ERR
OUT="$W/out"
mkdir "$W/tokens" "$W/settings" "$W/modules" "$W/lib" "$W/home" "$W/tmp" "$OUT"

# The library through a link in a folder of the road, with its window
# module and texts beside it: its "log.ini" there keeps the default logger
# (a fixed file in /tmp) off, and the host's own logger writes the road's
# log.
ln -s "$BUILD/libTolvane.so" "$W/lib/libTolvane.so"
for beside in libTolvaneWindows.so GUI_texts.json GUI_deleteOld_texts.json; do
  [ ! -e "$BUILD/$beside" ] || ln -s "$BUILD/$beside" "$W/lib/$beside"
done
printf '[DefaultLogger]\nState = off\n' > "$W/lib/log.ini"

# The token and the module in the library's settings folder.
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$W/tokens" \
  > "$W/softhsm2.conf"
export SOFTHSM2_CONF="$W/softhsm2.conf"
printf '[PKCS11]\nCardloftPath = %s\n' "$MODULE" > "$W/settings/org.tolvane.Cardloft.ini"

new_pin() { od -An -N4 -tu4 /dev/urandom | tr -d ' \n'; }
PIN="$(new_pin)"

RUNS=0
run_host() {
  local name="$1"
  env HOME="$W/home" XDG_CONFIG_HOME="$W/home/.config" XDG_CACHE_HOME="$W/home/.cache" \
    XDG_DATA_HOME="$W/home/.local/share" TMPDIR="$W/tmp" \
    TOLVANE_SYSTEM_CONFIG_DIR="$W/settings" TOLVANE_PKCS11_MODULE_DIRS="$W/modules" \
    TOLVANE_PIN_DIALOG_FRAMEWORK="$PIN_DIALOG" TOLVANE_FAKE_PIN_DIALOG_CONFIG="pin-fd 3" \
    "$HOST" "$W/lib/libTolvane.so" --json "$OUT/$name.json" --log "$OUT/$name.log" \
    > "$OUT/$name.out" 2> "$OUT/$name.err" 3< <(printf '%s\n' "$PIN")
}
# LeakSanitizer's exit-time check stops every thread with a tracer; now
# and then the tracer itself dies on a signal while the toolkit's threads
# run ("Tracer caught signal"). That is a fault of the checker, not a
# finding. When every request was answered, a step that changes nothing on
# the token (REPEATABLE) is run again; the others go on without the leak
# verdict of that one run, saying so. A leak report, a missing answer or
# any other failure always fails.
checker_died() {
  local answers
  answers="$(grep -cE '^(OK|ERROR) ' "$OUT/$1.out" || true)"
  [ "$answers" -eq "$(wc -l < "$OUT/$1.json")" ] &&
    grep -q 'Tracer caught signal' "$OUT/$1.err" &&
    grep -q 'LeakSanitizer has encountered a fatal error' "$OUT/$1.err" &&
    ! grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$OUT/$1.err"
}
# host NAME [REPEATABLE]: sends the requests of $W/NAME.json (one per
# line) and leaves the host's output in $OUT/NAME.out; the PIN goes in on
# descriptor 3.
host() {
  local name="$1" repeatable="${2:-}"
  RUNS=$((RUNS + 1))
  if ! run_host "$name"; then
    checker_died "$name" || {
      cat "$OUT/$name.out" "$OUT/$name.err" >&2
      fail "a request of $name failed"
    }
    cat "$OUT/$name.err" >&2
    if [ -n "$repeatable" ]; then
      echo "demo: LeakSanitizer's tracer died after the requests of $name; sending them again" >&2
      run_host "$name" || {
        cat "$OUT/$name.out" "$OUT/$name.err" >&2
        fail "a request of $name failed"
      }
    else
      echo "demo: LeakSanitizer's tracer died after the requests of $name; no leak verdict for this run" >&2
    fi
  fi
  grep -E '^(OK|ERROR) ' "$OUT/$name.out"
}

# requests NAME: writes the JSON requests made by the python code on stdin
# (a list `requests`, with the arguments after NAME in `args`) to
# $OUT/NAME.json, between the start (with the code page) and the end.
requests() {
  local name="$1"
  shift
  python3 - "$OUT/$name.json" "$@" <<EOF
import json, sys
args = sys.argv[2:]
$(cat)
with open(sys.argv[1], "w", encoding="utf-8") as out:
    start = [{"Method": "Initialize", "IN": {"GuiOpts": 8}}, {"Method": "SetProperty", "IN": {"CodePage": "UTF-8"}}]
    for request in start + requests + [{"Method": "Uninitialize"}]:
        out.write(json.dumps(request, ensure_ascii=False) + "\n")
EOF
}

# answer NAME N MEMBER: the member of the answer to the N-th request of
# `requests` (from 1).
answer() {
  python3 - "$OUT/$1.out" "$2" "$3" <<'EOF'
import json, sys
lines = [l for l in open(sys.argv[1], encoding="utf-8") if l.startswith(("OK ", "ERROR "))]
line = lines[int(sys.argv[2]) + 1]
assert line.startswith("OK "), line
value = json.loads(line[3:])
for key in sys.argv[3].split("."):
    value = value[int(key)] if isinstance(value, list) else value[key]
print(value)
EOF
}

step "0 making SoftHSM2 token $TOKEN (PINs on standard input of scripts/softhsm-init.py)"
printf '%s\n%s\n' "$(new_pin)" "$PIN" | "$SCRIPTS/softhsm-init.py" "$MODULE" "$TOKEN"

step "1 GetProviders and GetPresentCardProviders"
requests discover <<'EOF'
requests = [{"Method": "GetProviders"}, {"Method": "GetPresentCardProviders"}]
EOF
host discover REPEATABLE
PROVIDER="$(answer discover 2 Provider.0.ProviderName)"
READER="$(answer discover 2 Provider.0.ReaderName)"
[ "$(answer discover 1 Provider.0.ProviderName)" = "$PROVIDER" ] || fail "the card's provider is not listed"
SERIAL="$(pkcs11-tool --module "$MODULE" --list-token-slots 2>/dev/null |
  awk -v t="$TOKEN" '/token label/ { label = $NF } /serial num/ && label == t { print $NF }')"
[ "$(answer discover 2 Provider.0.CardNumber)" = "$SERIAL" ] || fail "the card found is not token $TOKEN ($SERIAL)"
echo "provider \"$PROVIDER\", reader \"$READER\", card $SERIAL"

step "2 CreateKey RSA-2048 and 3 CreateRequest"
SUBJECT_CN="Žluťoučký kůň (demo)"
requests key "$PROVIDER" "$READER" "$CONTAINER" "$SUBJECT_CN" <<'EOF'
provider, reader, container, cn = args
requests = [
    {"Method": "CreateKey", "IN": {"ProviderName": provider, "ReaderName": reader, "ContainerName": container,
                                   "KeyGenAlgorithm": "RSA", "RSAKeyLength": 2048, "KeyGenFlag": 2}},
    {"Method": "CreateRequest", "IN": {"ProviderName": provider, "ContainerName": container, "KeySpec": 2,
                                       "SignatureAlgorithmOID": "1.2.840.113549.1.1.11",
                                       "Subject": [{"OID": "2.5.4.3", "Data": cn, "DataType": 4096}]}},
]
EOF
host key
answer key 2 PKCS10PEM > "$OUT/request.pem"
openssl req -in "$OUT/request.pem" -verify -noout -subject -nameopt utf8,sep_comma_plus 2>&1 | tee "$OUT/request-verify.txt"
grep -qx 'verify OK\|Certificate request self-signature verify OK' "$OUT/request-verify.txt" ||
  fail "openssl req -verify does not accept the request"
grep -qF "CN=$SUBJECT_CN" "$OUT/request-verify.txt" || fail "the request's subject is not CN=$SUBJECT_CN"
openssl req -in "$OUT/request.pem" -pubkey -noout | openssl pkey -pubin -text -noout | grep -q 'Public-Key: (2048 bit)' ||
  fail "the request's key is not RSA-2048"

step "4 a throwaway demo CA issues the certificate (openssl x509 -req)"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/ca.key" -subj "/CN=Tolvane demo CA" -days 1 \
  -out "$OUT/ca.pem" 2> "$W/ca.err" || {
  cat "$W/ca.err" >&2
  fail "openssl could not make the demo CA"
}
SN_HEX="$(openssl rand -hex 8 | tr a-f A-F)"
printf 'keyUsage = critical, digitalSignature, nonRepudiation\nextendedKeyUsage = emailProtection\n' > "$W/ext.cnf"
openssl x509 -req -in "$OUT/request.pem" -CA "$OUT/ca.pem" -CAkey "$W/ca.key" -set_serial "0x$SN_HEX" -days 1 \
  -sha256 -extfile "$W/ext.cnf" -out "$OUT/cert.pem" 2> "$W/x509.err" || {
  cat "$W/x509.err" >&2
  fail "openssl x509 -req did not issue the certificate"
}
rm -f "$W/ca.key"
openssl x509 -in "$OUT/cert.pem" -noout -serial -subject -nameopt utf8

step "5 InstallCert"
requests install "$PROVIDER" "$OUT/cert.pem" <<'EOF'
provider, cert = args
requests = [{"Method": "InstallCert", "IN": {"ProviderName": provider, "X509PEM": open(cert).read()}},
            {"Method": "GetCert", "IN": {"ProviderName": provider, "Index": 0, "Property": ["SN_HEX"]}}]
EOF
host install
# The certificate is on the token beside the key: the same CKA_ID as the
# key pair's public half (the private half is not listed without a login).
pkcs11-tool --module "$MODULE" --token-label "$TOKEN" --list-objects > "$OUT/objects.txt" 2> "$W/objects.err" || {
  cat "$W/objects.err" >&2
  fail "pkcs11-tool --list-objects failed"
}
cat "$OUT/objects.txt"
ids_of() { awk -v kind="$1" '/^[A-Z][a-z]+ .*Object/ { object = $0 } /^ *ID:/ && index(object, kind) == 1 { print $2 }' \
  "$OUT/objects.txt"; }
CERT_ID="$(ids_of "Certificate Object")"
KEY_ID="$(ids_of "Public Key Object")"
[ -n "$CERT_ID" ] && [ "$(wc -w <<< "$CERT_ID")" -eq 1 ] || fail "not one certificate on the token: '$CERT_ID'"
[ "$CERT_ID" = "$KEY_ID" ] || fail "the certificate's CKA_ID $CERT_ID is not the key's ($KEY_ID)"
pkcs11-tool --module "$MODULE" --token-label "$TOKEN" --read-object --type cert --id "$CERT_ID" \
  -o "$W/token-cert.der" 2> /dev/null
openssl x509 -in "$OUT/cert.pem" -outform DER | cmp -s - "$W/token-cert.der" ||
  fail "the certificate on the token is not the one installed"
echo "certificate $SN_HEX installed beside its key (CKA_ID $CERT_ID)"

# Step 5 continued: the token's certificate read back through "GetCert",
# its serial number as "SN_HEX" against openssl's.
answer install 2 X509PEM > "$W/listed.pem"
openssl x509 -in "$W/listed.pem" -outform DER | cmp -s - "$W/token-cert.der" ||
  fail "GetCert does not hand out the certificate installed"
LISTED_SN="$(answer install 2 Property.SN_HEX)"
OPENSSL_SN="$(openssl x509 -in "$OUT/cert.pem" -noout -serial)"
[ "serial=$LISTED_SN" = "$OPENSSL_SN" ] || fail "GetCert gives SN_HEX $LISTED_SN, openssl x509 -serial gives $OPENSSL_SN"
echo "GetCert: SN_HEX $LISTED_SN equals openssl's $OPENSSL_SN"

step "6 CreateSign"
DATA="Tolvane demo: Žluťoučký kůň úpěl ďábelské ódy."
requests sign "$PROVIDER" "$OUT/cert.pem" "$DATA" <<'EOF'
provider, cert, data = args
requests = [{"Method": "CreateSign", "IN": {"ProviderName": provider, "X509PEM": open(cert).read(),
                                            "Data": data, "Base64": False}}]
EOF
host sign REPEATABLE
printf '%s' "$DATA" > "$OUT/data.txt"
answer sign 1 CmsSignature > "$OUT/signature.b64"
awk 'length > 76 { bad = 1 } END { exit bad }' "$OUT/signature.b64" || fail "a signature line is longer than 76"
openssl base64 -d -in "$OUT/signature.b64" -out "$OUT/signature.p7s"
openssl cms -verify -binary -inform DER -in "$OUT/signature.p7s" -CAfile "$OUT/ca.pem" -out "$W/content" \
  2> "$OUT/cms-verify.txt" || {
  cat "$OUT/cms-verify.txt" >&2
  fail "openssl cms -verify does not accept the signature"
}
cat "$OUT/cms-verify.txt"
cmp -s "$W/content" "$OUT/data.txt" || fail "the signed content is not the data"
echo "signature verified by openssl cms -verify; its content is the data"

step "checking that the PIN is nowhere in what the road wrote"
# The token folder holds the PIN's derived key material only.
if grep -rlF --exclude-dir=tokens -- "$PIN" "$W"; then
  fail "the PIN is in the files above"
fi
[ "$RUNS" -eq 4 ] || fail "$RUNS host runs instead of 4"
echo "no PIN in the requests, answers, logs and results of $RUNS host runs"

if [ -n "${DEMO_OUT:-}" ]; then
  mkdir -p "$DEMO_OUT"
  cp -f "$OUT"/* "$DEMO_OUT/"
fi
step "done"
