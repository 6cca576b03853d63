// requires: QELCrypt2
// The complete-revocation-references attribute read from outside bytes, with
// the identifiers compared.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QELCrypt2/RevocationRefsAttribute.h"
#include "crypt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::DecodeAttribute<QELCrypt2Lib::RevocationRefsAttribute>(
        data, size, [](const QELCrypt2Lib::RevocationRefsAttribute& attr) {
            // An identifier that has a hash but no algorithm must not compare equal, even to
            // itself.
            for (const auto& id : attr.GetCrlIdentifiers())
                if (id.m_hashAlgorithm.empty() && !id.m_hash.IsEmpty() && id == id)
                    std::abort();
            // Self-comparison comes first, so the responder is dereferenced here only for an
            // identifier that equals itself; one that does not passes whatever its fields hold.
            for (const auto& id : attr.GetOcspIdentifiers())
                if (id == id && (id.m_responderId->m_sName.empty() || id.m_responderId->m_aKeyHash.IsEmpty()))
                    std::abort();
        });
    return 0;
}
