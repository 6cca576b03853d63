/*
 * Reads an X.509 CRL from DER, PEM or an OpenSSL object and keeps the OpenSSL CRL beside fields
 * taken from it, such as times, issuer, key identifier and number. PEM is reduced to DER and
 * passed to Import, which decodes it and lets ParseX509Crl fill the fields. The getters and
 * exporters then work from this state, so the CRL and the fields must change together. Each object
 * owns its CRL and number, and copies duplicate both. Errors leave as CrlException with a numeric
 * code.
 */
#include "QELGetOneCrl/X509Crl.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "QELGetOneCrl/CrlException.h"
#include "QELGetOneCrl/Utils.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509name.h"

namespace QELGetOneCrlLib {

namespace {

const char kBegin[] = "-----BEGIN X509 CRL-----";
const char kEnd[] = "-----END X509 CRL-----";

// Must not return: callers go on to use the pointer or length they have just checked.
[[noreturn]] void Fail(int code, const wchar_t* message = nullptr) {
    CrlException::Throw(code, message);
}

// Seconds since 1970 of a CRL time; the conversion answers -1 for a time it
// cannot place (outside the years 1970 to 9999).
time_t ToTime(const ASN1_TIME* time) {
    const long seconds = QEL_OpenSSL_ASN1_TIME2time_t(time);
    if (seconds == -1)
        Fail(111);
    return static_cast<time_t>(seconds);
}

}  // namespace

X509Crl::X509Crl()
    : m_pCrl(nullptr),
      m_nVersion(0),
      m_tThisUpdate(0),
      m_tNextUpdate(0),
      m_nSignatureAlgorithm(0),
      m_pCrlNumber(nullptr) {}

// Delegating to the default constructor matters: once that has finished, the destructor runs even
// if parsing throws below, so the duplicate is not leaked.
X509Crl::X509Crl(const X509_CRL* crl) : X509Crl() {
    if (!crl)
        Fail(102, L"pCrl=NULL");
    m_pCrl = X509_CRL_dup(crl);
    if (!m_pCrl)
        Fail(102, L"pCrl=NULL");
    ParseX509Crl(m_pCrl);
}

X509Crl::X509Crl(const unsigned char* der, long size) : X509Crl() {
    Import(der, size);
}

X509Crl::X509Crl(const X509Crl& other) : X509Crl() {
    CopyFrom(other);
}

// Self-assignment is skipped, as there is nothing to copy.
X509Crl& X509Crl::operator=(const X509Crl& other) {
    if (this != &other)
        CopyFrom(other);
    return *this;
}

X509Crl::~X509Crl() {
    qelssl::Release(m_pCrl);
    qelssl::Release(m_pCrlNumber);
}

// Null members of `other` are valid and stay null here; only a duplicate that was wanted but not
// obtained counts as an allocation failure.
void X509Crl::CopyFrom(const X509Crl& other) {
    // Duplicates first, so that a failure leaves this object as it was.
    qelssl::Owner<X509_CRL> crl(other.m_pCrl ? X509_CRL_dup(other.m_pCrl) : nullptr);
    qelssl::Owner<BIGNUM> number(other.m_pCrlNumber ? BN_dup(other.m_pCrlNumber) : nullptr);
    if ((other.m_pCrl && !crl) || (other.m_pCrlNumber && !number))
        throw std::bad_alloc();
    qelssl::Release(m_pCrl);
    qelssl::Release(m_pCrlNumber);
    // The owners give up their pointers, so the duplicates now belong to this object and are freed
    // by its destructor or Reset.
    m_pCrl = crl.release();
    m_pCrlNumber = number.release();
    m_nVersion = other.m_nVersion;
    m_tThisUpdate = other.m_tThisUpdate;
    m_tNextUpdate = other.m_tNextUpdate;
    m_nSignatureAlgorithm = other.m_nSignatureAlgorithm;
    m_issuer = other.m_issuer;
    m_issuerDER = other.m_issuerDER;
    m_authorityKeyId = other.m_authorityKeyId;
}

void X509Crl::Reset() {
    qelssl::Release(m_pCrl);
    qelssl::Release(m_pCrlNumber);
    m_nVersion = 0;
    m_tThisUpdate = m_tNextUpdate = 0;
    m_nSignatureAlgorithm = 0;
    m_issuer.Reset();
    m_issuerDER.RemoveAll();
    m_authorityKeyId.RemoveAll();
}

// Arguments are checked before Reset, so a null pointer or bad size leaves the present CRL in
// place. Once decoding starts the old content is gone, and a failure leaves the object empty.
void X509Crl::Import(const unsigned char* der, long size) {
    if (!der)
        Fail(102, L"pCrl=NULL");
    if (size <= 0)
        Fail(102, L"nSize<=0");
    Reset();
    // d2i_X509_CRL moves the pointer it is given past the bytes read, so it gets a copy.
    const unsigned char* p = der;
    m_pCrl = d2i_X509_CRL(nullptr, &p, size);
    if (!m_pCrl)
        Fail(111);
    try {
        ParseX509Crl(m_pCrl);
    } catch (...) {
        // A CRL that could not be read is not kept.
        Reset();
        throw;
    }
}

// Fills the fields from `crl` without taking ownership of it. Fields are written one after
// another, so an exception midway leaves a mix of old and new values; Import answers that with a
// Reset.
void X509Crl::ParseX509Crl(X509_CRL* crl) {
    if (!crl)
        Fail(102, L"pCrl=NULL");
    // OpenSSL gives the encoded version, one less than the usual name: a v2 CRL yields 1.
    m_nVersion = static_cast<int>(X509_CRL_get_version(crl));
    m_tThisUpdate = ToTime(X509_CRL_get0_lastUpdate(crl));
    // nextUpdate is optional in a CRL. When absent, the moment of parsing stands in for it, so two
    // reads of the same CRL can differ in this field.
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    m_tNextUpdate = next ? ToTime(next) : time(nullptr);

    m_nSignatureAlgorithm = X509_CRL_get_signature_nid(crl);
    if (m_nSignatureAlgorithm == NID_undef)
        Fail(109);

    // The name still belongs to the CRL and must not be freed here.
    X509_NAME* issuer = X509_CRL_get_issuer(crl);
    if (!issuer)
        Fail(111, L"pIssuerName=NULL");
    m_issuer = X509CrlName(issuer);
    // A first call with no buffer only measures the encoding; the second writes it into the array.
    int length = i2d_X509_NAME(issuer, nullptr);
    if (length <= 0)
        Fail(111);
    m_issuerDER = qelstd::QELArray<unsigned char>(static_cast<size_t>(length), 0);
    // The encoder advances the pointer it is given, hence a separate variable.
    unsigned char* out = m_issuerDER.GetData();
    i2d_X509_NAME(issuer, &out);

    // Cleared first, so that a CRL without a key identifier does not keep the one from an earlier
    // parse.
    m_authorityKeyId.RemoveAll();
    qelssl::Owner<AUTHORITY_KEYID> akid(
        static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr)));
    if (akid && akid->keyid)
        m_authorityKeyId = qelstd::QELArray<unsigned char>(ASN1_STRING_get0_data(akid->keyid),
                                                           static_cast<size_t>(ASN1_STRING_length(akid->keyid)));

    // The old number is freed before the new one is read. The pointer must be null from here on,
    // since a CRL without a number is recognised by it.
    qelssl::Release(m_pCrlNumber);
    int critical = 0;
    qelssl::Owner<ASN1_INTEGER> number(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, &critical, nullptr)));
    if (number) {
        m_pCrlNumber = ASN1_INTEGER_to_BN(number.get(), nullptr);
        if (!m_pCrlNumber)
            Fail(111, L"Parsing CRL number failed.");
    }
}

// Text outside the markers is ignored. The present CRL survives missing markers or a failure in
// Base64 decoding, because Import is reached only after both steps.
void X509Crl::ImportPEM(const std::string& pem) {
    if (pem.empty())
        Fail(102, L"crl is empty");
    size_t begin = pem.find(kBegin);
    size_t end = pem.find(kEnd);
    // sizeof counts the closing NUL, so the marker length is 25 - 1 = 24. With BEGIN at 0, an END
    // before position 24 is rejected; this also keeps the length in substr from wrapping below
    // zero.
    if (begin == std::string::npos || end == std::string::npos || end < begin + sizeof(kBegin) - 1)
        Fail(102, L"Format of CRL-PEM is invalid.");
    const std::string body = pem.substr(begin + sizeof(kBegin) - 1, end - begin - (sizeof(kBegin) - 1));
    qelstd::QELArray<unsigned char> der;
    Utils::Base64Decode(body, der);
    Import(der.GetData(), static_cast<long>(der.GetSize()));
}

qelstd::QELArray<unsigned char> X509Crl::Export() const {
    if (!m_pCrl)
        return {};
    // Measures first, then encodes into an array of just that size; a different length on the
    // second call is an error.
    int length = i2d_X509_CRL(m_pCrl, nullptr);
    if (length <= 0)
        Fail(110);
    qelstd::QELArray<unsigned char> der(static_cast<size_t>(length), 0);
    unsigned char* out = der.GetData();
    if (i2d_X509_CRL(m_pCrl, &out) != length)
        Fail(110);
    return der;
}

// An object without a CRL gives just the two marker lines. There is no newline after the END
// marker.
std::string X509Crl::ExportPEM() const {
    std::string pem = std::string(kBegin) + "\n";
    qelstd::QELArray<unsigned char> der = Export();
    if (!der.IsEmpty()) {
        std::string text;
        Utils::Base64Encode(der, text, Utils::lineBreakLF);
        pem += text + "\n";
    }
    return pem + kEnd;
}

// X509_CRL_match answers 0 for a match. An empty object equals nothing, itself included, so != is
// true for two empty objects.
bool X509Crl::operator==(const X509Crl& other) const {
    return m_pCrl && other.m_pCrl && X509_CRL_match(m_pCrl, other.m_pCrl) == 0;
}

bool X509Crl::Equals(const X509Crl& other) const {
    return *this == other;
}

bool X509Crl::operator!=(const X509Crl& other) const {
    return !(*this == other);
}

std::string X509Crl::GetSignatureAlgorithmName() const {
    // On an empty object the number is 0, for which OpenSSL has the name "undefined", not a null
    // pointer.
    const char* name = OBJ_nid2ln(m_nSignatureAlgorithm);
    return name ? name : std::string();
}

// Derives the hash from the long name of the signature algorithm by looking on either side of
// "with". Names without an RSA or ECDSA key word, or without "with", give an empty string. The
// result is in lower case.
std::string X509Crl::GetHashAlgorithmName() const {
    std::string name = GetSignatureAlgorithmName();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t key = name.find("rsaencryption");
    if (key == std::string::npos)
        key = name.find("ecdsa");
    if (key == std::string::npos)
        return {};
    size_t with = name.find("with");
    if (with == std::string::npos)
        return {};
    // Hash before the key type: "sha256withrsaencryption" has "with" at 6 and the key word at 10,
    // which leaves "sha256". A separator just before "with" is dropped.
    if (with > 0 && with < key) {
        std::string before = name.substr(0, with);
        if (!std::isalnum(static_cast<unsigned char>(before.back())))
            before.pop_back();
        return before;
    }
    // Hash after "with": in "ecdsa-with-sha384" the key word is at 0 and "with" at 6, so the rest
    // from 10 is "-sha384", and dropping the dash gives "sha384".
    if (with + 4 >= name.size())
        return {};
    std::string after = name.substr(with + 4);
    if (!std::isalnum(static_cast<unsigned char>(after.front())))
        after.erase(0, 1);
    return after;
}

std::wstring X509Crl::GetIssuerStringX500() const {
    if (!m_pCrl || m_issuerDER.IsEmpty())
        return {};
    // Printed from the CRL itself, not from m_issuer or the stored DER.
    qelssl::MallocString text(QEL_X509Name_Print(X509_CRL_get_issuer(m_pCrl), "UTF-8", 0));
    if (!text)
        Fail(111);
    return Utils::MultiByte2WideChar(text.get(), "UTF-8");
}

// Empty when the CRL named no key identifier.
std::string X509Crl::GetAuthorityKeyIdStringHex() const {
    if (m_authorityKeyId.IsEmpty())
        return {};
    return Utils::Bin2HexStr(m_authorityKeyId.GetData(), m_authorityKeyId.GetSize(), 1, nullptr);
}

std::string X509Crl::GetCRLNumberDec() const {
    if (!m_pCrlNumber)
        return {};
    qelssl::OpensslString text(BN_bn2dec(m_pCrlNumber));
    if (!text)
        Fail(111, L"BN_bn2dec() failed");
    return text.get();
}

// BN_bn2hex writes whole bytes in upper case, so the number 1 becomes "01". An absent number gives
// an empty string, which keeps it apart from zero.
std::string X509Crl::GetCRLNumberHex() const {
    if (!m_pCrlNumber)
        return {};
    qelssl::OpensslString text(BN_bn2hex(m_pCrlNumber));
    if (!text)
        Fail(111, L"BN_bn2hex() failed");
    return text.get();
}

}  // namespace QELGetOneCrlLib
