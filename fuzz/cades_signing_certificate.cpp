// requires: QELCrypt2
// The ESS signing-certificate attributes (v1, v2) read from outside bytes: a
// serial that is present is never 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QELCrypt2/SigningCertificateAttribute.h"
#include "crypt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::DecodeAttribute<QELCrypt2Lib::SigningCertificateAttribute>(
        data, size, [](const QELCrypt2Lib::SigningCertificateAttribute& attr) {
            for (const auto& id : attr.GetCertificateIdentifiers())
                if (id.GetSerial() && *id.GetSerial() == 0)
                    std::abort();
        });
    return 0;
}
