#!/usr/bin/env bash
# check-exports.sh LIBRARY
# Fails when libTolvane.so exports anything but the components' own surface:
# every exported definition must carry one of the component prefixes or
# namespaces (template copies over our types included), and nothing of the
# static dependencies or of the C++ runtime may leak.
set -euo pipefail
LIB="${1:?usage: check-exports.sh libTolvane.so}"

ours='(QEL|qel|Tolvane|ESI_|CADES_|CMS_EncapsulatedContentInfo|CMS_ATS_HASH_INDEX|Cardloft|QC_STATEMENT|SEMANTICS_INFO|COMMON_PKI_CERT_HASH|MY_PKCS7|GetEVP_PKEY|Pkcs10|my_mutex_|Safe(GM|Local)Time|sc_base64_|3TLV|makeAsn1Len)'
bad=$(nm -D --defined-only "$LIB" | awk '{print $3}' \
  | grep -Ev '^(_init|_fini|_edata|_end|__bss_start)$' \
  | grep -Ev "$ours" || true)
if [ -n "$bad" ]; then
  echo "exported symbols outside the component surface:"
  echo "$bad" | head -50
  exit 1
fi
# The plain entry points are exactly the twelve of Tolvane/Tolvane.h.
entry_points="Tolvane_Free Tolvane_GetError Tolvane_GetVersionString Tolvane_Initialize Tolvane_InitializeLogging
Tolvane_ProcessJSON Tolvane_SetCodePage Tolvane_SetLanguage Tolvane_SetProfile Tolvane_SetSilent
Tolvane_UnInitializeLogging Tolvane_Uninitialize"
expected=$(echo $entry_points | tr ' ' '\n' | sort)
actual=$(nm -D --defined-only "$LIB" | awk '{print $3}' | grep '^Tolvane_' | sort || true)
if [ "$expected" != "$actual" ]; then
  echo "the plain Tolvane_ entry points differ from the expected twelve:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
count=$(nm -D --defined-only "$LIB" | wc -l)
echo "exports ok: $count symbols, all of the components' own"
