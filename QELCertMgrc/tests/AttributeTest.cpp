// Token attributes without a module: the CK_ATTRIBUTE form of every kind in
// both directions, the values that leave an attribute as it was, and the
// values that are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Exceptions.h"

using namespace QELCertMgrc;

namespace {

using Bytes = std::vector<unsigned char>;

// Takes int values and cuts them to bytes. It is the form to use for values with a zero in them,
// since a string literal passed to the other overload ends at its first zero.
Bytes B(std::initializer_list<int> values) {
    Bytes bytes;
    for (int v : values)
        bytes.push_back(static_cast<unsigned char>(v));
    return bytes;
}

// Copies the characters as they are, without a terminating zero, as token values carry their
// length separately.
Bytes B(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The bytes of an encoded attribute, with its block released.
Bytes Encoded(const AttributeBase& attribute, CK_ATTRIBUTE_TYPE expectedType) {
    // Encode leaves the pValue block to its caller, who frees it with free. The bytes are copied
    // out first.
    CK_ATTRIBUTE encoded = attribute.Encode();
    EXPECT_EQ(expectedType, encoded.type);
    const auto* p = static_cast<const unsigned char*>(encoded.pValue);
    // With length 0 the pointer is not touched, so it may be null.
    Bytes bytes = encoded.ulValueLen ? Bytes(p, p + encoded.ulValueLen) : Bytes();
    std::free(encoded.pValue);
    return bytes;
}

// Presents the bytes as a module would, an empty value as a null pointer with length 0. The buffer
// ends with this call, so checks made afterwards also show that the attribute does not depend on
// it.
void DecodeBytes(AttributeBase& attribute, Bytes bytes, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE value{type, bytes.empty() ? nullptr : bytes.data(), bytes.size()};
    attribute.Decode(&value);
}

void DecodeBytes(AttributeBase& attribute, Bytes bytes) {
    // Decodes under the attribute's own type, which Decode requires; the three-argument form is
    // for tests of a differing type.
    DecodeBytes(attribute, std::move(bytes), attribute.GetType());
}

// The value in the byte order and width of the running platform, which is how a module in the same
// process hands it over.
Bytes ULong(CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// Types from 0x80000000 up are the range that PKCS #11 leaves to vendors.
const CK_ATTRIBUTE_TYPE kVendorFlag = 0x80000013;

}  // namespace

// One row per kind: a module's value, what the attribute makes of it, and
// the form it encodes back into.
TEST(TokenAttributes, EncodeDecodeTable) {
    // UTF-8 bytes written as escapes, so the test does not depend on the source code set. A
    // hexadecimal escape runs on as long as hexadecimal digits follow; here a letter beyond F, a
    // blank or another escape ends each one.
    const std::string czech = "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88";  // Žluťoučký kůň
    Date date;
    // Copies the eight digits without the terminating zero, which has no place in a date.
    std::memcpy(&date, "20240131", 8);
    const struct {
        const char* name;
        // A factory rather than an object, so the row's attribute is created fresh and unset
        // inside the loop.
        std::function<AttributeBase*()> make;
        Bytes input;
        // May be null where the encoded form says enough. The checks downcast with static_cast,
        // which is valid because the same row's factory made that very type.
        std::function<void(const AttributeBase&)> check;
        // Differs from the input where decoding normalises: a bool of 2 encodes as 1, a 4-byte
        // number encodes in full CK_ULONG width, and text ends at its first zero.
        Bytes encoded;
    } rows[] = {
        {"bool true", [] { return new BoolAttribute(CKA_TOKEN); }, B({1}),
         [](const AttributeBase& a) { EXPECT_TRUE(static_cast<const BoolAttribute&>(a).GetValue()); }, B({1})},
        {"bool 0x02 is true", [] { return new BoolAttribute(CKA_TOKEN); }, B({2}),
         [](const AttributeBase& a) { EXPECT_TRUE(static_cast<const BoolAttribute&>(a).GetValue()); }, B({1})},
        {"bool false", [] { return new BoolAttribute(CKA_PRIVATE); }, B({0}),
         [](const AttributeBase& a) { EXPECT_FALSE(static_cast<const BoolAttribute&>(a).GetValue()); }, B({0})},
        {"ulong low half", [] { return new ULongAttribute(CKA_MODULUS_BITS); }, ULong(0x100000005ULL),
         [](const AttributeBase& a) { EXPECT_EQ(5u, static_cast<const ULongAttribute&>(a).GetValue()); }, ULong(5)},
        {"ulong 2048", [] { return new ULongAttribute(CKA_MODULUS_BITS); }, ULong(2048),
         [](const AttributeBase& a) { EXPECT_EQ(2048u, static_cast<const ULongAttribute&>(a).GetValue()); },
         ULong(2048)},
        {"ulong from a 32-bit module", [] { return new ULongAttribute(CKA_MODULUS_BITS); }, B({0x00, 0x08, 0, 0}),
         [](const AttributeBase& a) { EXPECT_EQ(2048u, static_cast<const ULongAttribute&>(a).GetValue()); },
         ULong(2048)},
        {"enum class", [] { return new EnumAttribute<ObjectClass::Class>(CKA_CLASS); }, ULong(CKO_PRIVATE_KEY),
         [](const AttributeBase& a) {
             EXPECT_EQ(ObjectClass::PrivateKey, static_cast<const EnumAttribute<ObjectClass::Class>&>(a).GetValue());
         },
         ULong(CKO_PRIVATE_KEY)},
        {"enum vendor class", [] { return new EnumAttribute<ObjectClass::Class>(CKA_CLASS); }, ULong(0x80000001),
         [](const AttributeBase& a) {
             // A number outside the named enumerators is kept as it is and encodes back unchanged.
             EXPECT_EQ(0x80000001u, static_cast<const EnumAttribute<ObjectClass::Class>&>(a).GetValue());
         },
         ULong(0x80000001)},
        {"enum key type", [] { return new EnumAttribute<KeyType::Type>(CKA_KEY_TYPE); }, ULong(CKK_EC),
         [](const AttributeBase& a) {
             EXPECT_EQ(KeyType::EC, static_cast<const EnumAttribute<KeyType::Type>&>(a).GetValue());
         },
         ULong(CKK_EC)},
        {"date", [] { return new DateAttribute(CKA_START_DATE); }, B("20240131"),
         [&](const AttributeBase& a) { EXPECT_EQ(date, static_cast<const DateAttribute&>(a).GetValue()); },
         B("20240131")},
        {"date copied unchecked", [] { return new DateAttribute(CKA_END_DATE); }, B("    \x01\x02zz"), nullptr,
         B("    \x01\x02zz")},
        {"bytes", [] { return new ByteArrayAttribute(CKA_ID); }, B({0x00, 0xFF, 0x10}),
         [](const AttributeBase& a) { EXPECT_EQ(3u, static_cast<const ByteArrayAttribute&>(a).GetValue().GetSize()); },
         B({0x00, 0xFF, 0x10})},
        {"big integer", [] { return new ByteArrayAttribute(CKA_PUBLIC_EXPONENT); }, B({0x01, 0x00, 0x01}), nullptr,
         B({0x01, 0x00, 0x01})},
        {"text with a zero", [] { return new WStringAttribute(CKA_LABEL); }, B({0x41, 0x00, 0x42}),
         [](const AttributeBase& a) { EXPECT_EQ(L"A", static_cast<const WStringAttribute&>(a).GetValue()); },
         B({0x41})},
        {"Czech text", [] { return new WStringAttribute(CKA_LABEL); }, B(czech),
         [](const AttributeBase& a) {
             // The same text as the UTF-8 bytes above, in wide characters. Encoding it must give
             // back those very bytes.
             EXPECT_EQ(L"\u017Dlu\u0165ou\u010Dk\u00FD k\u016F\u0148",
                       static_cast<const WStringAttribute&>(a).GetValue());
         },
         B(czech)},
        {"text not UTF-8", [] { return new WStringAttribute(CKA_APPLICATION); }, B({0xC5, 0x41, 0xFF}),
         [](const AttributeBase& a) {
             // Bytes that are not UTF-8 are not refused: the attribute becomes set with an empty
             // text, and so encodes to no bytes.
             EXPECT_TRUE(a.IsSet());
             EXPECT_EQ(L"", static_cast<const WStringAttribute&>(a).GetValue());
         },
         Bytes()},
        {"mechanism list", [] { return new EnumVectorAttribute<MechanismType::Type>(CKA_ALLOWED_MECHANISMS); },
         [] {
             Bytes list = ULong(CKM_SHA256_RSA_PKCS);
             // The bit above the low 32 must be dropped for each entry, as it is for a single
             // number. Such a value needs a 64-bit CK_ULONG.
             Bytes second = ULong(0x100000000ULL | CKM_ECDSA);
             list.insert(list.end(), second.begin(), second.end());
             return list;
         }(),
         [](const AttributeBase& a) {
             const auto& list = static_cast<const EnumVectorAttribute<MechanismType::Type>&>(a).GetValue();
             // ASSERT ends the check here on a wrong size, since the next lines index the list.
             ASSERT_EQ(2u, list.GetSize());
             EXPECT_EQ(MechanismType::Sha256RsaPkcs, list[0]);
             EXPECT_EQ(MechanismType::Ecdsa, list[1]);
         },
         [] {
             Bytes list = ULong(CKM_SHA256_RSA_PKCS);
             // The second entry comes back without its upper half but in full width.
             Bytes second = ULong(CKM_ECDSA);
             list.insert(list.end(), second.begin(), second.end());
             return list;
         }()},
        {"mechanism list of 12 bytes",
         [] { return new EnumVectorAttribute<MechanismType::Type>(CKA_ALLOWED_MECHANISMS); },
         [] {
             Bytes list = ULong(CKM_RSA_PKCS);
             // With 8-byte entries the value has 12 bytes, which hold 12 / 8 = 1 whole entry. The
             // remaining 4 bytes are ignored and do not cause a refusal.
             list.resize(list.size() + 4, 9);  // half of a second entry
             return list;
         }(),
         [](const AttributeBase& a) {
             EXPECT_EQ(1u, static_cast<const EnumVectorAttribute<MechanismType::Type>&>(a).GetValue().GetSize());
         },
         ULong(CKM_RSA_PKCS)},
        {"mechanism list shorter than one",
         [] { return new EnumVectorAttribute<MechanismType::Type>(CKA_ALLOWED_MECHANISMS); }, B({1, 2, 3}),
         [](const AttributeBase& a) {
             // Three bytes hold no whole entry, yet the value was there: the attribute is set with
             // an empty list. A value of length 0 would have left it unset.
             EXPECT_TRUE(a.IsSet());
             EXPECT_TRUE(static_cast<const EnumVectorAttribute<MechanismType::Type>&>(a).GetValue().IsEmpty());
         },
         Bytes()},
    };
    for (const auto& row : rows) {
        // Adds the row's name to a failure message, which would otherwise give just the line
        // inside the loop.
        SCOPED_TRACE(row.name);
        std::unique_ptr<AttributeBase> attribute(row.make());
        // Makes sure that the flag seen after decoding comes from Decode.
        EXPECT_FALSE(attribute->IsSet());
        DecodeBytes(*attribute, row.input);
        EXPECT_TRUE(attribute->IsSet());
        if (row.check)
            row.check(*attribute);
        EXPECT_EQ(row.encoded, Encoded(*attribute, attribute->GetType()));
        // A clone carries type, flag and value.
        std::unique_ptr<AttributeBase> clone(attribute->Clone());
        // typeid of a dereferenced polymorphic pointer gives the dynamic type, so this fails if
        // Clone returns a base or sibling class.
        EXPECT_EQ(typeid(*attribute), typeid(*clone));
        EXPECT_TRUE(clone->IsSet());
        EXPECT_EQ(row.encoded, Encoded(*clone, attribute->GetType()));
    }
}

TEST(TokenAttributes, EmptyOrUnavailableValueLeavesTheAttributeAsItWas) {
    // Five kinds that already hold a value. The values are chosen so that the junk bytes below, if
    // taken, would show.
    std::vector<std::unique_ptr<AttributeBase>> attributes;
    attributes.emplace_back(new BoolAttribute(CKA_SIGN, true));
    attributes.emplace_back(new ULongAttribute(CKA_MODULUS_BITS, 1024));
    attributes.emplace_back(new ByteArrayAttribute(CKA_ID, qelstd::QELArray<unsigned char>(B({7}).data(), 1)));
    attributes.emplace_back(new WStringAttribute(CKA_LABEL, L"key"));
    attributes.emplace_back(new EnumAttribute<KeyType::Type>(CKA_KEY_TYPE, KeyType::RSA));
    for (auto& attribute : attributes) {
        // The encoded form serves as the snapshot, so one comparison works for every kind.
        Bytes before = Encoded(*attribute, attribute->GetType());
        // The value pointer is valid in both rounds, so the length alone has to tell Decode that
        // there is nothing to take. The second length is the largest CK_ULONG; reading that many
        // bytes would run far past the 8 given.
        for (CK_ULONG length : {CK_ULONG(0), CK_UNAVAILABLE_INFORMATION}) {
            unsigned char junk[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
            CK_ATTRIBUTE value{attribute->GetType(), junk, length};
            attribute->Decode(&value);
            EXPECT_TRUE(attribute->IsSet());
            EXPECT_EQ(before, Encoded(*attribute, attribute->GetType()));
        }
    }
    // An unset one stays unset, also for a null value of unavailable length.
    ByteArrayAttribute privateExponent(CKA_PRIVATE_EXPONENT);
    // What a module reports for a sensitive attribute that it will not reveal. It is skipped
    // without an exception.
    CK_ATTRIBUTE sensitive{CKA_PRIVATE_EXPONENT, nullptr, CK_UNAVAILABLE_INFORMATION};
    privateExponent.Decode(&sensitive);
    EXPECT_FALSE(privateExponent.IsSet());
}

TEST(TokenAttributes, RefusedValuesAndForms) {
    // Another type: InvalidArgument 0x12 for "pAttr", the value unchanged.
    BoolAttribute sign(CKA_SIGN, true);
    // A well-formed value for a bool, and the opposite of the stored one: the type alone can cause
    // the refusal, and a value taken by mistake would turn true into false.
    unsigned char zero = 0;
    CK_ATTRIBUTE other{CKA_VERIFY, &zero, 1};
    try {
        sign.Decode(&other);
        // Reached only when nothing was thrown. The try form is used instead of EXPECT_THROW
        // because the exception's content is checked as well.
        ADD_FAILURE() << "decoded another type";
    } catch (const Exceptions::InvalidArgument& e) {
        EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, e.GetReturnValue());
        EXPECT_EQ(L"pAttr", e.GetParameterName());
        EXPECT_EQ(L"", e.GetErrorMessage());
    }
    EXPECT_TRUE(sign.GetValue());

    // Fixed forms shorter than they need, and a length without a value, are
    // refused without reading past the value.
    const struct {
        std::function<AttributeBase*()> make;
        // Below what the form needs: 8 bytes for a date, and for numbers less than the 4 bytes
        // that the table test accepts from a 32-bit module.
        size_t length;
    } shortForms[] = {
        {[] { return new ULongAttribute(CKA_MODULUS_BITS); }, 3},
        {[] { return new EnumAttribute<ObjectClass::Class>(CKA_CLASS); }, 2},
        {[] { return new DateAttribute(CKA_START_DATE); }, 7},
    };
    for (const auto& form : shortForms) {
        std::unique_ptr<AttributeBase> attribute(form.make());
        // A heap block of exactly this length, so that a memory checker reports a read of even one
        // byte too many. A stack array with spare room would hide it.
        auto* exact = static_cast<unsigned char*>(std::malloc(form.length));
        std::memset(exact, '1', form.length);
        CK_ATTRIBUTE value{attribute->GetType(), exact, form.length};
        try {
            attribute->Decode(&value);
            ADD_FAILURE() << "short value taken";
        } catch (const Exceptions::InvalidArgument& e) {
            EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, e.GetReturnValue());
        }
        // Runs whether or not Decode threw, as the handler above has caught the exception.
        std::free(exact);
        // A refused value must not leave the attribute half filled and marked as set.
        EXPECT_FALSE(attribute->IsSet());
    }
    ByteArrayAttribute id(CKA_ID);
    // A real length with a null pointer is an error, unlike the null pointer with the unavailable
    // length, which is skipped.
    CK_ATTRIBUTE noValue{CKA_ID, nullptr, 20};
    EXPECT_THROW(id.Decode(&noValue), Exceptions::InvalidArgument);
    EXPECT_FALSE(id.IsSet());

    // Unset attributes neither encode nor give a value.
    const std::function<AttributeBase*()> unsetOnes[] = {
        [] { return new BoolAttribute(CKA_TOKEN); },
        [] { return new ULongAttribute(CKA_MODULUS_BITS); },
        [] { return new DateAttribute(CKA_END_DATE); },
        [] { return new ByteArrayAttribute(CKA_VALUE); },
        [] { return new WStringAttribute(CKA_LABEL); },
        [] { return new EnumAttribute<CertificateCategory::Category>(CKA_CERTIFICATE_CATEGORY); },
        [] { return new EnumVectorAttribute<MechanismType::Type>(CKA_ALLOWED_MECHANISMS); },
    };
    for (const auto& make : unsetOnes) {
        std::unique_ptr<AttributeBase> attribute(make());
        try {
            // The returned structure is dropped without a free: when Encode throws as expected,
            // there is no block.
            attribute->Encode();
            ADD_FAILURE() << "unset attribute encoded";
        } catch (const Exceptions::InvalidOperation& e) {
            EXPECT_EQ(L"Attempted to get value of unset attribute", e.GetErrorMessage());
        }
        // Cloning must work without a value and must not go through the throwing getter.
        std::unique_ptr<AttributeBase> clone(attribute->Clone());
        EXPECT_FALSE(clone->IsSet());
        EXPECT_EQ(attribute->GetType(), clone->GetType());
    }
    EXPECT_THROW(ByteArrayAttribute(CKA_VALUE).GetValue(), Exceptions::InvalidOperation);

    // Empty values: an empty text and an empty list encode with length 0,
    // an empty byte array has no form.
    EXPECT_TRUE(Encoded(WStringAttribute(CKA_LABEL, L""), CKA_LABEL).empty());
    // Setting an empty vector makes the attribute set; without the SetValue call, Encode would
    // throw as for the unset ones above.
    EnumVectorAttribute<MechanismType::Type> noMechanisms(CKA_ALLOWED_MECHANISMS);
    noMechanisms.SetValue(qelstd::QELVector<MechanismType::Type>());
    EXPECT_TRUE(Encoded(noMechanisms, CKA_ALLOWED_MECHANISMS).empty());
    try {
        ByteArrayAttribute(CKA_ID, qelstd::QELArray<unsigned char>()).Encode();
        ADD_FAILURE() << "empty byte array encoded";
    } catch (const qelstd::StdLibException& e) {
        // This refusal is a qelstd::StdLibException with number 100, not one of the classes in
        // Exceptions, so a handler for those alone does not catch it.
        EXPECT_EQ(100, e.GetErrorNumber());
    }
}

TEST(TokenAttributes, AttributeListsAreNotSupported) {
    AttributeVectorAttribute wrapTemplate(CKA_WRAP_TEMPLATE);
    // An empty value is skipped before the missing support matters, so reading a token whose
    // template is empty does not throw.
    DecodeBytes(wrapTemplate, Bytes());
    EXPECT_FALSE(wrapTemplate.IsSet());
    try {
        // A value with a length reaches the refusal. Its content is all zero and plays no part.
        DecodeBytes(wrapTemplate, Bytes(24, 0));
        ADD_FAILURE() << "attribute list decoded";
    } catch (const Exceptions::NotImplemented& e) {
        EXPECT_EQ(L"AttributeVectorAttribute::Decode", e.GetWhat());
    }
    BoolAttribute member(CKA_SIGN, true);
    // The list holds the address of the local attribute, which stays the caller's.
    wrapTemplate.SetValue(qelstd::QELVector<const AttributeBase*>{&member});
    try {
        wrapTemplate.Encode();
        ADD_FAILURE() << "attribute list encoded";
    } catch (const Exceptions::NotImplemented& e) {
        EXPECT_EQ(L"AttributeVectorAttribute::Encode", e.GetWhat());
    }
    // The clone holds the same pointers, not copies.
    std::unique_ptr<AttributeBase> clone(wrapTemplate.Clone());
    // Equal addresses show a shallow copy: whoever keeps the clone must keep the members alive for
    // as long as they are used.
    EXPECT_EQ(&member, static_cast<AttributeVectorAttribute&>(*clone).GetValue()[0]);
}

TEST(TokenAttributes, VendorAttributesAreOrdinaryAttributes) {
    BoolAttribute eSign(kVendorFlag, true);
    EXPECT_EQ(B({1}), Encoded(eSign, kVendorFlag));
    BoolAttribute read(kVendorFlag);
    DecodeBytes(read, B({1}));
    EXPECT_TRUE(read.GetValue());
    // A vendor type gets the same type check as a standard one: a value labelled CKA_SIGN is
    // refused.
    EXPECT_THROW(DecodeBytes(read, B({0}), CKA_SIGN), Exceptions::InvalidArgument);
}
