// X509Attribute: the private copy of an attribute, its source, and the
// reading and rewriting of an attribute's single SEQUENCE value.
#include "QELCrypt2/X509Attribute.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

#include "QELCrypt2/CryptException.h"
#include "qelstd/QELException.h"
#include "internal/Der.h"

namespace QELCrypt2Lib {
namespace {

// The OpenSSL error queue belongs to the thread, so it is emptied before throwing; otherwise a
// later check of the queue would meet the errors of this failure.
[[noreturn]] void Fail(int code, const wchar_t* message = L"") {
    ERR_clear_error();
    CryptException::Throw(code, message);
}

// The first value of the attribute when it is a SEQUENCE; null otherwise.
ASN1_TYPE* FirstSequence(X509_ATTRIBUTE* attr) {
    ASN1_TYPE* value = X509_ATTRIBUTE_count(attr) > 0 ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
    // The type has to be tested before value.sequence is read, as the value of an ASN1_TYPE is a
    // union.
    return value && ASN1_TYPE_get(value) == V_ASN1_SEQUENCE ? value : nullptr;
}

}  // namespace

X509Attribute::X509Attribute() : m_pSourceAttribute(nullptr) {}

X509Attribute::~X509Attribute() = default;

void X509Attribute::Reset() {
    FreeAttribute();
}

// Forgets the source and the kept failure together with the attribute, so none of them can
// describe an attribute that is gone.
void X509Attribute::FreeAttribute() {
    m_pAttribute.reset();
    m_pSourceAttribute = nullptr;
    m_pDecodeFailure.reset();
}

// Takes over all three members, including the kept decode failure, so RaiseDecodeFailure behaves
// the same on both objects.
void X509Attribute::ShareAttribute(const X509Attribute& other) {
    m_pAttribute = other.m_pAttribute;
    m_pSourceAttribute = other.m_pSourceAttribute;
    m_pDecodeFailure = other.m_pDecodeFailure;
}

// Keeps an attribute whose content could not be decoded, along with the reason, which
// RaiseDecodeFailure throws later.
void X509Attribute::KeepAsStored(X509_ATTRIBUTE* stored, const qelstd::QELException& failure) {
    if (!stored)
        Fail(102, L"pAttr=NULL");
    // Cloned before Reset, because `failure` may be the very exception this object holds and Reset
    // would release it.
    std::shared_ptr<const qelstd::QELException> kept(failure.Clone());
    Reset();
    // CloneAttribute also records the source, so it has to come after Reset, which clears it.
    m_pAttribute.reset(CloneAttribute(stored));
    m_pDecodeFailure = std::move(kept);
}

// Does nothing when no failure is kept, so it can be called ahead of any access to decoded
// content.
void X509Attribute::RaiseDecodeFailure() const {
    if (m_pDecodeFailure)
        m_pDecodeFailure->ReThrow();
}

// The caller owns the returned copy. The source is remembered as a plain pointer without a
// reference, so it has to outlive its use by SetValue.
X509_ATTRIBUTE* X509Attribute::CloneAttribute(X509_ATTRIBUTE* source) {
    if (!source)
        return nullptr;
    X509_ATTRIBUTE* copy = X509_ATTRIBUTE_dup(source);
    if (!copy)
        Fail(104);
    m_pSourceAttribute = source;
    return copy;
}

qelstd::QELArray<unsigned char> X509Attribute::Encode() const {
    qelstd::QELArray<unsigned char> der;
    if (m_pAttribute && !QELCrypt2Privat::ToDer(m_pAttribute.get(), &i2d_X509_ATTRIBUTE, der))
        Fail(108);
    return der;
}

qelstd::QELBasicString<char> X509Attribute::GetOID() const {
    return GetOID(m_pAttribute.get());
}

qelstd::QELArray<unsigned char> X509Attribute::GetType() const {
    return GetType(m_pAttribute.get());
}

qelstd::QELArray<unsigned char> X509Attribute::GetValue() const {
    return GetValue(m_pAttribute.get());
}

// Writes to the source attribute and not to the private copy, so GetValue() on this object goes on
// returning the value it was loaded with.
void X509Attribute::SetValue(const qelstd::QELArray<unsigned char>& der) {
    SetValue(m_pSourceAttribute, der);
}

qelstd::QELBasicString<char> X509Attribute::GetOID(X509_ATTRIBUTE* attr) {
    const ASN1_OBJECT* type = attr ? X509_ATTRIBUTE_get0_object(attr) : nullptr;
    if (!type)
        return qelstd::QELBasicString<char>();
    const int length = OBJ_obj2txt(nullptr, 0, type, 1);
    if (length < 1) {
        ERR_clear_error();
        return qelstd::QELBasicString<char>();
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    if (OBJ_obj2txt(&text[0], length + 1, type, 1) != length) {
        ERR_clear_error();
        return qelstd::QELBasicString<char>();
    }
    // Cuts off the closing zero that OBJ_obj2txt wrote, which would otherwise count as part of the
    // text.
    text.resize(static_cast<size_t>(length));
    return text;
}

qelstd::QELArray<unsigned char> X509Attribute::GetType(X509_ATTRIBUTE* attr) {
    if (!attr)
        return qelstd::QELArray<unsigned char>();
    qelstd::QELArray<unsigned char> der;
    if (!QELCrypt2Privat::ToDer(X509_ATTRIBUTE_get0_object(attr), &i2d_ASN1_OBJECT, der))
        Fail(109);
    return der;
}

qelstd::QELArray<unsigned char> X509Attribute::GetValue(X509_ATTRIBUTE* attr) {
    if (!attr)
        return qelstd::QELArray<unsigned char>();
    // An attribute is a set of values; none or several are refused here instead of silently using
    // the first.
    if (X509_ATTRIBUTE_count(attr) != 1)
        Fail(109);
    const ASN1_TYPE* value = FirstSequence(attr);
    if (!value)
        Fail(109);
    // A SEQUENCE held in an ASN1_TYPE keeps its whole element: tag, length
    // and content.
    const ASN1_STRING* element = value->value.sequence;
    if (!element || !element->data || element->length < 1)
        Fail(101);
    return qelstd::QELArray<unsigned char>(element->data, static_cast<size_t>(element->length));
}

qelstd::QELArray<unsigned char> X509Attribute::GetValueElement(X509_ATTRIBUTE* attr) {
    if (!attr)
        return qelstd::QELArray<unsigned char>();
    // Unlike GetValue, this accepts a single value of any ASN.1 type, not just a SEQUENCE.
    if (X509_ATTRIBUTE_count(attr) != 1)
        Fail(109);
    // i2d of a SEQUENCE or SET held in an ASN1_TYPE writes its stored
    // element; other types are written from their decoded contents.
    qelstd::QELArray<unsigned char> der;
    if (!QELCrypt2Privat::ToDer(X509_ATTRIBUTE_get0_type(attr, 0), &i2d_ASN1_TYPE, der) || der.IsEmpty())
        Fail(108);
    return der;
}

// `der` replaces the whole stored element, so it must carry tag and length as GetValue returns
// them; the content is not checked here.
void X509Attribute::SetValue(X509_ATTRIBUTE* attr, const qelstd::QELArray<unsigned char>& der) {
    if (!attr)
        Fail(102, L"pAttr=NULL");
    ASN1_TYPE* value = FirstSequence(attr);
    if (!value)
        Fail(109);
    // ASN1_STRING_set takes its length as an int, so larger arrays are refused before the cast
    // could change the number.
    if (!value->value.sequence || der.GetSize() > static_cast<size_t>(INT_MAX) ||
        !ASN1_STRING_set(value->value.sequence, der.GetData(), static_cast<int>(der.GetSize())))
        Fail(108);
}

}  // namespace QELCrypt2Lib
