/*
 * Reads the GeneralNames value of a certificate extension into one list for each kind of name it
 * keeps. The constructor and Import both hand the extension to ParseX509SAN_Extension, which
 * decodes it, takes over the decoded names and passes them one by one to ParseX509SAN_Field; a
 * directory name goes on to ParseDirName. Text is made by three helpers, for OIDs, IP addresses
 * and ASN.1 strings, and they differ in how they report failure. Parsing appends to the lists and
 * never empties them, while the critical flag is overwritten.
 */
#include "QELCrypt2/X509SubjectAlternativeName.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>
#include <utility>

#include "QELCrypt2/CryptException.h"
#include "QELLogging/QELLog.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509ext_methods.h"

namespace QELCrypt2Lib {
namespace {

// Other-name type ids are written into a buffer of this size; longer ones
// are skipped.
const int kOtherNameOidBuffer = 80;
// Large enough for the longest text inet_ntop writes for AF_INET6, with its terminating zero.
const int kIpv6TextBuffer = 46;  // INET6_ADDRSTRLEN

// The dotted text of an OID; false when OpenSSL cannot write it.
bool OidText(const ASN1_OBJECT* oid, qelstd::QELBasicString<char>& out, int* length = nullptr) {
    const int n = OBJ_obj2txt(nullptr, 0, oid, 1);
    // Set before the check, so a caller also sees the count of an OID that failed.
    if (length)
        *length = n;
    if (n < 1)
        return false;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    OBJ_obj2txt(&text[0], n + 1, oid, 1);
    text.resize(static_cast<size_t>(n));
    out = text;
    return true;
}

// The value of an IP address entry as text; false for lengths other than 4
// and 16 (an address with a mask, or garbage).
bool IpText(const ASN1_OCTET_STRING* ip, qelstd::QELBasicString<char>& out) {
    const unsigned char* bytes = ASN1_STRING_get0_data(ip);
    const int length = ASN1_STRING_length(ip);
    char text[kIpv6TextBuffer];
    if (length == 4) {
        out = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
              std::to_string(bytes[3]);
        return true;
    }
    // Sixteen bytes give the compressed form, such as "::1" for fifteen zero bytes and a one. A
    // failing inet_ntop falls through to false like a wrong length.
    if (length == 16 && inet_ntop(AF_INET6, bytes, text, sizeof text)) {
        out = text;
        return true;
    }
    return false;
}

}  // namespace

X509SubjectAlternativeName::X509SubjectAlternativeName() : m_bCritical(false) {}

X509SubjectAlternativeName::X509SubjectAlternativeName(X509_EXTENSION* ext) : X509SubjectAlternativeName() {
    ParseX509SAN_Extension(ext);
}

X509SubjectAlternativeName::X509SubjectAlternativeName(const X509SubjectAlternativeName& other) = default;

// Starts as an empty object and swaps, so `other` is left with empty lists and the flag off.
X509SubjectAlternativeName::X509SubjectAlternativeName(X509SubjectAlternativeName&& other) noexcept
    : X509SubjectAlternativeName() {
    swap(*this, other);
}

// The parameter is taken by value: copying, which may throw, is done before the body starts, and
// the old contents go away with the parameter. Assigning an object to itself needs no check.
X509SubjectAlternativeName& X509SubjectAlternativeName::operator=(X509SubjectAlternativeName other) noexcept {
    swap(*this, other);
    return *this;
}

X509SubjectAlternativeName::~X509SubjectAlternativeName() = default;

// The move constructor and the assignment rest on this function, so a data member left out here
// would be lost by both.
void swap(X509SubjectAlternativeName& a, X509SubjectAlternativeName& b) noexcept {
    using std::swap;
    swap(a.m_OtherNames, b.m_OtherNames);
    swap(a.m_DirNames, b.m_DirNames);
    swap(a.m_Emails, b.m_Emails);
    swap(a.m_DnsNames, b.m_DnsNames);
    swap(a.m_Uris, b.m_Uris);
    swap(a.m_IpAddresses, b.m_IpAddresses);
    swap(a.m_RegisteredIds, b.m_RegisteredIds);
    swap(a.m_bCritical, b.m_bCritical);
}

void X509SubjectAlternativeName::Import(X509_EXTENSION* ext) {
    ParseX509SAN_Extension(ext);
}

void X509SubjectAlternativeName::ParseX509SAN_Extension(X509_EXTENSION* ext) {
    if (!ext)
        return;
    // Through the layer's registry, whose subjectAltName method is the
    // system's. Whatever method the extension's OID selects, only a value
    // of GeneralNames is read as one.
    const X509V3_EXT_METHOD* method = nullptr;
    // A value that cannot be decoded ends the parse without an exception and leaves the object as
    // it was. The method comes back too, because a value of another type can only be freed through
    // it.
    void* value = QEL_X509Ext_D2i(ext, &method);
    if (!value)
        return;
    // Compares the ASN.1 item itself, not the OID. A method without an item, or with another one,
    // made a value that must not be cast to GENERAL_NAMES.
    if (!method || !method->it || ASN1_ITEM_ptr(method->it) != ASN1_ITEM_rptr(GENERAL_NAMES)) {
        QEL_X509Ext_FreeValue(method, value);
        return;
    }
    // From here the owner frees the names, also when ParseX509SAN_Field throws halfway through the
    // list.
    qelssl::Owner<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(value));
    m_bCritical = X509_EXTENSION_get_critical(ext) != 0;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i)
        ParseX509SAN_Field(sk_GENERAL_NAME_value(names.get(), i));
}

void X509SubjectAlternativeName::ParseX509SAN_Field(GENERAL_NAME* name) {
    if (!name)
        return;
    switch (name->type) {
    case GEN_OTHERNAME: {
        const OTHERNAME* other = name->d.otherName;
        qelstd::QELBasicString<char> oid;
        int length = 0;
        // A text of 79 characters passes, since it fills the 80 bytes with its zero; 80 is
        // skipped. An OID that cannot be written takes the same path, with the same warning.
        if (!OidText(other->type_id, oid, &length) || length >= kOtherNameOidBuffer) {
            QELLog::Warning() << "Too long OID encountered when parsing SAN OtherName.";
            return;
        }
        unsigned char* der = nullptr;
        // The null `der` makes OpenSSL allocate the buffer. It holds the whole element with tag
        // and length, and `owned` has it before the size check, so the early return frees it too.
        const int size = i2d_ASN1_TYPE(other->value, &der);
        qelssl::OpensslBytes owned(der);
        if (size <= 0) {
            QELLog::Warning() << "Failed while encoding OtherName data";
            return;
        }
        m_OtherNames.Add(X509SanOtherName{oid, qelstd::QELArray<unsigned char>(der, static_cast<size_t>(size))});
        break;
    }
    case GEN_EMAIL:
        m_Emails.Add(GetASN1String(name->d.rfc822Name));
        break;
    case GEN_DNS:
        m_DnsNames.Add(GetASN1String(name->d.dNSName));
        break;
    case GEN_DIRNAME:
        ParseDirName(name->d.directoryName);
        break;
    case GEN_URI:
        m_Uris.Add(GetASN1String(name->d.uniformResourceIdentifier));
        break;
    case GEN_IPADD: {
        qelstd::QELBasicString<char> text;
        if (IpText(name->d.iPAddress, text))
            m_IpAddresses.Add(text);
        break;
    }
    case GEN_RID: {
        qelstd::QELBasicString<char> oid;
        // Unlike an other-name, an unwritable OID here stops the whole parse; names added before
        // it stay in their lists.
        if (!OidText(name->d.registeredID, oid))
            CryptException::Throw(109, L"");
        m_RegisteredIds.Add(oid);
        break;
    }
    default:  // x400Address and ediPartyName are not kept
        break;
    }
}

// One directory name becomes one list in the name's own order. An entry with an unwritable OID is
// left out, and a name without entries still adds an empty list.
void X509SubjectAlternativeName::ParseDirName(X509_NAME* name) {
    qelstd::QELVector<san_oid_value> entries;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        qelstd::QELBasicString<char> oid;
        int length = 0;
        if (!OidText(X509_NAME_ENTRY_get_object(entry), oid, &length)) {
            QELLog::Error() << "X509SubjectAlternativeName::GetDirName - OBJ_obj2txt returns " << length;
            continue;
        }
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        // The string type is kept beside the text because the conversion to UTF-8 loses it.
        entries.Add(san_oid_value{oid, GetASN1String(data), ASN1_STRING_type(data)});
    }
    m_DirNames.Add(entries);
}

// Null and a string that cannot be converted both count as length -1: logged and returned empty. A
// string of length 0 is returned empty without a log line.
qelstd::QELBasicString<char> X509SubjectAlternativeName::GetASN1String(ASN1_STRING* s) {
    unsigned char* utf8 = nullptr;
    const int length = s ? ASN1_STRING_to_UTF8(&utf8, s) : -1;
    qelssl::OpensslBytes owned(utf8);
    if (length < 0) {
        QELLog::Error() << "X509SubjectAlternativeName::GetASN1String - Unknown error occured when assigning "
                           "qelstd::QELString.";
        return qelstd::QELBasicString<char>();
    }
    return qelstd::QELBasicString<char>(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
}

}  // namespace QELCrypt2Lib
