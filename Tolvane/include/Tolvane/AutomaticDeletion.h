#pragma once
// The entry of the old-certificate deletion that key generation, key import
// and certificate import use to make room on a full card. The library's own
// deletion (DeleteOldCert.h, DeleteCert::Delete with its windows) installs
// itself here when the library is loaded; a host or a test may replace it.
// With an empty entry nothing is deleted and the caller's "card out of
// memory" (229) stands.
#include <functional>

#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"

namespace TolvaneLib {

struct AutomaticDeletionRequest {
    enum Operation { BeforeGeneration = 1, BeforeImport = 2 };

    int profile;  // GlobalOpts::m_profile
    qelstd::QELBasicString<wchar_t> providerName;
    qelstd::QELBasicString<wchar_t> readerName;
    int operation;     // Operation
    int languageCode;  // TranslationsGUI::GetLanguageCode of the current language
    void* parent;      // parent window, null for none
    bool once;         // true: stop after one deletion
};

// The number of objects deleted, or -1 when the profile allows no
// automatic deletion.
using AutomaticDeletionHook = std::function<int(const AutomaticDeletionRequest& request)>;

// Replaces the installed entry; an empty one restores "nothing deleted".
TOLVANE_EXPORT void SetAutomaticDeletionHook(AutomaticDeletionHook hook);
// The installed entry's answer; -1 without one.
TOLVANE_EXPORT int RunAutomaticDeletion(const AutomaticDeletionRequest& request);

}  // namespace TolvaneLib
