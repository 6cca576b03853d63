// X509Crl and X509CrlItem: construction, import and export, the parse of the
// fields read often, and the lookup of a certificate's entry.
#include "QELCrypt2/X509Crl.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <utility>

#include "QELCrypt2/CryptException.h"
#include "QELValidationCommon/CertImpl.h"
#include "internal/Der.h"

namespace QELCrypt2Lib {
namespace {

namespace C = QELValidationPrivat::CertImpl;

// Throws CryptException(code, message) with OpenSSL's error queue emptied:
// the class reports through the exception only.
[[noreturn]] void Fail(int code, const wchar_t* message = L"") {
    ERR_clear_error();
    CryptException::Throw(code, message);
}

// Seconds since 1970 of a CRL time. The conversion covers 1970 to 9999 and
// answers -1 outside; such a time counts as unreadable.
bool CrlTime(const ASN1_TIME* time, long* out) {
    time_t seconds = 0;
    if (!C::TimeOf(time, &seconds) || seconds == static_cast<time_t>(-1))
        return false;
    *out = static_cast<long>(seconds);
    return true;
}

}  // namespace

// ---- X509CrlItem ------------------------------------------------------------------------

X509CrlItem::X509CrlItem() : m_tRevocationTime(0), m_nReason(-1) {}

X509CrlItem::X509CrlItem(const X509_REVOKED* entry) : X509CrlItem() {
    if (!entry)
        Fail(102, L"pRevoked=NULL");
    ParseX509Revoked(entry);
}

void X509CrlItem::ParseX509Revoked(const X509_REVOKED* entry) {
    if (!entry)
        Fail(102, L"pRevoked=NULL");
    long revoked = 0;
    if (!CrlTime(X509_REVOKED_get0_revocationDate(entry), &revoked))
        Fail(109, L"pTime=NULL");
    // An absent, repeated or undecodable reason code reads as no reason.
    const qelssl::Owner<ASN1_ENUMERATED> reason(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
    ERR_clear_error();
    m_tRevocationTime = revoked;
    m_nReason = reason ? ASN1_ENUMERATED_get(reason.get()) : -1;
}

// ---- construction and copies ------------------------------------------------------------

X509Crl::X509Crl() : m_nVersion(0), m_tThisUpdate(0), m_tNextUpdate(0), m_nSignatureNid(0) {}

X509Crl::X509Crl(const X509_CRL* crl) : X509Crl() {
    if (!crl)
        Fail(102, L"pCrl=NULL");
    m_pX509Crl.reset(X509_CRL_dup(crl));
    if (!m_pX509Crl)
        Fail(104);
    ParseX509Crl();
}

X509Crl::X509Crl(X509_CRL* crl, PointerTakeoverAction action) : X509Crl() {
    if (!crl)
        Fail(102, L"pCrl=NULL");
    switch (action) {
    case cptPointerCopy:
        m_pX509Crl.reset(X509_CRL_dup(crl));
        if (!m_pX509Crl)
            Fail(104);
        break;
    case cptPointerTakeover:
        m_pX509Crl.reset(crl);
        break;
    case cptPointerUpRef:
        if (X509_CRL_up_ref(crl) != 1)
            Fail(101);
        m_pX509Crl.reset(crl);
        break;
    default:
        Fail(102, L"X509Crl::X509Crl: unknown action");
    }
    ParseX509Crl();
}

X509Crl::X509Crl(const unsigned char* der, long length) : X509Crl() {
    Import(der, length);
}

X509Crl::X509Crl(const X509Crl& other)
    : m_nVersion(other.m_nVersion),
      m_tThisUpdate(other.m_tThisUpdate),
      m_tNextUpdate(other.m_tNextUpdate),
      m_nSignatureNid(other.m_nSignatureNid),
      m_Issuer(other.m_Issuer),
      m_IssuerBytes(other.m_IssuerBytes),
      m_AuthorityKeyId(other.m_AuthorityKeyId) {
    if (other.m_pX509Crl) {
        m_pX509Crl.reset(X509_CRL_dup(other.m_pX509Crl.get()));
        if (!m_pX509Crl)
            Fail(104);
    }
    if (other.m_pCrlNumber) {
        m_pCrlNumber.reset(BN_dup(other.m_pCrlNumber.get()));
        if (!m_pCrlNumber)
            Fail(104);
    }
}

X509Crl::X509Crl(X509Crl&& other) noexcept : X509Crl() {
    swap(*this, other);
}

X509Crl& X509Crl::operator=(X509Crl other) noexcept {
    swap(*this, other);
    return *this;
}

X509Crl::~X509Crl() = default;

void swap(X509Crl& a, X509Crl& b) noexcept {
    using std::swap;
    swap(a.m_pX509Crl, b.m_pX509Crl);
    swap(a.m_nVersion, b.m_nVersion);
    swap(a.m_tThisUpdate, b.m_tThisUpdate);
    swap(a.m_tNextUpdate, b.m_tNextUpdate);
    swap(a.m_nSignatureNid, b.m_nSignatureNid);
    swap(a.m_Issuer, b.m_Issuer);
    swap(a.m_IssuerBytes, b.m_IssuerBytes);
    swap(a.m_AuthorityKeyId, b.m_AuthorityKeyId);
    swap(a.m_pCrlNumber, b.m_pCrlNumber);
}

void X509Crl::Reset() {
    m_pCrlNumber.reset();
    m_nVersion = 0;
    m_tThisUpdate = 0;
    m_tNextUpdate = 0;
    m_nSignatureNid = 0;
    m_Issuer.Reset();
    m_IssuerBytes.RemoveAll();
    m_AuthorityKeyId.RemoveAll();
}

// ---- import and export ------------------------------------------------------------------

void X509Crl::Import(const unsigned char* der, long length) {
    if (!der)
        Fail(102, L"pCrl=NULL");
    if (length < 1)
        Fail(102, L"nSize<=0");
    // The old CRL goes in any case; the new one is parsed aside and only a
    // completely read CRL is taken, so a failure leaves an empty object.
    X509Crl empty;
    swap(*this, empty);
    const unsigned char* p = der;
    X509Crl parsed;
    parsed.m_pX509Crl.reset(d2i_X509_CRL(nullptr, &p, length));
    if (!parsed.m_pX509Crl)
        Fail(109);
    parsed.ParseX509Crl();
    swap(*this, parsed);
}

qelstd::QELArray<unsigned char> X509Crl::Export() const {
    qelstd::QELArray<unsigned char> der;
    if (m_pX509Crl && !QELCrypt2Privat::ToDer(m_pX509Crl.get(), &i2d_X509_CRL, der))
        Fail(108);
    return der;
}

X509_CRL* X509Crl::GetX509CrlUpRef() const {
    if (!m_pX509Crl || X509_CRL_up_ref(m_pX509Crl.get()) != 1)
        return nullptr;
    return m_pX509Crl.get();
}

bool X509Crl::Equals(const X509Crl& other) const {
    return m_pX509Crl && other.m_pX509Crl && X509_CRL_match(m_pX509Crl.get(), other.m_pX509Crl.get()) == 0;
}

bool operator==(const X509Crl& a, const X509Crl& b) {
    return a.Equals(b);
}

// ---- parsing ---------------------------------------------------------------------------

void X509Crl::ParseX509Crl() {
    X509_CRL* crl = m_pX509Crl.get();
    if (!crl)
        Fail(102, L"pCrl=NULL");
    m_nVersion = static_cast<int>(X509_CRL_get_version(crl));
    if (!CrlTime(X509_CRL_get0_lastUpdate(crl), &m_tThisUpdate))
        Fail(109);
    // A CRL without nextUpdate promises nothing beyond the moment it is read.
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    if (!next)
        m_tNextUpdate = static_cast<long>(std::time(nullptr));
    else if (!CrlTime(next, &m_tNextUpdate))
        Fail(109);
    m_nSignatureNid = X509_CRL_get_signature_nid(crl);
    if (m_nSignatureNid == NID_undef)
        Fail(113);
    const X509_NAME* issuer = X509_CRL_get_issuer(crl);
    if (!issuer)
        Fail(109, L"pIssuerName=NULL");
    m_Issuer = X509Name(issuer);
    if (!C::NameDer(issuer, m_IssuerBytes))
        Fail(109);
    // An absent or undecodable authority key identifier, or one without
    // keyIdentifier, leaves the field empty.
    const int akid = X509_CRL_get_ext_by_NID(crl, NID_authority_key_identifier, -1);
    C::ReadAuthorityKeyId(akid < 0 ? nullptr : X509_CRL_get_ext(crl, akid), m_AuthorityKeyId);
    const qelssl::Owner<ASN1_INTEGER> number(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
    ERR_clear_error();
    if (number) {
        m_pCrlNumber.reset(ASN1_INTEGER_to_BN(number.get(), nullptr));
        if (!m_pCrlNumber)
            Fail(109, L"Parsing CRL number failed.");
    }
}

// ---- properties --------------------------------------------------------------------------

qelstd::QELBasicString<char> X509Crl::GetSignatureAlgorithmName() const {
    return C::SignatureAlgorithmName(m_nSignatureNid);
}

qelstd::QELBasicString<char> X509Crl::GetHashAlgorithmName() const {
    return C::HashAlgorithmName(m_nSignatureNid);
}

qelstd::QELArray<unsigned char> X509Crl::GetSHA1Hash() const {
    return QELCrypt2Privat::Sha1Of(Export());
}

qelstd::QELBasicString<char> X509Crl::GetSHA1HashHex() const {
    return C::Hex(GetSHA1Hash());
}

qelstd::QELBasicString<wchar_t> X509Crl::GetIssuerStringX500() const {
    if (!m_pX509Crl || m_IssuerBytes.IsEmpty())
        return qelstd::QELBasicString<wchar_t>();
    return X509Name::NameToStringX500(X509_CRL_get_issuer(m_pX509Crl.get()), 0x1010008);
}

qelstd::QELBasicString<char> X509Crl::GetAuthorityKeyIdStringHex() const {
    return C::Hex(m_AuthorityKeyId);
}

qelstd::QELBasicString<char> X509Crl::GetCRLNumberDec() const {
    std::string text;
    if (m_pCrlNumber && !C::SerialDec(m_pCrlNumber.get(), text))
        Fail(109, L"BN_bn2dec() failed");
    return text;
}

qelstd::QELBasicString<char> X509Crl::GetCRLNumberHex() const {
    std::string text;
    if (m_pCrlNumber && !C::SerialHex(m_pCrlNumber.get(), text))
        Fail(109, L"BN_bn2hex() failed");
    return text;
}

// ---- lookups ----------------------------------------------------------------------------

const X509_REVOKED* X509Crl::FindEntry(const X509Certificate& cert) const {
    if (!cert.GetX509())
        Fail(102, L"cert.GetX509()=NULL");
    if (!m_pX509Crl)
        return nullptr;
    // OpenSSL compares the whole serial number (ASN1_INTEGER_cmp over the
    // entries sorted once) and the issuer name; result 2 is an entry with
    // the reason removeFromCRL, which is listed all the same.
    X509_REVOKED* entry = nullptr;
    return X509_CRL_get0_by_cert(m_pX509Crl.get(), &entry, cert.GetX509()) > 0 ? entry : nullptr;
}

bool X509Crl::IsPresent(const X509Certificate& cert) const {
    return FindEntry(cert) != nullptr;
}

bool X509Crl::GetCrlItem(const X509Certificate& cert, X509CrlItem& item) const {
    const X509_REVOKED* entry = FindEntry(cert);
    if (!entry)
        return false;
    item.ParseX509Revoked(entry);
    return true;
}

}  // namespace QELCrypt2Lib
