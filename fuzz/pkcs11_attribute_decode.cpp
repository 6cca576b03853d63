// requires: QELCertMgrc
// Token attributes decoding values a module returned: the input's first
// bytes choose the attribute kind and the reported length (also 0,
// CK_UNAVAILABLE_INFORMATION and lengths beyond the value), the rest is the
// value. Checks what the layer relies on: nothing beyond ulValueLen is read
// (the value lies in a block of exactly that size), an empty or unavailable
// value leaves the attribute as it was, only the layer's InvalidArgument and
// NotImplemented come out, and a decoded value encodes into the form it
// came from (bool, 32-bit and enumeration values into their normal form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Exceptions.h"
#include "fuzz_check.h"

using namespace QELCertMgrc;

namespace {

using fuzz_check::Check;

std::unique_ptr<AttributeBase> Make(uint8_t kind) {
    switch (kind % 9) {
    case 0:
        return std::make_unique<BoolAttribute>(CKA_SIGN);
    case 1:
        return std::make_unique<ULongAttribute>(CKA_MODULUS_BITS);
    case 2:
        return std::make_unique<DateAttribute>(CKA_START_DATE);
    case 3:
        return std::make_unique<ByteArrayAttribute>(CKA_MODULUS);
    case 4:
        return std::make_unique<WStringAttribute>(CKA_LABEL);
    case 5:
        return std::make_unique<EnumAttribute<ObjectClass::Class>>(CKA_CLASS);
    case 6:
        return std::make_unique<EnumVectorAttribute<MechanismType::Type>>(CKA_ALLOWED_MECHANISMS);
    case 7:
        return std::make_unique<AttributeVectorAttribute>(CKA_WRAP_TEMPLATE);
    default:
        return std::make_unique<EnumAttribute<KeyType::Type>>(CKA_KEY_TYPE);
    }
}

// The encoded form as bytes, or nothing for an attribute that has none.
bool Encode(const AttributeBase& attribute, std::vector<uint8_t>& out) {
    try {
        CK_ATTRIBUTE encoded = attribute.Encode();
        const auto* p = static_cast<const uint8_t*>(encoded.pValue);
        out.assign(p, p + encoded.ulValueLen);
        std::free(encoded.pValue);
        Check(encoded.type == attribute.GetType());
        return true;
    } catch (const Exceptions::InvalidOperation&) {
        Check(!attribute.IsSet());
    } catch (const Exceptions::NotImplemented&) {
    } catch (const qelstd::StdLibException&) {
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t kind = data[0];
    std::unique_ptr<AttributeBase> attribute = Make(kind);
    const uint8_t lengthMode = data[1];
    data += 2;
    size -= 2;
    // The value in a block of exactly its size, so that ASan sees any read past it.
    std::unique_ptr<uint8_t[]> block(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(block.get(), data, size);
    CK_ULONG length = size;
    if (lengthMode == 0xFF)
        length = CK_UNAVAILABLE_INFORMATION;
    else if (lengthMode == 0xFE)
        length = 0;
    CK_ATTRIBUTE value{attribute->GetType(), size ? block.get() : nullptr, length};
    // A type that is not the attribute's own is refused.
    if (lengthMode == 0xFD)
        value.type ^= 1;

    // A value set before: what an empty or unavailable value must leave.
    std::unique_ptr<AttributeBase> before(attribute->Clone());
    std::vector<uint8_t> original;
    const bool hadForm = Encode(*before, original);
    try {
        attribute->Decode(&value);
    } catch (const Exceptions::InvalidArgument&) {
        Check(!attribute->IsSet());
        return 0;
    } catch (const Exceptions::NotImplemented&) {
        return 0;
    }
    if (length == 0 || length == CK_UNAVAILABLE_INFORMATION) {
        std::vector<uint8_t> now;
        Check(Encode(*attribute, now) == hadForm && now == original);
        return 0;
    }
    Check(attribute->IsSet());
    std::vector<uint8_t> encoded;
    if (!Encode(*attribute, encoded))
        return 0;
    // The encoded form decodes into the same value.
    std::unique_ptr<AttributeBase> again = Make(kind);
    CK_ATTRIBUTE round{again->GetType(), encoded.empty() ? nullptr : encoded.data(), encoded.size()};
    again->Decode(&round);
    std::vector<uint8_t> twice;
    if (!encoded.empty())
        Check(Encode(*again, twice) && twice == encoded);
    std::unique_ptr<AttributeBase> clone(attribute->Clone());
    std::vector<uint8_t> cloned;
    Check(Encode(*clone, cloned) && cloned == encoded);
    return 0;
}
