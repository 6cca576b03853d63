#pragma once
// Signed attributes that describe the signed content: the ETSI mime-type
// attribute (0.4.0.1733.2.1, ETSI EN 319 122-1, section 5.2.4: one
// UTF8String) and the content-hints attribute (1.2.840.113549.1.9.16.2.4,
// RFC 2634, section 2.9), from whose description a MIME type is read when it
// carries a "Content-Type:" header.
//
//   MimeTypeAttribute made(L"application/pdf");       // made.GetX509Attr() into the signed attributes
//   ContentHintAttribute hints(signedAttribute);      // hints.GetMimeType()
//
// The texts are what decoding found. Failures throw CryptException: 101
// malformed content hints or an internal failure, 102 missing input, 108
// encoding, 109 decoding or another attribute type. Nothing here logs.
#include <openssl/types.h>

#include <string>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Attribute.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT MimeTypeAttribute : public X509Attribute {
public:
    MimeTypeAttribute();
    // Decode(attribute).
    explicit MimeTypeAttribute(X509_ATTRIBUTE* attribute);
    // Holds CreateMimeType(mimeType); the text stays empty until a Decode.
    // Null: 102 "MimeTypeAttribute - pwszMimeType is null".
    explicit MimeTypeAttribute(const wchar_t* mimeType);
    MimeTypeAttribute(const MimeTypeAttribute& other);
    MimeTypeAttribute& operator=(const MimeTypeAttribute& other);
    ~MimeTypeAttribute() override;

    void Reset() override;
    // Empty: 102 "MimeTypeAttribute - attr is empty"; no Attribute: 109.
    void Decode(const qelstd::QELArray<unsigned char>& der) override;
    bool IsSigned() const override { return true; }
    // The first value read as UTF8String; a value of another type or an
    // empty one leaves the text empty. Null: 102 "MimeTypeAttribute - pAttr
    // is null"; another type: 109.
    virtual void Decode(const X509_ATTRIBUTE* attribute);

    // The kept failure of an attribute kept as stored (X509Attribute).
    const std::wstring& GetMimeType() const { return Decoded(m_strMimeType); }

    // A new attribute (owned by the caller) with one UTF8String value. Null:
    // 102 "MimeTypeAttribute - pwszMimeType == NULL"; empty text or text that
    // cannot be written as UTF-8: 108.
    static X509_ATTRIBUTE* CreateMimeType(const wchar_t* mimeType);

private:
    std::wstring m_strMimeType;
};

class QELCRYPT2_EXPORT ContentHintAttribute : public X509Attribute {
public:
    ContentHintAttribute();
    // Decode(attribute).
    explicit ContentHintAttribute(X509_ATTRIBUTE* attribute);
    ContentHintAttribute(const ContentHintAttribute& other);
    ContentHintAttribute& operator=(const ContentHintAttribute& other);
    ~ContentHintAttribute() override;

    void Reset() override;
    // Empty: 102 "ContentHintAttribute - attr is empty"; no Attribute: 109.
    void Decode(const qelstd::QELArray<unsigned char>& der) override;
    bool IsSigned() const override { return true; }
    // ContentHints ::= SEQUENCE { contentDescription UTF8String OPTIONAL,
    // contentType OBJECT IDENTIFIER }: the description (empty when absent,
    // as RFC 2634 allows), the type as dotted text, then DetectMimeType.
    // Null: 102 "ContentHintAttribute - pAttr is null"; another type, no
    // value or a value that is no SEQUENCE: 109; a SEQUENCE of another shape:
    // 101.
    virtual void Decode(const X509_ATTRIBUTE* attribute);

    // For id-data content whose description holds "Content-Type:" (case
    // matters): the text after it, blanks and tabs skipped, up to the first
    // character that is no letter, digit, "+", "-", "." or "/". Empty
    // otherwise.
    void DetectMimeType();

    // The kept failure of an attribute kept as stored (X509Attribute).
    const std::wstring& GetContentDescription() const { return Decoded(m_strContentDescription); }
    const std::wstring& GetContentType() const { return Decoded(m_strContentType); }
    const std::wstring& GetMimeType() const { return Decoded(m_strMimeType); }

private:
    std::wstring m_strContentDescription;
    std::wstring m_strContentType;
    std::wstring m_strMimeType;
};

}  // namespace QELCrypt2Lib
