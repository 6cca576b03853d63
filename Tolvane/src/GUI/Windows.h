#pragma once
// The window services that the library's own code asks for (certificate
// stores and certificates, the deletion controller, the exported
// certificate functions, the start-up), answered by the window module
// (WindowModule.h) when it is there.
//
// A process in which the windows were never enabled nor the module loaded
// gets the answers of a process without the GUI application object; once
// the windows are enabled the module is loaded the first time a window is
// needed, and without it (not installed, its toolkit's libraries missing) or
// without a display the answers are those of an application object whose
// toolkit did not start.
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELDeleteOldCertLibNS {
class DeleteCert;
}

namespace TolvanePrivat {

// Tolvane_Initialize's GUI step: enables the windows and, when a host linked
// the window module, starts the toolkit at once as the library always did.
// True when the toolkit runs now; without the module it starts with the
// first window.
bool StartWindowsAtStartUp();

// Before a container is deleted (flag bit 1 clear): Yes or No; true to go on.
bool ConfirmContainerDeletion(const qelstd::QELBasicString<wchar_t>& fullContainerName);
// The certificate window; true when closed with OK.
bool ShowCertificate(const qelstd::QELArray<unsigned char>& der);
// The choice of one certificate: its index, or -1.
int SelectCertificate(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders);

// The windows of SystemDlg.h and of the deletion's GUIManager.
int CertificateWindow(const qelstd::QELArray<unsigned char>& der);
int CertificateChoiceWindow(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders);
short AutoDeleteWindow(QELDeleteOldCertLibNS::DeleteCert* ctx);
void ChooseForDeletionWindow(QELDeleteOldCertLibNS::DeleteCert* ctx);
bool ConfirmLegacyContainerDeletion(QELDeleteOldCertLibNS::DeleteCert* ctx,
                                    const qelstd::QELBasicString<wchar_t>& fullContainerName);

}  // namespace TolvanePrivat
