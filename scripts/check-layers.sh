#!/usr/bin/env bash
# check-layers.sh [ROOT]
# Fails when a component includes a header of a component above it. The
# components are listed lowest first, in the order of the library's layers
# (the README's layout table): foundation, the OpenSSL layer and the request
# builder, the validation-service libraries, the PKCS#11 access layer, the
# crypto library (whose PKCS#11 signing engine uses the access layer), the
# card core, the card-product extensions and the PKI library. A header
# belongs to the component whose include/ or internal/ folder holds it
# (the window module's headers in Tolvane/windows/include/ to Tolvane); the
# test support belongs to no component, so a component may not include it.
# Every source and header of a component is checked, its tests excepted.
set -euo pipefail
ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

LAYERS=(
  QELStl qel_common qel_bt QELLogging
  qel_openssl QELCertificateRequest
  QELValidationCommon QELHttpClient QELGetOneCrl QELTsp2 QELOcsp2
  QELCertMgrc QELCrypt2
  QELCardloftCoreSPEDlg QELCardloftCore QELCertMgrcExtensions
  Tolvane
)

# The include prefix (the folder name under include/ or internal/) of every
# header folder, mapped to the rank of its component; the test support's
# prefix ranks above every component.
declare -A rank_of_prefix owner_of_prefix
for i in "${!LAYERS[@]}"; do
  component="${LAYERS[$i]}"
  for dir in "$ROOT/$component"/include/*/ "$ROOT/$component"/internal/*/ "$ROOT/$component"/*/include/*/; do
    [ -d "$dir" ] || continue
    prefix="$(basename "$dir")"
    if [ -n "${owner_of_prefix[$prefix]:-}" ] && [ "${owner_of_prefix[$prefix]}" != "$component" ]; then
      echo "check-layers: the include prefix $prefix belongs to ${owner_of_prefix[$prefix]} and $component" >&2
      exit 2
    fi
    rank_of_prefix[$prefix]=$i
    owner_of_prefix[$prefix]="$component"
  done
done
for dir in "$ROOT"/testing/include/*/; do
  [ -d "$dir" ] || continue
  prefix="$(basename "$dir")"
  rank_of_prefix[$prefix]=${#LAYERS[@]}
  owner_of_prefix[$prefix]="the test support"
done

bad=0
for i in "${!LAYERS[@]}"; do
  component="${LAYERS[$i]}"
  [ -d "$ROOT/$component" ] || continue
  # file:line:prefix of every include of the form "prefix/..." or <prefix/...>.
  while IFS=: read -r file line prefix; do
    target="${rank_of_prefix[$prefix]:-}"
    [ -n "$target" ] || continue # a system or third-party header
    if [ "$target" -gt "$i" ]; then
      echo "${file#"$ROOT"/}:$line: $component includes $prefix/..., a header of ${owner_of_prefix[$prefix]}, which is above it"
      bad=1
    fi
  done < <(find "$ROOT/$component" -type d -name tests -prune -o -type f \
             \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) -print0 |
           xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][A-Za-z0-9_]+/' |
           sed -E 's/^([^:]*):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([A-Za-z0-9_]+)\/.*/\1:\2:\3/')
done
if [ "$bad" -ne 0 ]; then
  echo "check-layers: a component includes a header of a component above it (order: ${LAYERS[*]})" >&2
  exit 1
fi
echo "layers ok: ${#LAYERS[@]} components, no include runs upward"
