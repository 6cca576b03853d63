#pragma once
// What the deletion's windows share.
#include <wx/string.h>

namespace QELDeleteOldCertLibNS {

class DeleteCert;

// Title bar with caption, system menu and close box, on top of other
// windows; the same without "on top" while deleting (PIN windows may open)
// and while a message box is shown.
long StyleOnTop();
long StyleNotOnTop();

// The "MainMsg" text with the operation text ("Gen" or "Imp") in place of
// its "%s". The texts file is never used as a printf format: other
// conversions in it show as written.
wxString MainMessage(const DeleteCert& ctx);

// The outside PIN-dialog framework is in use.
bool PinFrameworkInUse();
// The toolkit runs in this process (the library's application object
// started it, or a host's own application object exists).
bool ToolkitStarted();
// The window's loop once, 20 milliseconds, the loop once more; used only
// with the PIN-dialog framework, whose windows need the loop to run.
void SleepTwentyMs();

}  // namespace QELDeleteOldCertLibNS
