/*
 * Converts between typed C++ values and the CK_ATTRIBUTE records of PKCS#11. Encode copies the
 * held value into a malloc block that belongs to whoever receives the record, so the record stays
 * valid after the attribute object is gone. Decode first asks HasValue, which checks the record's
 * type and length, and then stores the converted value through Replace. A record that carries no
 * value leaves the held one as it was. The CK_ULONG conversions are separate functions, apart from
 * the class that holds a single number.
 */
#include "QELCertMgrc/Attributes.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Utils.h"

namespace QELCertMgrc {

namespace {

// A value block for a CK_ATTRIBUTE that the receiver frees. malloc(0) may
// give null, which is a valid block of length 0.
void* AllocateValue(size_t length) {
    void* block = std::malloc(length);
    // Null is a failure only when bytes were asked for, so a zero length never throws here.
    if (!block && length)
        throw std::bad_alloc();
    return block;
}

// Copies the bytes, so callers may pass the address of a local variable or of a buffer that dies
// when Encode returns.
CK_ATTRIBUTE MakeAttribute(CK_ATTRIBUTE_TYPE type, const void* bytes, size_t length) {
    void* block = AllocateValue(length);
    // memcpy must not be given a null pointer even for zero bytes, and the block may be null when
    // the length is 0.
    if (length)
        std::memcpy(block, bytes, length);
    return CK_ATTRIBUTE{type, block, length};
}

const unsigned char* ValueBytes(const CK_ATTRIBUTE& attribute) {
    return static_cast<const unsigned char*>(attribute.pValue);
}

}  // namespace

void ReleaseAttributeValue(qelstd::QELArray<unsigned char>& value) {
    // OPENSSL_cleanse is used because a plain memset just before the storage is freed may be
    // optimised away.
    if (!value.IsEmpty())
        OPENSSL_cleanse(value.GetData(), value.GetSize());
    // The storage goes at once: nothing of the old value stays in spare capacity.
    qelstd::QELArray<unsigned char>().GetVector().swap(value.GetVector());
}

// ---- AttributeBase ----

AttributeBase::AttributeBase(CK_ATTRIBUTE_TYPE type) : m_type(type) {}

AttributeBase::~AttributeBase() = default;

// The base answer is 0; the bool, number and date attributes override it with the size of their
// encoded form.
unsigned long AttributeBase::GetFixedLength() const {
    return 0;
}

// Tells whether the record holds something to decode. False means empty or unavailable, which is
// no error; a record that contradicts itself or belongs to another type throws. After true, pValue
// is not null and at least minimum bytes long, and the Decode methods rely on that.
bool AttributeBase::HasValue(const CK_ATTRIBUTE* attribute, unsigned long minimum) const {
    if (!attribute || attribute->type != m_type)
        throw Exceptions::InvalidArgument(CKR_ATTRIBUTE_TYPE_INVALID, L"pAttr", L"");
    // This must come before the other length checks: CK_UNAVAILABLE_INFORMATION is the largest
    // CK_ULONG, so it would pass the minimum test and be taken for a huge length.
    if (attribute->ulValueLen == 0 || attribute->ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    if (!attribute->pValue)
        throw Exceptions::InvalidArgument(CKR_ARGUMENTS_BAD, L"pAttr", L"a value length without a value");
    if (attribute->ulValueLen < minimum)
        throw Exceptions::InvalidArgument(CKR_ATTRIBUTE_VALUE_INVALID, L"pAttr", L"value shorter than its form");
    return true;
}

void AttributeBase::ThrowUnset() {
    throw Exceptions::InvalidOperation(L"Attempted to get value of unset attribute");
}

// ---- the CK_ULONG forms ----

namespace AttributeForms {

CK_ATTRIBUTE EncodeULong(CK_ATTRIBUTE_TYPE type, unsigned int value) {
    // The value is widened first because the record needs a whole CK_ULONG: where that type has 8
    // bytes, copying from the 4-byte value would read past it.
    CK_ULONG wide = value;
    return MakeAttribute(type, &wide, sizeof wide);
}

// The caller must have made sure of at least four bytes, as ULongAttribute::Decode does through
// HasValue.
unsigned int DecodeULong(const CK_ATTRIBUTE& attribute) {
    // The first four bytes: on the little-endian targets the low half of the
    // CK_ULONG, and all of it from a module that writes 32-bit values.
    unsigned int value = 0;
    // memcpy works at any alignment; pValue need not be aligned for an integer.
    std::memcpy(&value, attribute.pValue, sizeof value);
    return value;
}

// Each value takes a full CK_ULONG slot: with 8-byte slots, three values give a 24-byte block. A
// count of 0 gives length 0 and possibly a null block, which the loop never touches.
CK_ATTRIBUTE EncodeULongList(CK_ATTRIBUTE_TYPE type, const unsigned int* values, size_t count) {
    const size_t length = count * sizeof(CK_ULONG);
    auto* block = static_cast<unsigned char*>(AllocateValue(length));
    for (size_t i = 0; i < count; ++i) {
        CK_ULONG wide = values[i];
        std::memcpy(block + i * sizeof wide, &wide, sizeof wide);
    }
    return CK_ATTRIBUTE{type, block, length};
}

qelstd::QELVector<unsigned int> DecodeULongList(const CK_ATTRIBUTE& attribute) {
    // The division drops an incomplete last element: 20 bytes with 8-byte slots give a count of 2,
    // and the last 4 bytes are not read.
    const size_t count = attribute.ulValueLen / sizeof(CK_ULONG);
    qelstd::QELVector<unsigned int> values(count);
    for (size_t i = 0; i < count; ++i) {
        unsigned int value = 0;
        std::memcpy(&value, ValueBytes(attribute) + i * sizeof(CK_ULONG), sizeof value);
        values.Add(value);
    }
    return values;
}

}  // namespace AttributeForms

// ---- bool ----

BoolAttribute::BoolAttribute(CK_ATTRIBUTE_TYPE type) : Attribute<bool>(type) {}

BoolAttribute::BoolAttribute(CK_ATTRIBUTE_TYPE type, bool value) : Attribute<bool>(type) {
    SetValue(value);
}

CK_ATTRIBUTE BoolAttribute::Encode() const {
    CK_BBOOL byte = GetValue() ? CK_TRUE : CK_FALSE;
    return MakeAttribute(GetType(), &byte, sizeof byte);
}

void BoolAttribute::Decode(CK_ATTRIBUTE* attribute) {
    // Any non-zero byte reads as true, so 0xFF is accepted although Encode writes only CK_TRUE or
    // CK_FALSE.
    if (HasValue(attribute, sizeof(CK_BBOOL)))
        Replace(ValueBytes(*attribute)[0] != 0);
}

// Like the other Clone methods, returns a new heap object that the caller must delete.
AttributeBase* BoolAttribute::Clone() const {
    return new BoolAttribute(*this);
}

unsigned long BoolAttribute::GetFixedLength() const {
    return sizeof(CK_BBOOL);
}

// ---- 32-bit unsigned ----

ULongAttribute::ULongAttribute(CK_ATTRIBUTE_TYPE type) : Attribute<unsigned int>(type) {}

ULongAttribute::ULongAttribute(CK_ATTRIBUTE_TYPE type, unsigned int value) : Attribute<unsigned int>(type) {
    SetValue(value);
}

CK_ATTRIBUTE ULongAttribute::Encode() const {
    return AttributeForms::EncodeULong(GetType(), GetValue());
}

void ULongAttribute::Decode(CK_ATTRIBUTE* attribute) {
    // The minimum is four bytes, not sizeof(CK_ULONG), so that a 32-bit value from a module is
    // accepted where CK_ULONG has 8 bytes.
    if (HasValue(attribute, sizeof(unsigned int)))
        Replace(AttributeForms::DecodeULong(*attribute));
}

AttributeBase* ULongAttribute::Clone() const {
    return new ULongAttribute(*this);
}

unsigned long ULongAttribute::GetFixedLength() const {
    return sizeof(CK_ULONG);
}

// ---- date ----

DateAttribute::DateAttribute(CK_ATTRIBUTE_TYPE type) : Attribute<Date>(type) {}

CK_ATTRIBUTE DateAttribute::Encode() const {
    // The raw copies here and in Decode treat Date as the 8 bytes of CK_DATE; a member added to
    // Date would change the encoded form, and this stops the build.
    static_assert(sizeof(Date) == sizeof(CK_DATE), "Date has the CK_DATE layout");
    return MakeAttribute(GetType(), &GetValue(), sizeof(Date));
}

void DateAttribute::Decode(CK_ATTRIBUTE* attribute) {
    if (!HasValue(attribute, sizeof(Date)))
        return;
    Date date;
    std::memcpy(&date, attribute->pValue, sizeof date);
    Replace(std::move(date));
}

AttributeBase* DateAttribute::Clone() const {
    return new DateAttribute(*this);
}

unsigned long DateAttribute::GetFixedLength() const {
    return sizeof(Date);
}

// ---- bytes ----

ByteArrayAttribute::ByteArrayAttribute(CK_ATTRIBUTE_TYPE type) : Attribute<qelstd::QELArray<unsigned char>>(type) {}

ByteArrayAttribute::ByteArrayAttribute(CK_ATTRIBUTE_TYPE type, const qelstd::QELArray<unsigned char>& value)
    : Attribute<qelstd::QELArray<unsigned char>>(type) {
    SetValue(value);
}

CK_ATTRIBUTE ByteArrayAttribute::Encode() const {
    const qelstd::QELArray<unsigned char>& value = GetValue();
    // An empty array has no first element to copy from.
    if (value.IsEmpty())
        qelstd::StdLibException::ThrowOutOfBounds();
    return MakeAttribute(GetType(), value.GetData(), value.GetSize());
}

void ByteArrayAttribute::Decode(CK_ATTRIBUTE* attribute) {
    // HasValue is false for length 0, so an empty record never stores an empty array, which Encode
    // would refuse.
    if (HasValue(attribute))
        Replace(qelstd::QELArray<unsigned char>(ValueBytes(*attribute), attribute->ulValueLen));
}

AttributeBase* ByteArrayAttribute::Clone() const {
    return new ByteArrayAttribute(*this);
}

// ---- wide text ----

WStringAttribute::WStringAttribute(CK_ATTRIBUTE_TYPE type) : Attribute<qelstd::QELBasicString<wchar_t>>(type) {}

WStringAttribute::WStringAttribute(CK_ATTRIBUTE_TYPE type, const qelstd::QELBasicString<wchar_t>& value)
    : Attribute<qelstd::QELBasicString<wchar_t>>(type) {
    SetValue(value);
}

CK_ATTRIBUTE WStringAttribute::Encode() const {
    const std::string utf8 = Utils::WideChar2MultiByte(GetValue().c_str(), "UTF-8");
    // The length counts UTF-8 bytes, not characters, and no terminator is included: a lone U+00E9
    // gives 2.
    return MakeAttribute(GetType(), utf8.data(), utf8.size());
}

void WStringAttribute::Decode(CK_ATTRIBUTE* attribute) {
    if (!HasValue(attribute))
        return;
    // The length is passed explicitly because the value in the record need not end with a null
    // character.
    std::string utf8(static_cast<const char*>(attribute->pValue), attribute->ulValueLen);
    std::wstring text = Utils::MultiByte2WideChar(utf8, "UTF-8");
    Replace(qelstd::QELBasicString<wchar_t>(text.c_str()));
}

AttributeBase* WStringAttribute::Clone() const {
    return new WStringAttribute(*this);
}

// ---- attribute lists ----

AttributeVectorAttribute::AttributeVectorAttribute(CK_ATTRIBUTE_TYPE type)
    : Attribute<qelstd::QELVector<const AttributeBase*>>(type) {}

CK_ATTRIBUTE AttributeVectorAttribute::Encode() const {
    throw Exceptions::NotImplemented(L"AttributeVectorAttribute::Encode", L"");
}

void AttributeVectorAttribute::Decode(CK_ATTRIBUTE* attribute) {
    // An empty or unavailable record passes quietly, and one of another type still fails in
    // HasValue; only a real list reaches this exception.
    if (HasValue(attribute))
        throw Exceptions::NotImplemented(L"AttributeVectorAttribute::Decode", L"");
}

AttributeBase* AttributeVectorAttribute::Clone() const {
    return new AttributeVectorAttribute(*this);
}

// Explicit instantiation compiles the templates' members for these enums here, so a member that
// does not fit one of them fails when this source is built.
template class EnumAttribute<ObjectClass::Class>;
template class EnumAttribute<CertificateType::Type>;
template class EnumAttribute<CertificateCategory::Category>;
template class EnumAttribute<KeyType::Type>;
template class EnumAttribute<MechanismType::Type>;
template class EnumVectorAttribute<MechanismType::Type>;

}  // namespace QELCertMgrc
