// requires: QELCrypt2
// Signature-policy-identifier attributes from outside (a signer's signed
// attribute): SignaturePolicyAttribute::Decode of the bytes with every field
// and qualifier read, copies and the encoding. Every failure must be a
// CryptException; a decoded attribute must encode and decode to the same
// fields.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypt_fuzz.h"
#include "QELCrypt2/SignaturePolicyAttribute.h"

namespace {

using crypt_fuzz::Try;
using QELCrypt2Lib::SignaturePolicyAttribute;

size_t Read(const SignaturePolicyAttribute& attribute) {
    size_t sum = attribute.GetSigPolicyId().size() + static_cast<size_t>(attribute.GetHashAlgorithmNID()) +
                 attribute.GetHashValue().size();
    for (const auto& qualifier : attribute.GetSigPolicyQualifiers()) {
        sum = sum * 31 + static_cast<size_t>(qualifier.GetType());
        sum = sum * 31 + qualifier.GetSigPolicyQualifierId().size() + qualifier.GetSpUri().size() +
              qualifier.GetOrganization().size() + qualifier.GetExplicitText().size();
        if (attribute.GetQualifier(qualifier.GetSigPolicyQualifierId()) == nullptr)
            std::abort();
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size > (1 << 20))
        return 0;
    Try([&] {
        SignaturePolicyAttribute attribute;
        attribute.Decode(qelstd::QELArray<unsigned char>(data, size));
        const size_t read = Read(attribute);
        SignaturePolicyAttribute copy(attribute);
        if (Read(copy) != read)
            std::abort();
        SignaturePolicyAttribute again;
        again.Decode(attribute.Encode());
        if (Read(again) != read)
            std::abort();
    });
    ERR_clear_error();
    return 0;
}
