#include "Tolvane/SystemDlg.h"

#include "GUI/CertDetailDialog.h"
#include "GUI/ChooseCert.h"
#include "framework/Trace.h"

namespace TolvaneLib {

int SystemDlg_DisplayCert(const qelstd::QELArray<unsigned char>& der) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    return TolvanePrivat::ShowCertificateDetail(der);
}

int SystemDlg_SelectCert(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    ChooseCert window(ders);
    const int code = window.ShowModal();
    if (code < 0 || static_cast<size_t>(code) >= ders.GetSize())
        return -1;
    return code;
}

}  // namespace TolvaneLib
