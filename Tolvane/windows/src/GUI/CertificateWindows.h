#pragma once
// The certificate choice behind SystemDlg_SelectCert (Tolvane/SystemDlg.h),
// which reaches it through the window module. The detail window is
// ShowCertificateDetail (CertDetailDialog.h).
#include "qelstd/QELVector.h"

namespace TolvanePrivat {

// The ChooseCert window over the certificates: the index chosen with OK, or
// -1.
int ChooseCertificate(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders);

}  // namespace TolvanePrivat
