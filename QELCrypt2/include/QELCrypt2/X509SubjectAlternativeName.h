#pragma once
// The parsed subjectAltName extension (RFC 5280 GeneralNames): one list per
// general-name type, each in the extension's order. Directory names are kept
// as lists of (OID, value, string type) entries, other names as (type OID,
// DER of the value) whatever their type; x400Address, ediPartyName and IP
// addresses of other lengths than 4 and 16 bytes are not kept.
#include <openssl/types.h>
#include <openssl/x509v3.h>

#include "QELCrypt2/QELCrypt2Export.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

struct X509SanOtherName {
    qelstd::QELBasicString<char> oid;       // type-id, dotted
    qelstd::QELArray<unsigned char> value;  // DER of the value: the complete element inside [0]
};

struct san_oid_value {
    qelstd::QELBasicString<char> oid;    // dotted
    qelstd::QELBasicString<char> value;  // UTF-8
    int type;                            // ASN.1 string type as OpenSSL numbers it (12 UTF8String ...)
};

class QELCRYPT2_EXPORT X509SubjectAlternativeName {
public:
    X509SubjectAlternativeName();
    // ParseX509SAN_Extension(ext) on an empty object.
    explicit X509SubjectAlternativeName(X509_EXTENSION* ext);
    X509SubjectAlternativeName(const X509SubjectAlternativeName& other);
    X509SubjectAlternativeName(X509SubjectAlternativeName&& other) noexcept;
    X509SubjectAlternativeName& operator=(X509SubjectAlternativeName other) noexcept;
    virtual ~X509SubjectAlternativeName();

    // ParseX509SAN_Extension(ext): adds to the lists already present.
    void Import(X509_EXTENSION* ext);
    // Decodes the extension through the OpenSSL extension layer's method
    // registry and files every general name in order; sets m_bCritical. A
    // null extension, or one that does not decode into GeneralNames, leaves
    // the object unchanged without an error. A registeredID whose OID cannot
    // be written as text is CryptException 109 (the names filed before it
    // stay).
    void ParseX509SAN_Extension(X509_EXTENSION* ext);
    // Files one general name into its list (null: nothing).
    void ParseX509SAN_Field(GENERAL_NAME* name);
    // Appends one directory name (possibly without entries) to m_DirNames.
    void ParseDirName(X509_NAME* name);
    // The string's content as UTF-8; empty (with an error line through the
    // QELLog front end) when it cannot be converted.
    static qelstd::QELBasicString<char> GetASN1String(ASN1_STRING* s);

    qelstd::QELVector<X509SanOtherName> m_OtherNames;
    qelstd::QELVector<qelstd::QELVector<san_oid_value>> m_DirNames;
    qelstd::QELVector<qelstd::QELBasicString<char>> m_Emails;
    qelstd::QELVector<qelstd::QELBasicString<char>> m_DnsNames;
    qelstd::QELVector<qelstd::QELBasicString<char>> m_Uris;
    qelstd::QELVector<qelstd::QELBasicString<char>> m_IpAddresses;    // dotted IPv4, or IPv6 as inet_ntop writes it
    qelstd::QELVector<qelstd::QELBasicString<char>> m_RegisteredIds;  // dotted
    bool m_bCritical;                                                 // false without an extension

    friend QELCRYPT2_EXPORT void swap(X509SubjectAlternativeName& a, X509SubjectAlternativeName& b) noexcept;
};

QELCRYPT2_EXPORT void swap(X509SubjectAlternativeName& a, X509SubjectAlternativeName& b) noexcept;

}  // namespace QELCrypt2Lib
