// requires: QELCrypt2
// The complete-certificate-references attribute read from outside bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QELCrypt2/CertificateRefsAttribute.h"
#include "crypt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::DecodeAttribute<QELCrypt2Lib::CertificateRefsAttribute>(
        data, size, [](const QELCrypt2Lib::CertificateRefsAttribute& attr) {
            // GetSerial may give null, so it is tested before the dereference: a reference without
            // a serial passes, while a serial that is present and equals 0 aborts the run.
            for (const auto& id : attr.GetCertificateIdentifiers())
                if (id.GetSerial() && *id.GetSerial() == 0)
                    std::abort();
        });
    return 0;
}
