// requires: QELCrypt2
// The certificate-values attribute read from outside bytes: every certificate
// read exports again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QELCrypt2/ValuesAttributes.h"
#include "crypt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::DecodeAttribute<QELCrypt2Lib::CertificateValuesAttribute>(
        data, size, [](const QELCrypt2Lib::CertificateValuesAttribute& attr) {
            for (const auto& cert : attr.GetCertificates())
                if (cert.Export().IsEmpty())
                    std::abort();
        });
    return 0;
}
