#pragma once
// Token attributes: each attribute of a token object is a typed object with
// its PKCS#11 type, a flag that says whether it holds a value, and the value
// in a native type. An attribute converts itself to a CK_ATTRIBUTE for a
// template (Encode) and takes a value that C_GetAttributeValue returned
// (Decode).
//
// Forms in a CK_ATTRIBUTE (PKCS#11 v2.40, native layout, CK_ULONG 64 bits):
//   bool             one CK_BBOOL byte (any non-zero byte decodes as true)
//   32-bit, enum     one CK_ULONG; decoding takes its low 32 bits
//   date             the eight CK_DATE characters, copied unchanged
//   bytes            the bytes
//   wide text        UTF-8 without a terminator
//   enum list        an array of CK_ULONG, low 32 bits of each
//   attribute list   not supported (NotImplemented)
//
// Decode leaves an attribute as it was when the value is empty (length 0) or
// unavailable (CK_UNAVAILABLE_INFORMATION: sensitive, or unknown to the
// module): such an attribute is absent, never a value of that length.
//
// Byte values are overwritten before their memory is released (they carry
// the private parts of keys that a module lets be read).
#include <cstddef>
#include <cstring>
#include <utility>

#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/MechanismType.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc {

// Enumerations used as attribute values, with the PKCS#11 numbers; any other
// value a module reports passes through unchanged.
namespace ObjectClass {
enum Class : unsigned int {
    Data = 0x0,         // CKO_DATA
    Certificate = 0x1,  // CKO_CERTIFICATE
    PublicKey = 0x2,    // CKO_PUBLIC_KEY
    PrivateKey = 0x3,   // CKO_PRIVATE_KEY
    SecretKey = 0x4,    // CKO_SECRET_KEY
    HwFeature = 0x5,    // CKO_HW_FEATURE
    DomainParameters = 0x6,
    Mechanism = 0x7,
    OtpKey = 0x8,
    VendorDefined = 0x80000000,
};
}  // namespace ObjectClass

namespace CertificateType {
enum Type : unsigned int {
    X509 = 0x0,          // CKC_X_509
    X509AttrCert = 0x1,  // CKC_X_509_ATTR_CERT
    Wtls = 0x2,          // CKC_WTLS
    VendorDefined = 0x80000000,
};
}  // namespace CertificateType

namespace CertificateCategory {
enum Category : unsigned int {
    Unspecified = 0,
    TokenUser = 1,
    Authority = 2,
    OtherEntity = 3,
};
}  // namespace CertificateCategory

namespace KeyType {
enum Type : unsigned int {
    RSA = 0x0,  // CKK_RSA
    DSA = 0x1,  // CKK_DSA
    DH = 0x2,   // CKK_DH
    EC = 0x3,   // CKK_EC (CKK_ECDSA)
    GenericSecret = 0x10,
    DES3 = 0x15,
    AES = 0x1F,
    VendorDefined = 0x80000000,
};
}  // namespace KeyType

// A date in the CK_DATE layout: four year, two month and two day characters
// (ASCII digits by convention). Carried unchanged, never checked.
struct QELCERTMGRC_EXPORT Date {
    unsigned char year[4] = {'0', '0', '0', '0'};
    unsigned char month[2] = {'0', '0'};
    unsigned char day[2] = {'0', '0'};

    bool operator==(const Date& other) const {
        return std::memcmp(year, other.year, 4) == 0 && std::memcmp(month, other.month, 2) == 0 &&
               std::memcmp(day, other.day, 2) == 0;
    }
    bool operator!=(const Date& other) const { return !(*this == other); }
};

class QELCERTMGRC_EXPORT AttributeBase {
public:
    explicit AttributeBase(CK_ATTRIBUTE_TYPE type);
    virtual ~AttributeBase();

    // A CK_ATTRIBUTE with this attribute's type and the value in its form, in
    // a block from the C allocator that the receiver releases with free (the
    // block may be null for a value of length 0). An unset attribute throws
    // Exceptions::InvalidOperation "Attempted to get value of unset attribute".
    virtual CK_ATTRIBUTE Encode() const = 0;
    // Takes the value of a CK_ATTRIBUTE that stays the caller's:
    // another type throws Exceptions::InvalidArgument (CKR_ATTRIBUTE_TYPE_INVALID,
    // "pAttr"); an empty or unavailable value changes nothing; otherwise the
    // value is copied and the attribute is set. Nothing beyond ulValueLen bytes
    // is read: a fixed form shorter than it needs (bool 1, 32-bit and enum 4,
    // date 8 bytes), or a value without a buffer, throws InvalidArgument
    // (CKR_ATTRIBUTE_VALUE_INVALID or CKR_ARGUMENTS_BAD, "pAttr") and leaves
    // the attribute unchanged.
    virtual void Decode(CK_ATTRIBUTE* attribute) = 0;
    // A new attribute of the same class, type, flag and value; the caller owns it.
    virtual AttributeBase* Clone() const = 0;
    // The buffer a reader passes for a fixed form (bool 1, 32-bit, enum and
    // date 8 bytes); 0 for forms whose length the module is asked for first.
    virtual unsigned long GetFixedLength() const;

    CK_ATTRIBUTE_TYPE GetType() const { return m_type; }
    bool IsSet() const { return m_set; }

protected:
    AttributeBase(const AttributeBase& other) = default;
    AttributeBase& operator=(const AttributeBase& other) = default;

    // Decode's first steps: the type check (throws), then whether the value
    // carries anything (false for length 0 or CK_UNAVAILABLE_INFORMATION);
    // a value to take must have a buffer of at least `minimum` bytes.
    bool HasValue(const CK_ATTRIBUTE* attribute, unsigned long minimum = 1) const;
    void MarkSet() { m_set = true; }
    [[noreturn]] static void ThrowUnset();

private:
    CK_ATTRIBUTE_TYPE m_type;
    bool m_set = false;
};

// Releasing a value before it is replaced or destroyed: byte values are
// overwritten and their memory given back; other values need nothing.
template <class T>
inline void ReleaseAttributeValue(T&) {}
QELCERTMGRC_EXPORT void ReleaseAttributeValue(qelstd::QELArray<unsigned char>& value);

template <class T>
class Attribute : public AttributeBase {
public:
    using ValueType = T;

    // The value; an unset attribute throws Exceptions::InvalidOperation
    // "Attempted to get value of unset attribute".
    const T& GetValue() const {
        if (!IsSet())
            ThrowUnset();
        return m_value;
    }
    void SetValue(const T& value) {
        T copy(value);
        ReleaseAttributeValue(m_value);
        m_value = std::move(copy);
        MarkSet();
    }

protected:
    explicit Attribute(CK_ATTRIBUTE_TYPE type) : AttributeBase(type), m_value() {}
    Attribute(const Attribute& other) = default;
    ~Attribute() override { ReleaseAttributeValue(m_value); }

    void Replace(T&& value) {
        ReleaseAttributeValue(m_value);
        m_value = std::move(value);
        MarkSet();
    }

    T m_value;
};

// The forms shared by the templates below (one place for the CK_ULONG
// conversions).
namespace AttributeForms {
QELCERTMGRC_EXPORT CK_ATTRIBUTE EncodeULong(CK_ATTRIBUTE_TYPE type, unsigned int value);
QELCERTMGRC_EXPORT unsigned int DecodeULong(const CK_ATTRIBUTE& attribute);
QELCERTMGRC_EXPORT CK_ATTRIBUTE EncodeULongList(CK_ATTRIBUTE_TYPE type, const unsigned int* values, size_t count);
QELCERTMGRC_EXPORT qelstd::QELVector<unsigned int> DecodeULongList(const CK_ATTRIBUTE& attribute);
}  // namespace AttributeForms

class QELCERTMGRC_EXPORT BoolAttribute : public Attribute<bool> {
public:
    explicit BoolAttribute(CK_ATTRIBUTE_TYPE type);
    BoolAttribute(CK_ATTRIBUTE_TYPE type, bool value);
    CK_ATTRIBUTE Encode() const override;
    void Decode(CK_ATTRIBUTE* attribute) override;
    AttributeBase* Clone() const override;
    unsigned long GetFixedLength() const override;
};

class QELCERTMGRC_EXPORT ULongAttribute : public Attribute<unsigned int> {
public:
    explicit ULongAttribute(CK_ATTRIBUTE_TYPE type);
    ULongAttribute(CK_ATTRIBUTE_TYPE type, unsigned int value);
    CK_ATTRIBUTE Encode() const override;
    void Decode(CK_ATTRIBUTE* attribute) override;
    AttributeBase* Clone() const override;
    unsigned long GetFixedLength() const override;
};

class QELCERTMGRC_EXPORT DateAttribute : public Attribute<Date> {
public:
    explicit DateAttribute(CK_ATTRIBUTE_TYPE type);
    CK_ATTRIBUTE Encode() const override;
    void Decode(CK_ATTRIBUTE* attribute) override;
    AttributeBase* Clone() const override;
    unsigned long GetFixedLength() const override;
};

// An empty byte array has no form: Encode throws qelstd::StdLibException 100.
class QELCERTMGRC_EXPORT ByteArrayAttribute : public Attribute<qelstd::QELArray<unsigned char>> {
public:
    explicit ByteArrayAttribute(CK_ATTRIBUTE_TYPE type);
    ByteArrayAttribute(CK_ATTRIBUTE_TYPE type, const qelstd::QELArray<unsigned char>& value);
    CK_ATTRIBUTE Encode() const override;
    void Decode(CK_ATTRIBUTE* attribute) override;
    AttributeBase* Clone() const override;
};

// Text up to its first zero character. An empty text, or one that does not
// convert, encodes with length 0; bytes that are not UTF-8 decode into an
// empty text, and the attribute is set.
class QELCERTMGRC_EXPORT WStringAttribute : public Attribute<qelstd::QELBasicString<wchar_t>> {
public:
    explicit WStringAttribute(CK_ATTRIBUTE_TYPE type);
    WStringAttribute(CK_ATTRIBUTE_TYPE type, const qelstd::QELBasicString<wchar_t>& value);
    CK_ATTRIBUTE Encode() const override;
    void Decode(CK_ATTRIBUTE* attribute) override;
    AttributeBase* Clone() const override;
};

template <class E>
class EnumAttribute : public Attribute<E> {
public:
    explicit EnumAttribute(CK_ATTRIBUTE_TYPE type) : Attribute<E>(type) {}
    EnumAttribute(CK_ATTRIBUTE_TYPE type, E value) : Attribute<E>(type) { this->SetValue(value); }

    CK_ATTRIBUTE Encode() const override {
        return AttributeForms::EncodeULong(this->GetType(), static_cast<unsigned int>(this->GetValue()));
    }
    void Decode(CK_ATTRIBUTE* attribute) override {
        if (this->HasValue(attribute, 4))
            this->Replace(static_cast<E>(AttributeForms::DecodeULong(*attribute)));
    }
    AttributeBase* Clone() const override { return new EnumAttribute(*this); }
    unsigned long GetFixedLength() const override { return sizeof(CK_ULONG); }
};

// A list shorter than one CK_ULONG decodes into an empty, set list; an empty
// list encodes with length 0.
template <class E>
class EnumVectorAttribute : public Attribute<qelstd::QELVector<E>> {
public:
    explicit EnumVectorAttribute(CK_ATTRIBUTE_TYPE type) : Attribute<qelstd::QELVector<E>>(type) {}

    CK_ATTRIBUTE Encode() const override {
        const qelstd::QELVector<E>& value = this->GetValue();
        qelstd::QELVector<unsigned int> numbers;
        numbers.Reserve(value.GetSize());
        for (E element : value)
            numbers.Add(static_cast<unsigned int>(element));
        return AttributeForms::EncodeULongList(this->GetType(), numbers.GetData(), numbers.GetSize());
    }
    void Decode(CK_ATTRIBUTE* attribute) override {
        if (!this->HasValue(attribute))
            return;
        qelstd::QELVector<E> value;
        for (unsigned int number : AttributeForms::DecodeULongList(*attribute))
            value.Add(static_cast<E>(number));
        this->Replace(std::move(value));
    }
    AttributeBase* Clone() const override { return new EnumVectorAttribute(*this); }
};

// CKA_WRAP_TEMPLATE and CKA_UNWRAP_TEMPLATE: the attributes are held (not
// owned), but neither encoded nor decoded: Encode throws
// Exceptions::NotImplemented "AttributeVectorAttribute::Encode", Decode of a
// non-empty value "AttributeVectorAttribute::Decode".
class QELCERTMGRC_EXPORT AttributeVectorAttribute : public Attribute<qelstd::QELVector<const AttributeBase*>> {
public:
    explicit AttributeVectorAttribute(CK_ATTRIBUTE_TYPE type);
    CK_ATTRIBUTE Encode() const override;
    void Decode(CK_ATTRIBUTE* attribute) override;
    AttributeBase* Clone() const override;
};

extern template class QELCERTMGRC_EXPORT EnumAttribute<ObjectClass::Class>;
extern template class QELCERTMGRC_EXPORT EnumAttribute<CertificateType::Type>;
extern template class QELCERTMGRC_EXPORT EnumAttribute<CertificateCategory::Category>;
extern template class QELCERTMGRC_EXPORT EnumAttribute<KeyType::Type>;
extern template class QELCERTMGRC_EXPORT EnumAttribute<MechanismType::Type>;
extern template class QELCERTMGRC_EXPORT EnumVectorAttribute<MechanismType::Type>;

}  // namespace QELCertMgrc
