#!/usr/bin/env bash
# check-exports.sh LIBRARY [WINDOW_MODULE]
# Fails when libTolvane.so exports anything but the components' own surface:
# every exported definition must carry one of the component prefixes or
# namespaces (template copies over our types included), and nothing of the
# static dependencies or of the C++ runtime may leak.
# With the window module (libTolvaneWindows.so) it checks that one too: only
# the library's namespaces, no plain entry points, and the window classes
# and functions that hosts use exported from it, the window services that
# stay in the library from the library.
set -euo pipefail
LIB="${1:?usage: check-exports.sh libTolvane.so [libTolvaneWindows.so]}"
MODULE="${2:-}"

# exported FILE: the names of the definitions FILE exports.
exported() { nm -D --defined-only "$1" | awk '{print $3}'; }
# only_ours FILE PATTERN WHAT: fails when FILE exports a definition (other
# than the linker's own) whose name does not match PATTERN.
only_ours() {
  local bad
  bad=$(exported "$1" | grep -Ev '^(_init|_fini|_edata|_end|__bss_start)$' | grep -Ev "$2" || true)
  if [ -n "$bad" ]; then
    echo "$3 exports symbols outside $4:"
    head -50 <<<"$bad"
    exit 1
  fi
}

library_names=$(exported "$LIB")
ours='(QEL|qel|Tolvane|ESI_|CADES_|CMS_EncapsulatedContentInfo|CMS_ATS_HASH_INDEX|Cardloft|QC_STATEMENT|SEMANTICS_INFO|COMMON_PKI_CERT_HASH|MY_PKCS7|GetEVP_PKEY|Pkcs10|my_mutex_|Safe(GM|Local)Time|sc_base64_|3TLV|makeAsn1Len)'
only_ours "$LIB" "$ours" "the library" "the component surface"
# The plain entry points are exactly the twelve of Tolvane/Tolvane.h.
entry_points="Tolvane_Free Tolvane_GetError Tolvane_GetVersionString Tolvane_Initialize Tolvane_InitializeLogging
Tolvane_ProcessJSON Tolvane_SetCodePage Tolvane_SetLanguage Tolvane_SetProfile Tolvane_SetSilent
Tolvane_UnInitializeLogging Tolvane_Uninitialize"
expected=$(echo $entry_points | tr ' ' '\n' | sort)
actual=$(grep '^Tolvane_' <<<"$library_names" | sort || true)
if [ "$expected" != "$actual" ]; then
  echo "the plain Tolvane_ entry points differ from the expected twelve:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports ok: $(wc -l <<<"$library_names") symbols, all of the components' own"
[ -n "$MODULE" ] || exit 0

only_ours "$MODULE" '(TolvaneLib|TolvanePrivat|QELDeleteOldCertLibNS)' "the window module" "the library's namespaces"
# "OBJECT SYMBOL": the type information of each window class, and the
# functions of the windows, from the object that holds them.
module_names=$(exported "$MODULE")
while read -r object symbol; do
  file="$LIB" names="$library_names"
  [ "$object" = module ] && file="$MODULE" names="$module_names"
  grep -qx "$symbol" <<<"$names" || {
    echo "$(basename "$file") does not export $symbol ($(c++filt "$symbol"))"
    exit 1
  }
done <<'NAMES'
module _ZTIN10TolvaneLib11Tolvane_GUIE
module _ZTIN10TolvaneLib13wxModalWindowE
module _ZTIN10TolvaneLib13OSXInitWindowE
module _ZTIN10TolvaneLib15Pkcs11PinDialogE
module _ZTIN10TolvaneLib18Pkcs11PinPadDialogE
module _ZTIN10TolvaneLib7ListBoxE
module _ZTIN10TolvaneLib17ListBoxCheckBoxesE
module _ZTIN10TolvaneLib20NonSelectableListBoxE
module _ZTIN10TolvaneLib11SignConfirmE
module _ZN10TolvaneLib10GuiWrapperEv
module _ZN10TolvaneLib11Tolvane_GUI13InitializeGUIEv
library _ZTIN21QELDeleteOldCertLibNS10GUIManagerE
library _ZN21QELDeleteOldCertLibNS10GUIManager22CreateAutoDeleteDialogEPNS_10DeleteCertE
library _ZN10TolvaneLib21SystemDlg_DisplayCertERKN6qelstd8QELArrayIhSaIhEEE
library _ZN10TolvaneLib14SetDialogHooksENS_11DialogHooksE
NAMES
echo "window module exports ok: $(wc -l <<<"$module_names") symbols, the window classes among them"
