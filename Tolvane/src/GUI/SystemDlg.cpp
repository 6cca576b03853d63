/*
 * Passes DER-encoded certificates to the library's own windows, one that shows a single
 * certificate and one that offers a choice of several, and returns their int result unchanged.
 */
#include "Tolvane/SystemDlg.h"

#include "GUI/Windows.h"
#include "framework/Trace.h"

namespace TolvaneLib {

int SystemDlg_DisplayCert(const qelstd::QELArray<unsigned char>& der) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    return TolvanePrivat::CertificateWindow(der);
}

int SystemDlg_SelectCert(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    return TolvanePrivat::CertificateChoiceWindow(ders);
}

}  // namespace TolvaneLib
