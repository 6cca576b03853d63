/*
 * Runs the certificate choice modally and accepts its result only as an index into `ders`;
 * anything else becomes -1.
 */
#include "GUI/CertificateWindows.h"

#include "GUI/ChooseCert.h"

namespace TolvanePrivat {

int ChooseCertificate(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders) {
    ChooseCert window(ders);
    const int code = window.ShowModal();
    if (code < 0 || static_cast<size_t>(code) >= ders.GetSize())
        return -1;
    return code;
}

}  // namespace TolvanePrivat
