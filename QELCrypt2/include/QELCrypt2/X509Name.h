#pragma once
// An X.509 distinguished name: an own copy of the OpenSSL name and, parsed
// from it once, eleven common attributes as wide strings plus every entry as
// (dotted OID, value) in the name's encoded order. Also its DER encoding, a
// one-line X.500 text, the SHA-1 of the DER and an equality test.
//
// The eleven fields and the entry list are always the parse of the held
// name (all empty for an empty name). An attribute that occurs more than
// once leaves its last value in the field. serialNumber counts only with the
// prefix "QEL - ", which is dropped in the field and in the entry list;
// other serial numbers stay whole in the list only.
#include <string>

#include <openssl/types.h>

#include "QELCrypt2/QELCrypt2Export.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

struct x509name_oid_value {
    qelstd::QELBasicString<char> oid;  // dotted
    std::wstring value;
};

class QELCRYPT2_EXPORT X509Name {
    qelssl::Owner<X509_NAME> m_pX509Name;  // null for an empty name

public:
    // An empty name.
    X509Name();
    // A copy of `name`, parsed. CryptException 102 "pName=NULL" for null,
    // 109 "pNameValues=NULL" when an entry cannot be read as UTF-8.
    explicit X509Name(const X509_NAME* name);
    // Copies the name and the parsed fields as they are.
    X509Name(const X509Name& other);
    // Takes the other's state and leaves it empty.
    X509Name(X509Name&& other) noexcept;
    X509Name& operator=(X509Name other) noexcept;
    virtual ~X509Name();

    // Releases the name and empties the fields and the list.
    void Reset();
    // Adds the parse of `name` to the fields and the list (the constructors
    // call it on an empty object); 102 "pName=NULL" for null.
    void ParseX509Name(const X509_NAME* name);

    // DER encoding; empty for an empty name; 108 "i2d_X509_NAME() failed".
    qelstd::QELArray<unsigned char> Export() const;
    // False when either name is empty; otherwise OpenSSL's X509_NAME_cmp.
    bool Equals(const X509Name& other) const;
    // NameToStringX500(name, 0x1010008); empty for an empty name.
    std::wstring GetStringX500() const;
    // SHA-1 of the DER (20 bytes) / as 40 lower-case hexadecimal digits;
    // empty for an empty name; 109 "QEL_X509Name_SHA1() failed".
    qelstd::QELArray<unsigned char> GetSHA1Hash() const;
    std::string GetSHA1HashHex() const;

    // The held name (borrowed; null for an empty name).
    const X509_NAME* GetX509Name() const { return m_pX509Name.get(); }

    // One-line text: X509_NAME_print_ex with `flags` | ASN1_STRFLGS_RFC2253
    // (0: 0x1010317, comma and plus separators, short names, the name's own
    // order, unknown fields dumped), then UnescapeRFC2253. 104 when no memory
    // BIO can be made, 109 "X509_NAME_print_ex() failed".
    static std::wstring NameToStringX500(const X509_NAME* name, int flags);
    // RFC 2253 escapes resolved (\XX to the byte, \c to c; \" and a trailing
    // backslash stay, and so does \00, which would cut the text short), the
    // bytes read as UTF-8. Null gives an empty string.
    static std::wstring UnescapeRFC2253(const char* text);

    std::wstring m_Country;             // 2.5.4.6
    std::wstring m_StateOrProvince;     // 2.5.4.8
    std::wstring m_Locality;            // 2.5.4.7
    std::wstring m_Organization;        // 2.5.4.10
    std::wstring m_OrganizationalUnit;  // 2.5.4.11
    std::wstring m_CommonName;          // 2.5.4.3
    std::wstring m_GivenName;           // 2.5.4.42
    std::wstring m_Surname;             // 2.5.4.4
    std::wstring m_SerialNumber;        // 2.5.4.5, only "QEL - " values, without the prefix
    std::wstring m_Email;               // 1.2.840.113549.1.9.1
    std::wstring m_Pseudonym;           // 2.5.4.65
    qelstd::QELVector<x509name_oid_value> m_OidValues;

    friend QELCRYPT2_EXPORT void swap(X509Name& a, X509Name& b) noexcept;
};

QELCRYPT2_EXPORT void swap(X509Name& a, X509Name& b) noexcept;

}  // namespace QELCrypt2Lib
