#!/usr/bin/env bash
# Installs everything that building, testing, the fuzz replays, the
# benchmarks and the demo use: the Debian packages (with the commands and
# Python modules the tests call) and PKI.js from the npm registry. Brings the
# packages whose version the tests depend on (OpenSSL's library, development
# files and command) up to the current Debian 12 version, so a development
# machine, CI and a new user's machine test the same thing. When it cannot
# install (not root, no password-less sudo), it prints the one apt-get line to
# run as root and exits 1. Quiet and quick when everything is installed and
# current; safe to run again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  libssl-dev openssl xxd coreutils
  libcurl4-openssl-dev
  softhsm2 opensc libengine-pkcs11-openssl libp11-kit-dev
  libxml2-utils  # xmllint: an XML parser we did not write, for the tests
  python3-asn1crypto python3-cryptography dumpasn1  # DER readers and editors we did not write, for the CMS tests
  python3-pykcs11  # a PKCS#11 client we did not write: attributes pkcs11-tool does not show (certificate category)
  libjsoncpp-dev libiniparser-dev libpugixml-dev
  rapidjson-dev  # the card core's CA-list bodies (headers only)
  libboost-dev libboost-date-time-dev  # the card core's shared segment (Boost.Interprocess, header-only)
  locales tzdata  # the Czech and Slovak date texts and Europe/Prague of the date tests
  libwxgtk3.2-dev  # the dialogs (wxWidgets 3.2 on GTK 3)
  xvfb xauth x11-apps imagemagick  # the window tests: a virtual X server (xvfb-run), xwd and convert for screenshots
  x11-utils  # xwininfo: the X server's own list of the windows shown
  fonts-dejavu-core  # a font for the windows' texts under the virtual X server
  libpcsclite-dev pcscd vsmartcard-vpcd  # the card core's PC/SC service, and a private pcscd with virtual readers for its tests
  pcsc-tools python3-pyscard  # scriptor and pyscard: PC/SC clients we did not write, for the card tests
)
# Node and npm for PKI.js, the second CMS verifier; taken from Debian unless
# the machine already has both (another Node 16 or later serves as well).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi
# Kept at the candidate version, not only installed.
CURRENT=(libssl3 libssl-dev openssl)

# The package lists are refreshed when they are older than this, so that
# "current" means what bookworm and bookworm-security carry today.
LISTS_MAX_AGE_MIN="${TOLVANE_APT_LISTS_MAX_AGE_MIN:-720}"

# Installing needs root: directly, or through sudo without a password (a
# password prompt would stall an unattended run, so sudo is only probed).
SUDO=()
can_install=1
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=(sudo)
  else
    can_install=0
  fi
fi

# "package version" lines of what is installed, for the packages named.
installed_versions() {
  # dpkg-query fails when one of them was never installed; the others still count.
  { dpkg-query -W -f='${Package} ${Status} ${Version}\n' "$@" 2>/dev/null || true; } |
    sed -n 's/^\([^ ]*\) install ok installed \(.*\)$/\1 \2/p'
}

# "package version" lines of the candidates apt would install.
candidate_versions() {
  apt-cache policy "$@" 2>/dev/null |
    awk '/^[^ ].*:$/ { name = substr($1, 1, length($1) - 1) } /^ *Candidate:/ { print name, $2 }'
}

lists_are_stale() {
  local newest
  newest=$(find /var/lib/apt/lists -maxdepth 1 -name '*_InRelease' -mmin "-$LISTS_MAX_AGE_MIN" 2>/dev/null | head -1)
  [ -z "$newest" ]
}

export DEBIAN_FRONTEND=noninteractive
if ((can_install)) && lists_are_stale; then
  echo "install-deps: refreshing the package lists"
  "${SUDO[@]}" apt-get update -qq
fi


installed=$(installed_versions "${PACKAGES[@]}" "${CURRENT[@]}")
version_of() { awk -v p="$1" '$1 == p { print $2 }' <<<"$2"; }

wanted=()
for p in "${PACKAGES[@]}"; do
  [ -n "$(version_of "$p" "$installed")" ] || wanted+=("$p")
done
candidates=$(candidate_versions "${CURRENT[@]}")
for p in "${CURRENT[@]}"; do
  have=$(version_of "$p" "$installed")
  want=$(version_of "$p" "$candidates")
  if [ -n "$have" ] && [ -n "$want" ] && [ "$want" != "(none)" ] && [ "$have" != "$want" ]; then
    wanted+=("$p")
  fi
done

if ((${#wanted[@]} > 0)); then
  if ((!can_install)); then
    {
      echo "install-deps: these packages are missing or out of date: ${wanted[*]}"
      echo "install-deps: this user cannot install them (not root, and sudo is missing or asks for a password); as root, run:"
      echo "    apt-get update && apt-get install -y --no-install-recommends ${wanted[*]}"
      echo "install-deps: then run this script again."
    } >&2
    exit 1
  fi
  echo "install-deps: installing ${wanted[*]}"
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${wanted[@]}"
fi

# The locales whose day and month names the date tests compare with the date
# command's; generated once from /etc/locale.gen.
LOCALES=(cs_CZ.UTF-8 sk_SK.UTF-8 en_US.UTF-8)
generate_locales() {
  local have missing=() l
  have=$(locale -a 2>/dev/null | tr 'A-Z' 'a-z')
  for l in "${LOCALES[@]}"; do
    grep -qx "$(tr 'A-Z' 'a-z' <<<"${l/UTF-8/utf8}")" <<<"$have" || missing+=("$l")
  done
  ((${#missing[@]})) || return 0
  if ((!can_install)); then
    {
      echo "install-deps: these locales are missing: ${missing[*]}"
      echo "install-deps: as root, uncomment them in /etc/locale.gen (\"${missing[0]} UTF-8\") and run locale-gen"
    } >&2
    exit 1
  fi
  echo "install-deps: generating the locales ${missing[*]}"
  for l in "${missing[@]}"; do
    if grep -q "^# *${l//./\\.} UTF-8\$" /etc/locale.gen; then
      "${SUDO[@]}" sed -i "s/^# *\(${l//./\\.} UTF-8\)\$/\1/" /etc/locale.gen
    elif ! grep -q "^${l//./\\.} UTF-8\$" /etc/locale.gen; then
      echo "$l UTF-8" | "${SUDO[@]}" tee -a /etc/locale.gen >/dev/null
    fi
  done
  "${SUDO[@]}" locale-gen >/dev/null
}
generate_locales

# PKI.js, the second verifier of CMS signatures (version 3, which runs on
# Debian 12's Node 18), goes into build/node of the checkout. The versions and
# their integrity hashes are pinned in testing/node/package-lock.json, and no
# package script runs. The tests that use it fail without it.
install_pkijs() {
  local root dir
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  dir="$root/build/node"
  if [ -f "$dir/node_modules/pkijs/package.json" ] && cmp -s "$root/testing/node/package-lock.json" "$dir/package-lock.json"; then
    return 0
  fi
  if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 16 ? 0 : 1)'; then
    echo "install-deps: PKI.js needs Node 16 or later; this node is $(node --version)" >&2
    return 1
  fi
  echo "install-deps: installing PKI.js into $dir"
  mkdir -p "$dir"
  cp "$root/testing/node/package.json" "$root/testing/node/package-lock.json" "$dir/"
  if ! npm ci --silent --ignore-scripts --no-audit --no-fund --prefix "$dir" >/dev/null; then
    echo "install-deps: PKI.js could not be installed from the npm registry (npm ci in $dir)" >&2
    return 1
  fi
}
install_pkijs
