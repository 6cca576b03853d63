// requires: QELCrypt2
// The revocation-values attribute read from outside bytes: the CRLs export
// again, and every OCSP response read is successful and holds a basic
// response. An OCSP response the OCSP library refuses is an accepted answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QELCrypt2/ValuesAttributes.h"
#include "QELOcsp2/OcspException.h"
#include "crypt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using QELCrypt2Lib::RevocationValuesAttribute;
    crypt_fuzz::DecodeAttribute<RevocationValuesAttribute, QELOcsp2Lib::OcspException>(
        data, size, [](const RevocationValuesAttribute& attr) {
            for (const auto& crl : attr.GetCrls())
                if (crl.Export().IsEmpty())
                    std::abort();
            for (const auto& response : attr.GetOcspResponses())
                if (response.m_eStatus != 0 || response.GetBasicResponse().IsEmpty())
                    std::abort();
        });
    return 0;
}
