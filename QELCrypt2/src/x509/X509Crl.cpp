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

// A critical extension that OpenSSL's CRL processing does not handle, in the
// CRL itself (it handles the authority key identifier, the delta CRL
// indicator and the issuing distribution point) or in one of its entries
// (the certificate issuer).
bool ReadUnhandledCritical(const X509_CRL* crl) {
    for (int i = 0; i < X509_CRL_get_ext_count(crl); ++i) {
        const X509_EXTENSION* ext = X509_CRL_get_ext(crl, i);
        if (!X509_EXTENSION_get_critical(ext))
            continue;
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)));
        if (nid != NID_authority_key_identifier && nid != NID_delta_crl && nid != NID_issuing_distribution_point)
            return true;
    }
    const STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(const_cast<X509_CRL*>(crl));
    for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
        const STACK_OF(X509_EXTENSION)* exts = X509_REVOKED_get0_extensions(sk_X509_REVOKED_value(entries, i));
        for (int j = 0; j < sk_X509_EXTENSION_num(exts); ++j) {
            X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, j);
            if (X509_EXTENSION_get_critical(ext) &&
                OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_certificate_issuer)
                return true;
        }
    }
    return false;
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
    // An absent, repeated or undecodable reason code reads as no reason. Only
    // a value that does not decode leaves errors in OpenSSL's queue (and
    // only then is the queue emptied: that costs as much as the lookup).
    int found = -1;
    const qelssl::Owner<ASN1_ENUMERATED> reason(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &found, nullptr)));
    if (!reason && found >= 0)
        ERR_clear_error();
    m_tRevocationTime = revoked;
    m_nReason = reason ? ASN1_ENUMERATED_get(reason.get()) : -1;
}

// ---- construction and copies ------------------------------------------------------------

const std::shared_ptr<const X509Crl::Parsed>& X509Crl::EmptyUnit() {
    static const std::shared_ptr<const Parsed> empty = std::make_shared<const Parsed>();
    return empty;
}

X509Crl::X509Crl() : m_pParsed(EmptyUnit()) {}

X509Crl::X509Crl(const X509_CRL* crl) : X509Crl() {
    if (!crl)
        Fail(102, L"pCrl=NULL");
    qelssl::Owner<X509_CRL> copy(X509_CRL_dup(crl));
    if (!copy)
        Fail(104);
    m_pParsed = ParseX509Crl(std::move(copy));
}

X509Crl::X509Crl(X509_CRL* crl, PointerTakeoverAction action) : X509Crl() {
    if (!crl)
        Fail(102, L"pCrl=NULL");
    qelssl::Owner<X509_CRL> held;
    switch (action) {
    case cptPointerCopy:
        held.reset(X509_CRL_dup(crl));
        if (!held)
            Fail(104);
        break;
    case cptPointerTakeover:
        held.reset(crl);
        break;
    case cptPointerUpRef:
        if (X509_CRL_up_ref(crl) != 1)
            Fail(101);
        held.reset(crl);
        break;
    default:
        Fail(102, L"X509Crl::X509Crl: unknown action");
    }
    m_pParsed = ParseX509Crl(std::move(held));
}

X509Crl::X509Crl(const unsigned char* der, long length) : X509Crl() {
    Import(der, length);
}

X509Crl::X509Crl(const X509Crl& other, bool deep) : m_pParsed(other.m_pParsed) {
    if (!deep || !other.GetX509Crl())
        return;
    const Parsed& source = *other.m_pParsed;
    auto copy = std::make_shared<Parsed>();
    copy->m_pX509Crl.reset(X509_CRL_dup(source.m_pX509Crl.get()));
    if (!copy->m_pX509Crl)
        Fail(104);
    if (source.m_pCrlNumber) {
        copy->m_pCrlNumber.reset(BN_dup(source.m_pCrlNumber.get()));
        if (!copy->m_pCrlNumber)
            Fail(104);
    }
    copy->m_nVersion = source.m_nVersion;
    copy->m_tThisUpdate = source.m_tThisUpdate;
    copy->m_tNextUpdate = source.m_tNextUpdate;
    copy->m_nSignatureNid = source.m_nSignatureNid;
    copy->m_Issuer = source.m_Issuer;
    copy->m_IssuerBytes = source.m_IssuerBytes;
    copy->m_AuthorityKeyId = source.m_AuthorityKeyId;
    m_pParsed = std::move(copy);
}

X509Crl::X509Crl(X509Crl&& other) noexcept : X509Crl() {
    swap(*this, other);
}

X509Crl& X509Crl::operator=(X509Crl other) noexcept {
    swap(*this, other);
    return *this;
}

X509Crl::~X509Crl() = default;

X509Crl X509Crl::CopyWithUpRef() const {
    return X509Crl(*this, false);
}

void swap(X509Crl& a, X509Crl& b) noexcept {
    a.m_pParsed.swap(b.m_pParsed);
}

void X509Crl::Reset() {
    if (!GetX509Crl())
        return;
    // A unit of its own with the CRL and no fields; sharers keep theirs.
    auto kept = std::make_shared<Parsed>();
    if (X509_CRL_up_ref(GetX509Crl()) != 1)
        Fail(101);
    kept->m_pX509Crl.reset(GetX509Crl());
    m_pParsed = std::move(kept);
}

// ---- import and export ------------------------------------------------------------------

void X509Crl::Import(const unsigned char* der, long length) {
    if (!der)
        Fail(102, L"pCrl=NULL");
    if (length < 1)
        Fail(102, L"nSize<=0");
    // The old CRL goes in any case; the new one is parsed aside and only a
    // completely read CRL is taken, so a failure leaves an empty object.
    m_pParsed = EmptyUnit();
    const unsigned char* p = der;
    qelssl::Owner<X509_CRL> decoded(d2i_X509_CRL(nullptr, &p, length));
    if (!decoded)
        Fail(109);
    m_pParsed = ParseX509Crl(std::move(decoded));
}

qelstd::QELArray<unsigned char> X509Crl::Export() const {
    qelstd::QELArray<unsigned char> der;
    if (GetX509Crl() && !QELCrypt2Privat::ToDer(GetX509Crl(), &i2d_X509_CRL, der))
        Fail(108);
    return der;
}

X509_CRL* X509Crl::GetX509CrlUpRef() const {
    X509_CRL* crl = GetX509Crl();
    if (!crl || X509_CRL_up_ref(crl) != 1)
        return nullptr;
    return crl;
}

bool X509Crl::Equals(const X509Crl& other) const {
    return GetX509Crl() && other.GetX509Crl() && X509_CRL_match(GetX509Crl(), other.GetX509Crl()) == 0;
}

bool operator==(const X509Crl& a, const X509Crl& b) {
    return a.Equals(b);
}

// ---- parsing ---------------------------------------------------------------------------

std::shared_ptr<const X509Crl::Parsed> X509Crl::ParseX509Crl(qelssl::Owner<X509_CRL> owned) {
    X509_CRL* crl = owned.get();
    if (!crl)
        Fail(102, L"pCrl=NULL");
    auto unit = std::make_shared<Parsed>();
    unit->m_pX509Crl = std::move(owned);
    Parsed& parsed = *unit;
    parsed.m_nVersion = static_cast<int>(X509_CRL_get_version(crl));
    if (!CrlTime(X509_CRL_get0_lastUpdate(crl), &parsed.m_tThisUpdate))
        Fail(109);
    // A CRL without nextUpdate promises nothing beyond the moment it is read.
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    if (!next)
        parsed.m_tNextUpdate = static_cast<long>(std::time(nullptr));
    else if (!CrlTime(next, &parsed.m_tNextUpdate))
        Fail(109);
    parsed.m_nSignatureNid = X509_CRL_get_signature_nid(crl);
    if (parsed.m_nSignatureNid == NID_undef)
        Fail(113);
    const X509_NAME* issuer = X509_CRL_get_issuer(crl);
    if (!issuer)
        Fail(109, L"pIssuerName=NULL");
    parsed.m_Issuer = X509Name(issuer);
    if (!C::NameDer(issuer, parsed.m_IssuerBytes))
        Fail(109);
    // An absent or undecodable authority key identifier, or one without
    // keyIdentifier, leaves the field empty.
    const int akid = X509_CRL_get_ext_by_NID(crl, NID_authority_key_identifier, -1);
    C::ReadAuthorityKeyId(akid < 0 ? nullptr : X509_CRL_get_ext(crl, akid), parsed.m_AuthorityKeyId);
    const qelssl::Owner<ASN1_INTEGER> number(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
    ERR_clear_error();
    if (number) {
        parsed.m_pCrlNumber.reset(ASN1_INTEGER_to_BN(number.get(), nullptr));
        if (!parsed.m_pCrlNumber)
            Fail(109, L"Parsing CRL number failed.");
    }
    return unit;
}

// ---- properties --------------------------------------------------------------------------

qelstd::QELBasicString<char> X509Crl::GetSignatureAlgorithmName() const {
    return C::SignatureAlgorithmName(GetSignatureNid());
}

qelstd::QELBasicString<char> X509Crl::GetHashAlgorithmName() const {
    return C::HashAlgorithmName(GetSignatureNid());
}

qelstd::QELArray<unsigned char> X509Crl::GetSHA1Hash() const {
    return QELCrypt2Privat::Sha1Of(Export());
}

qelstd::QELBasicString<char> X509Crl::GetSHA1HashHex() const {
    return C::Hex(GetSHA1Hash());
}

qelstd::QELBasicString<wchar_t> X509Crl::GetIssuerStringX500() const {
    if (!GetX509Crl() || GetIssuerBytes().IsEmpty())
        return qelstd::QELBasicString<wchar_t>();
    return X509Name::NameToStringX500(X509_CRL_get_issuer(GetX509Crl()), 0x1010008);
}

qelstd::QELBasicString<char> X509Crl::GetAuthorityKeyIdStringHex() const {
    return C::Hex(GetAuthorityKeyId());
}

qelstd::QELBasicString<char> X509Crl::GetCRLNumberDec() const {
    std::string text;
    const BIGNUM* number = m_pParsed->m_pCrlNumber.get();
    if (number && !C::SerialDec(number, text))
        Fail(109, L"BN_bn2dec() failed");
    return text;
}

qelstd::QELBasicString<char> X509Crl::GetCRLNumberHex() const {
    std::string text;
    const BIGNUM* number = m_pParsed->m_pCrlNumber.get();
    if (number && !C::SerialHex(number, text))
        Fail(109, L"BN_bn2hex() failed");
    return text;
}

// ---- lookups ----------------------------------------------------------------------------

bool X509Crl::HasUnhandledCriticalExtension() const {
    const Parsed& parsed = *m_pParsed;
    if (!parsed.m_pX509Crl)
        return false;
    std::call_once(parsed.m_criticalRead,
                   [&parsed] { parsed.m_bUnhandledCritical = ReadUnhandledCritical(parsed.m_pX509Crl.get()); });
    return parsed.m_bUnhandledCritical;
}

const X509_REVOKED* X509Crl::FindEntry(const X509Certificate& cert) const {
    if (!cert.GetX509())
        Fail(102, L"cert.GetX509()=NULL");
    if (!GetX509Crl())
        return nullptr;
    // OpenSSL compares the whole serial number (ASN1_INTEGER_cmp over the
    // entries sorted once) and the issuer name; result 2 is an entry with
    // the reason removeFromCRL, which is listed all the same.
    X509_REVOKED* entry = nullptr;
    return X509_CRL_get0_by_cert(GetX509Crl(), &entry, cert.GetX509()) > 0 ? entry : nullptr;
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
