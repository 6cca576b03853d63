// The mime-type and content-hints attributes.
#include "QELCrypt2/ContentAttributes.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <cwctype>

#include "QELCrypt2/Utils.h"
#include "cms/AttributeSupport.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {
namespace {

using QELCrypt2Privat::AttributeFail;

// Reads and writes the mime-type attribute and reads the content-hints attribute, keeping their
// texts as wide strings. Both Decode methods work alike: reset, clone the attribute, check the
// OID, then take the first value. Mime-type expects a UTF8String and CreateMimeType builds the
// reverse, while content-hints takes its SEQUENCE apart through HintElements and Dotted.
// DetectMimeType runs last, since it derives the mime type from the description and the content
// type just stored.
const char kMimeTypeOid[] = "0.4.0.1733.2.1";
const char kContentHintsOid[] = "1.2.840.113549.1.9.16.2.4";
// Wide, unlike the OIDs above, because it is compared with the stored content type text and not
// with GetOID.
const wchar_t kIdData[] = L"1.2.840.113549.1.7.1";
const wchar_t kContentTypeHeader[] = L"Content-Type:";

// Null or empty text gives an empty string. The length is passed along, so the conversion does not
// depend on a terminating zero.
std::wstring FromUtf8(const ASN1_STRING* text) {
    if (!text || text->length < 1)
        return std::wstring();
    return Utils::MultiByte2WideChar(reinterpret_cast<const char*>(text->data), static_cast<size_t>(text->length),
                                     "UTF-8");
}

// The OID as dotted text; empty when it cannot be written.
std::string Dotted(const ASN1_OBJECT* oid) {
    // The first call only measures, and its result leaves out the terminating zero. For
    // 1.2.840.113549.1.7.1 it gives 20, so the buffer gets 21 characters and is cut back to 20
    // after the second call. The last argument, 1, asks for digits even where OpenSSL knows a
    // name.
    const int length = OBJ_obj2txt(nullptr, 0, oid, 1);
    if (length < 1)
        return std::string();
    std::string text(static_cast<size_t>(length) + 1, '\0');
    OBJ_obj2txt(&text[0], length + 1, oid, 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

// The elements of the content-hints SEQUENCE (its whole DER).
qelssl::Owner<ASN1_SEQUENCE_ANY> HintElements(const ASN1_STRING* sequence) {
    // An ASN1_TYPE keeps a SEQUENCE with its tag and length, so the decoder can start at the first
    // byte of the data.
    const unsigned char* p = sequence->data;
    qelssl::Owner<ASN1_SEQUENCE_ANY> elements(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, sequence->length));
    // The decoder moves p past what it read; p must end exactly at the end of the data, so
    // trailing bytes are refused.
    if (!elements || p != sequence->data + sequence->length)
        AttributeFail(101);
    return elements;
}

}  // namespace

// ---- MimeTypeAttribute ------------------------------------------------------------

MimeTypeAttribute::MimeTypeAttribute() = default;

MimeTypeAttribute::MimeTypeAttribute(X509_ATTRIBUTE* attribute) {
    Decode(attribute);
}

MimeTypeAttribute::MimeTypeAttribute(const wchar_t* mimeType) {
    if (!mimeType)
        AttributeFail(102, L"MimeTypeAttribute - pwszMimeType is null");
    m_pAttribute.reset(CreateMimeType(mimeType));
}

MimeTypeAttribute::MimeTypeAttribute(const MimeTypeAttribute& other)
    : X509Attribute(), m_strMimeType(other.m_strMimeType) {
    ShareAttribute(other);
}

MimeTypeAttribute& MimeTypeAttribute::operator=(const MimeTypeAttribute& other) {
    if (this == &other)
        return *this;
    // Copied before ShareAttribute and then swapped in, which cannot fail, so text and attribute
    // change together or, if this copy fails, not at all.
    std::wstring text(other.m_strMimeType);
    ShareAttribute(other);
    m_strMimeType.swap(text);
    return *this;
}

MimeTypeAttribute::~MimeTypeAttribute() = default;

void MimeTypeAttribute::Reset() {
    X509Attribute::Reset();
    m_strMimeType.clear();
}

void MimeTypeAttribute::Decode(const qelstd::QELArray<unsigned char>& der) {
    QELCrypt2Privat::DecodeAttributeDer(
        der, L"MimeTypeAttribute - attr is empty", [this](const X509_ATTRIBUTE* a) { Decode(a); }, m_pSourceAttribute);
}

void MimeTypeAttribute::Decode(const X509_ATTRIBUTE* attribute) {
    if (!attribute)
        AttributeFail(102, L"MimeTypeAttribute - pAttr is null");
    Reset();
    m_pAttribute.reset(CloneAttribute(const_cast<X509_ATTRIBUTE*>(attribute)));
    if (GetOID() != kMimeTypeOid)
        AttributeFail(109);
    X509_ATTRIBUTE* attr = const_cast<X509_ATTRIBUTE*>(attribute);
    const ASN1_TYPE* value = X509_ATTRIBUTE_count(attr) > 0 ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
    // A missing value or another string type is tolerated and leaves the mime type empty, whereas
    // ContentHintAttribute::Decode refuses a value of the wrong type.
    if (value && ASN1_TYPE_get(value) == V_ASN1_UTF8STRING)
        m_strMimeType = FromUtf8(value->value.utf8string);
}

// Makes a new attribute that the caller owns. An empty text is refused with 108, as is one whose
// UTF-8 form is too long for the int length OpenSSL takes.
X509_ATTRIBUTE* MimeTypeAttribute::CreateMimeType(const wchar_t* mimeType) {
    if (!mimeType)
        AttributeFail(102, L"MimeTypeAttribute - pwszMimeType == NULL");
    const std::string utf8 = Utils::WideChar2String(mimeType, "UTF-8");
    if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX))
        AttributeFail(108);
    const qelssl::Owner<ASN1_STRING> text(ASN1_UTF8STRING_new());
    if (!text || !ASN1_STRING_set(text.get(), utf8.data(), static_cast<int>(utf8.size())))
        AttributeFail(108);
    const qelssl::Owner<ASN1_OBJECT> type(OBJ_txt2obj(kMimeTypeOid, 1));
    if (!type)
        AttributeFail(101);
    // OpenSSL copies both the OID and the bytes into the new attribute, so the local owners can
    // free theirs on return.
    X509_ATTRIBUTE* attribute =
        X509_ATTRIBUTE_create_by_OBJ(nullptr, type.get(), V_ASN1_UTF8STRING, text->data, text->length);
    if (!attribute)
        AttributeFail(108);
    return attribute;
}

// ---- ContentHintAttribute ---------------------------------------------------------

ContentHintAttribute::ContentHintAttribute() = default;

ContentHintAttribute::ContentHintAttribute(X509_ATTRIBUTE* attribute) {
    Decode(attribute);
}

ContentHintAttribute::ContentHintAttribute(const ContentHintAttribute& other)
    : X509Attribute(),
      m_strContentDescription(other.m_strContentDescription),
      m_strContentType(other.m_strContentType),
      m_strMimeType(other.m_strMimeType) {
    ShareAttribute(other);
}

ContentHintAttribute& ContentHintAttribute::operator=(const ContentHintAttribute& other) {
    if (this == &other)
        return *this;
    // All three texts are copied before the object changes; the swaps after ShareAttribute cannot
    // fail, so the fields stay consistent with one another.
    std::wstring description(other.m_strContentDescription), type(other.m_strContentType), mime(other.m_strMimeType);
    ShareAttribute(other);
    m_strContentDescription.swap(description);
    m_strContentType.swap(type);
    m_strMimeType.swap(mime);
    return *this;
}

ContentHintAttribute::~ContentHintAttribute() = default;

void ContentHintAttribute::Reset() {
    X509Attribute::Reset();
    m_strContentDescription.clear();
    m_strContentType.clear();
    m_strMimeType.clear();
}

void ContentHintAttribute::Decode(const qelstd::QELArray<unsigned char>& der) {
    QELCrypt2Privat::DecodeAttributeDer(
        der, L"ContentHintAttribute - attr is empty", [this](const X509_ATTRIBUTE* a) { Decode(a); },
        m_pSourceAttribute);
}

// Stricter than the mime-type decoder: a missing value or one that is no SEQUENCE gives 109, and a
// SEQUENCE with the wrong content gives 101. The texts are set only after every check has passed,
// so a failure leaves them empty.
void ContentHintAttribute::Decode(const X509_ATTRIBUTE* attribute) {
    if (!attribute)
        AttributeFail(102, L"ContentHintAttribute - pAttr is null");
    Reset();
    m_pAttribute.reset(CloneAttribute(const_cast<X509_ATTRIBUTE*>(attribute)));
    if (GetOID() != kContentHintsOid)
        AttributeFail(109);
    X509_ATTRIBUTE* attr = const_cast<X509_ATTRIBUTE*>(attribute);
    const ASN1_TYPE* value = X509_ATTRIBUTE_count(attr) > 0 ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
    if (!value || ASN1_TYPE_get(value) != V_ASN1_SEQUENCE)
        AttributeFail(109);
    const ASN1_STRING* sequence = value->value.sequence;
    if (!sequence || !sequence->data || sequence->length < 1)
        AttributeFail(101);
    const qelssl::Owner<ASN1_SEQUENCE_ANY> elements = HintElements(sequence);
    const int count = sk_ASN1_TYPE_num(elements.get());
    // RFC 2634, section 2.9: contentDescription is OPTIONAL; a peer that
    // leaves it out still writes a valid attribute.
    if (count != 1 && count != 2)
        AttributeFail(101);
    // The content type is always the last element. With two elements the description is at index 0
    // and the type at index 1; with one, the type is at index 0 and there is no description.
    const ASN1_TYPE* description = count == 2 ? sk_ASN1_TYPE_value(elements.get(), 0) : nullptr;
    const ASN1_TYPE* type = sk_ASN1_TYPE_value(elements.get(), count - 1);
    if (description && ASN1_TYPE_get(description) != V_ASN1_UTF8STRING)
        AttributeFail(101);
    if (ASN1_TYPE_get(type) != V_ASN1_OBJECT)
        AttributeFail(101);
    std::wstring descriptionText = description ? FromUtf8(description->value.utf8string) : std::wstring();
    const std::string dotted = Dotted(type->value.object);
    if (dotted.empty())
        AttributeFail(101);
    m_strContentDescription.swap(descriptionText);
    // Dotted text holds only digits and dots, so widening it character by character is enough.
    m_strContentType.assign(dotted.begin(), dotted.end());
    DetectMimeType();
}

// Looks for a mime type only when the content type is id-data and the description holds the header
// text, spelled exactly so. In the other cases the mime type stays empty, which is not an error.
void ContentHintAttribute::DetectMimeType() {
    m_strMimeType.clear();
    if (m_strContentType != kIdData)
        return;
    const size_t header = m_strContentDescription.find(kContentTypeHeader);
    if (header == std::wstring::npos)
        return;
    // The division counts the terminating zero, hence the minus 1: the header is 13 characters
    // long. In "Content-Type: text/plain; charset=utf-8" i starts at 13, and the loop below skips
    // the space to reach 14.
    size_t i = header + (sizeof(kContentTypeHeader) / sizeof(wchar_t) - 1);
    while (i < m_strContentDescription.size() &&
           (m_strContentDescription[i] == L' ' || m_strContentDescription[i] == L'\t'))
        ++i;
    // Copies up to the first character that is not a letter, a digit or one of + - . /, so the
    // example gives "text/plain" and the semicolon ends it. A header with nothing usable after it
    // leaves the mime type empty.
    for (; i < m_strContentDescription.size(); ++i) {
        const wchar_t c = m_strContentDescription[i];
        if (!std::iswalnum(static_cast<wint_t>(c)) && c != L'+' && c != L'-' && c != L'.' && c != L'/')
            break;
        m_strMimeType.push_back(c);
    }
}

}  // namespace QELCrypt2Lib
