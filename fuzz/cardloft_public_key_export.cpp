// requires: QELCardloftCore
// PublicKeyExportDataObject over arbitrary bytes, as a card's export answer
// arrives. Refusals must be the card core's exception with a codec number;
// a decoded template lies within the input, its signed bytes are the start
// of A8's value, and its key is of one of the two kinds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/PublicKeyExport.h"

using namespace Cardloft::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        unsigned long consumed = 0;
        PublicKeyExportDataObject decoded(data, size, &consumed);
        if (consumed == 0 || consumed > size || !decoded.m_publicKey)
            std::abort();
        if (decoded.m_signedData.size() + decoded.m_signature.size() > consumed)
            std::abort();
        // A8 and its length field come first; the signed bytes start with B6.
        if (decoded.m_signedData.empty() || decoded.m_signedData[0] != 0xB6)
            std::abort();
        const int type = decoded.m_publicKey->GetType();
        if (type != PublicKeyDataObject::TypeRsa && type != PublicKeyDataObject::TypeEcc)
            std::abort();
        if (type == PublicKeyDataObject::TypeRsa) {
            const auto& rsa = static_cast<const RSAPublicKeyDataObject&>(*decoded.m_publicKey);
            if (rsa.m_modulus.size() + rsa.m_exponent.size() > consumed)
                std::abort();
        }
    } catch (const CardloftCoreException& e) {
        const int n = e.GetErrorNumber();
        if (n != 100 && n != 104 && n != 105 && n != 110)
            std::abort();
    }
    return 0;
}
