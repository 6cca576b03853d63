/*
 * Keeps a private copy of an OpenSSL X509_NAME next to wide-string versions of its common
 * attributes and a list of its OID/value pairs. The strings are filled once, when an object is
 * built from a name; export, comparison, hashing and the X.500 text work on the kept X509_NAME
 * instead. An object without a name is valid: it exports, hashes and prints as empty. Moves,
 * assignment and Reset all go through swap.
 */
#include "QELCrypt2/X509Name.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/Utils.h"
#include "QELValidationCommon/NameImpl.h"
#include "internal/CryptFailure.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_common/qel_str.h"
#include "qel_openssl/qel_x509name.h"

namespace QELCrypt2Lib {
namespace {

// OpenSSL's name-print flags that every one-line text uses.
const unsigned long kRfc2253Escaping = ASN1_STRFLGS_RFC2253;  // 0x317
// Without XN_FLAG_DN_REV, which OpenSSL's own RFC 2253 preset has, entries print in encoded order,
// not reversed.
const unsigned long kDefaultPrintFlags = XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS | ASN1_STRFLGS_RFC2253;
const int kStringX500Flags = 0x1010008;  // the default form with ASN1_STRFLGS_ESC_QUOTE

const char kSerialNumberOid[] = "2.5.4.5";
const char kSerialPrefix[] = "QEL - ";

// The field that an attribute fills; serialNumber is handled apart.
std::wstring* FieldOf(X509Name& name, const char* oid) {
    const struct {
        const char* oid;
        std::wstring X509Name::*field;
    } kFields[] = {
        {"2.5.4.6", &X509Name::m_Country},
        {"2.5.4.8", &X509Name::m_StateOrProvince},
        {"2.5.4.7", &X509Name::m_Locality},
        {"2.5.4.10", &X509Name::m_Organization},
        {"2.5.4.11", &X509Name::m_OrganizationalUnit},
        {"2.5.4.3", &X509Name::m_CommonName},
        {"2.5.4.42", &X509Name::m_GivenName},
        {"2.5.4.4", &X509Name::m_Surname},
        {"1.2.840.113549.1.9.1", &X509Name::m_Email},
        {"2.5.4.65", &X509Name::m_Pseudonym},
    };
    for (const auto& f : kFields)
        if (std::strcmp(oid, f.oid) == 0)
            return &(name.*f.field);
    return nullptr;
}

X509_NAME* Duplicate(const X509_NAME* name) {
    // Null passes through, so that copying an X509Name that holds no name works.
    if (!name)
        return nullptr;
    X509_NAME* copy = X509_NAME_dup(name);
    if (!copy)
        CryptException::Throw(104, L"");
    return copy;
}

}  // namespace

X509Name::X509Name() = default;

X509Name::X509Name(const X509_NAME* name) {
    if (!name)
        CryptException::Throw(102, L"pName=NULL");
    m_pX509Name.reset(Duplicate(name));
    ParseX509Name(m_pX509Name.get());
}

X509Name::X509Name(const X509Name& other)
    : m_pX509Name(Duplicate(other.m_pX509Name.get())),
      m_Country(other.m_Country),
      m_StateOrProvince(other.m_StateOrProvince),
      m_Locality(other.m_Locality),
      m_Organization(other.m_Organization),
      m_OrganizationalUnit(other.m_OrganizationalUnit),
      m_CommonName(other.m_CommonName),
      m_GivenName(other.m_GivenName),
      m_Surname(other.m_Surname),
      m_SerialNumber(other.m_SerialNumber),
      m_Email(other.m_Email),
      m_Pseudonym(other.m_Pseudonym),
      m_OidValues(other.m_OidValues) {}

// Starting from a blank object, the swap leaves the source empty but usable.
X509Name::X509Name(X509Name&& other) noexcept : X509Name() {
    swap(*this, other);
}

// The argument is copied or moved before the body runs, so a copy that throws leaves this object
// unchanged, and self-assignment needs no check.
X509Name& X509Name::operator=(X509Name other) noexcept {
    swap(*this, other);
    return *this;
}

X509Name::~X509Name() = default;

// Has to list every data member: one left out would be lost by moves and assignments and would
// survive Reset.
void swap(X509Name& a, X509Name& b) noexcept {
    using std::swap;
    swap(a.m_pX509Name, b.m_pX509Name);
    swap(a.m_Country, b.m_Country);
    swap(a.m_StateOrProvince, b.m_StateOrProvince);
    swap(a.m_Locality, b.m_Locality);
    swap(a.m_Organization, b.m_Organization);
    swap(a.m_OrganizationalUnit, b.m_OrganizationalUnit);
    swap(a.m_CommonName, b.m_CommonName);
    swap(a.m_GivenName, b.m_GivenName);
    swap(a.m_Surname, b.m_Surname);
    swap(a.m_SerialNumber, b.m_SerialNumber);
    swap(a.m_Email, b.m_Email);
    swap(a.m_Pseudonym, b.m_Pseudonym);
    swap(a.m_OidValues, b.m_OidValues);
}

void X509Name::Reset() {
    X509Name empty;
    swap(*this, empty);
}

// When an attribute occurs twice, the later value replaces the field, while the list keeps both in
// order. Nothing is cleared first, so a blank object is expected.
void X509Name::ParseX509Name(const X509_NAME* name) {
    if (!name)
        CryptException::Throw(102, L"pName=NULL");
    qelssl::Owner<QEL_X509NAME_ITEM*> items(QEL_X509Name_GetItems(name, "UTF-8", ' '));
    if (!items)
        CryptException::Throw(109, L"pNameValues=NULL");
    // Nothing is changed before the entries could be read.
    for (QEL_X509NAME_ITEM** it = items.get(); *it; ++it) {
        const char* oid = (*it)->oid ? (*it)->oid : "";
        const char* value = (*it)->value ? (*it)->value : "";
        if (std::strcmp(oid, kSerialNumberOid) == 0) {
            if (std::strncmp(value, kSerialPrefix, sizeof kSerialPrefix - 1) == 0) {
                // Skips the 6 prefix characters: "QEL - 123" becomes "123", for the field and for
                // the list entry below. A serial number without the prefix leaves the field empty.
                value += sizeof kSerialPrefix - 1;
                m_SerialNumber = Utils::MultiByte2WideChar(value, 0, "UTF-8");
            }
        } else if (std::wstring* field = FieldOf(*this, oid)) {
            *field = Utils::MultiByte2WideChar(value, 0, "UTF-8");
        }
        m_OidValues.Add(x509name_oid_value{oid, Utils::MultiByte2WideChar(value, 0, "UTF-8")});
    }
}

qelstd::QELArray<unsigned char> X509Name::Export() const {
    if (!m_pX509Name)
        return qelstd::QELArray<unsigned char>();
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(m_pX509Name.get(), &der);
    // Takes ownership before the length check, so that the buffer i2d_X509_NAME allocated is freed
    // on the throwing path too.
    qelssl::OpensslBytes owned(der);
    if (length < 1)
        CryptException::Throw(108, L"i2d_X509_NAME() failed");
    return qelstd::QELArray<unsigned char>(der, static_cast<size_t>(length));
}

bool X509Name::Equals(const X509Name& other) const {
    if (!m_pX509Name || !other.m_pX509Name)
        return false;
    // Compares canonical encodings, which ignore letter case and extra spaces: "Test CA" equals
    // "test  ca". An error result is nonzero and so counts as unequal.
    return X509_NAME_cmp(m_pX509Name.get(), other.m_pX509Name.get()) == 0;
}

std::wstring X509Name::GetStringX500() const {
    if (!m_pX509Name)
        return std::wstring();
    return NameToStringX500(m_pX509Name.get(), kStringX500Flags);
}

qelstd::QELArray<unsigned char> X509Name::GetSHA1Hash() const {
    if (!m_pX509Name)
        return qelstd::QELArray<unsigned char>();
    return QELValidationPrivat::NameImpl::Sha1(QELCrypt2Privat::CryptFailure(), m_pX509Name.get());
}

std::string X509Name::GetSHA1HashHex() const {
    const qelstd::QELArray<unsigned char> hash = GetSHA1Hash();
    if (hash.IsEmpty())
        return std::string();
    return Utils::Bin2HexStr(hash.GetData(), hash.GetSize(), 1, nullptr);
}

std::wstring X509Name::NameToStringX500(const X509_NAME* name, int flags) {
    // The escaping bits are added to whatever the caller passes, since UnescapeRFC2253 below
    // undoes them: 0x1010008 becomes 0x101031F.
    const unsigned long printFlags =
        flags == 0 ? kDefaultPrintFlags
                   : (static_cast<unsigned long>(static_cast<unsigned int>(flags)) | kRfc2253Escaping);
    qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio)
        CryptException::Throw(104, L"");
    // Only a negative result is a failure; a name without entries prints 0 characters.
    if (X509_NAME_print_ex(bio.get(), name, 0, printFlags) < 0)
        CryptException::Throw(109, L"X509_NAME_print_ex() failed");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The BIO's data has no terminating zero and lives only as long as the BIO, so it is copied by
    // length; c_str() then supplies the terminator.
    const std::string text(data ? data : "", data && size > 0 ? static_cast<size_t>(size) : 0);
    return UnescapeRFC2253(text.c_str());
}

std::wstring X509Name::UnescapeRFC2253(const char* text) {
    if (!text)
        return std::wstring();
    const qelssl::MallocString bytes(
        QEL_Str_ConvertEscToUtf8(nullptr, text, QEL_STR_ESC_RFC2253 | QEL_STR_ESC_KEEP_QUOTE));
    if (!bytes)
        CryptException::Throw(104, L"");
    // Decoding comes after unescaping because one character may be spread over several escapes:
    // "\C3\A9" is the two UTF-8 bytes of a single é.
    return Utils::MultiByte2WideChar(bytes.get(), 0, "UTF-8");
}

}  // namespace QELCrypt2Lib
