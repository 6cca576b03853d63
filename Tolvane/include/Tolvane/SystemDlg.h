#pragma once
// The certificate windows behind the GUI application object's services: the
// detail view of one certificate and the choice of one out of several. Both
// run modally on the calling thread and take their texts from the main
// dictionary of the global options; a missing key throws its
// TolvaneException before any window is shown. The windows are those of
// libTolvaneWindows.so; without it, or without a started toolkit, the
// answers are those of a cancel (1, -1).
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELVector.h"

namespace TolvaneLib {

// Shows the DER certificate in the certificate window (subject, issuer,
// serial number, validity, key usage, SHA-256 fingerprint): 0 when the user
// closed it with OK, 1 when the window was closed otherwise, and 1 without
// any window for bytes that are not a certificate.
TOLVANE_EXPORT int SystemDlg_DisplayCert(const qelstd::QELArray<unsigned char>& der);

// Lets the user choose one of the DER certificates (a list of their subjects'
// common names; Details or a double click on a row shows that certificate
// while the choice stays open): the index of the row chosen with OK, -1 after
// OK without a selection, after Cancel or a close, and for an empty list.
// A certificate that does not parse throws its CryptException, with no
// window shown.
TOLVANE_EXPORT int SystemDlg_SelectCert(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders);

}  // namespace TolvaneLib
