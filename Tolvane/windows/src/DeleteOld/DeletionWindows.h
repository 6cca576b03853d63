#pragma once
// The deletion's windows as the library's GUIManager (DeleteOldCert.h)
// opens them through the window module. Without a started toolkit no window
// is shown and the answers are those of a cancel.
#include "qelstd/QELString.h"

namespace QELDeleteOldCertLibNS {

class DeleteCert;

// The automatic window; above 0 asks for the choice window.
short RunAutoDeleteWindow(DeleteCert* ctx);
// The choice window.
void RunChooseCertWindow(DeleteCert* ctx);
// Yes or No (No the default) before a container of the legacy store is
// deleted; true for Yes.
bool AskLegacyContainerDeletion(DeleteCert* ctx, const qelstd::QELBasicString<wchar_t>& fullContainerName);

}  // namespace QELDeleteOldCertLibNS
