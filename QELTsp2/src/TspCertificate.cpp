/*
 * Holds one X.509 certificate as an OpenSSL object, together with the fields read from it and an
 * optional private key. Imports, exports and most of the copying are done by the shared
 * ReducedCertificateSteps template, which works on this object, while CertImpl helpers read single
 * values and extensions. Failures go through a Failure value that carries the error codes, the
 * throwing function and usually the object's logger, so callers see TspException. ParseX509 fills
 * the fields, and Reset and CopyFrom have to cover whatever it sets.
 */
#include "QELTsp2/TspCertificate.h"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "QELTsp2/TspException.h"
#include "QELTsp2/TspLogger.h"
#include "QELValidationCommon/CertImpl.h"
#include "QELValidationCommon/Failure.h"
#include "QELValidationCommon/ReducedCertificateImpl.h"
#include "QELValidationCommon/UtilsImpl.h"

namespace QELTsp2Lib {

namespace C = QELValidationPrivat::CertImpl;
using QELValidationPrivat::Failure;
using QELValidationPrivat::kTspCodes;
using Steps = QELValidationPrivat::ReducedCertificateSteps<TspCertificate>;

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) {
    TspException::Throw(code, message);
}

// Has the untyped signature that Failure expects, so the pointer passed must really be a
// TspLogger. A null logger makes it do nothing.
void LogError(const void* logger, const char* text) {
    const auto* log = static_cast<const TspLogger*>(logger);
    if (log && log->IsError())
        log->Error(QELValidationPrivat::UtilsImpl::MultiByte2WideChar(text, 0, "UTF-8").c_str());
}

// Failures of this object: logged through its logger, then thrown.
Failure FailureOf(const TspLogger* logger) {
    // The logger is only pointed to. The Failure must not be used after the certificate that owns
    // the logger is gone.
    return Failure{&kTspCodes, Raise, logger, LogError};
}

}  // namespace

// The other constructors delegate here first. The logger therefore exists before an import can
// fail, and because the object then counts as constructed, the destructor still runs and frees
// everything if the import throws.
TspCertificate::TspCertificate()
    : m_pLogger(new TspLogger(L"TspCertificate")),
      m_pX509(nullptr),
      m_pPrivateKey(nullptr),
      m_nVersion(0),
      m_tNotBefore(0),
      m_tNotAfter(0),
      m_pSerialNumber(nullptr),
      m_nSignatureAlgorithm(0),
      m_nKeyUsage(0) {}

TspCertificate::TspCertificate(const X509* cert) : TspCertificate() {
    // This Failure has no logger, unlike the one ImportX509 uses.
    Steps::Construct(*this, cert, Failure{&kTspCodes, Raise});
}

TspCertificate::TspCertificate(const char* pem) : TspCertificate() {
    ImportPEM(pem);
}

TspCertificate::TspCertificate(const unsigned char* der, long size) : TspCertificate() {
    Import(der, size);
}

TspCertificate::TspCertificate(const TspCertificate& other) : TspCertificate() {
    Copy(other);
}

TspCertificate& TspCertificate::operator=(const TspCertificate& other) {
    // Without this test, assigning an object to itself would empty the source before it is copied.
    // If the copy throws, the old content is already gone.
    if (this != &other) {
        Reset();
        Copy(other);
    }
    return *this;
}

TspCertificate::~TspCertificate() {
    delete m_pLogger;
    // Set to null before Reset, so that nothing called from there can reach the deleted logger.
    m_pLogger = nullptr;
    Reset();
}

void TspCertificate::Copy(const TspCertificate& other) {
    CopyFrom(other, false);
}

// The shared step copies the fields common to such certificates; those named here are this class's
// own. A new field needs a line here and one in Reset, or copies lose it and old values survive a
// new import.
void TspCertificate::CopyFrom(const TspCertificate& other, bool shareCertificate) {
    Steps::CopyFields(*this, other, shareCertificate);
    m_subject = other.m_subject;
    m_issuer = other.m_issuer;
    m_nKeyUsage = other.m_nKeyUsage;
    m_certificatePolicies = other.m_certificatePolicies;
    m_ocspUrl = other.m_ocspUrl;
}

// Like assignment, but asks the shared step to share the X509 object instead of duplicating it.
// The self test is needed for the same reason.
void TspCertificate::CopySharing(const TspCertificate& other) {
    if (this == &other)
        return;
    Reset();
    CopyFrom(other, true);
}

void TspCertificate::Reset() {
    Steps::ResetFields(*this);
    m_subject.Reset();
    m_issuer.Reset();
    m_nKeyUsage = 0;
    m_certificatePolicies.RemoveAll();
    m_ocspUrl.clear();
}

// Reads the basic fields first, then both names, then the extensions. A failure throws midway and
// leaves the fields read so far in place.
void TspCertificate::ParseX509(X509* cert) {
    const Failure fail = FailureOf(m_pLogger);
    Steps::ParseBasicFields(*this, cert, fail);

    // OpenSSL returns a pointer into the certificate, so it must not be freed here. TspName makes
    // its own duplicate, which stays valid without the certificate.
    X509_NAME* subject = X509_get_subject_name(cert);
    if (!subject)
        fail.Raise(kTspCodes.asn1Decode, nullptr, "ParseX509: Parsing subject DN failed.");
    m_subject = TspName(subject);
    // The encoded name is kept beside the parsed one, since the parsed fields hold only the last
    // entry of each type and cannot reproduce the full name.
    if (!C::NameDer(subject, m_subjectDER))
        fail.Raise(kTspCodes.asn1Decode, nullptr, "ParseX509: Parsing subject raw data failed.");
    X509_NAME* issuer = X509_get_issuer_name(cert);
    if (!issuer)
        fail.Raise(kTspCodes.asn1Decode, nullptr, "ParseX509: Parsing issuer DN failed.");
    m_issuer = TspName(issuer);
    if (!C::NameDer(issuer, m_issuerDER))
        fail.Raise(kTspCodes.asn1Decode, nullptr, "ParseX509: Parsing issuer raw data failed.");

    // Extensions in certificate order; one that occurs twice is read twice.
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        // Extensions of another type, including those OpenSSL has no number for, end in the
        // default branch and are skipped without an error.
        switch (OBJ_obj2nid(X509_EXTENSION_get_object(ext))) {
        case NID_subject_key_identifier:
            ParseSubjectKeyId(ext, m_subjectKeyId);
            break;
        case NID_key_usage:
            ParseKeyUsage(ext, m_nKeyUsage);
            break;
        case NID_certificate_policies:
            ParseCertificatePolicies(ext, m_certificatePolicies);
            break;
        case NID_authority_key_identifier:
            ParseAuthorityKeyId(ext, m_authorityKeyId);
            break;
        case NID_ext_key_usage:
            ParseExtendedKeyUsage(ext, m_extendedKeyUsages);
            break;
        case NID_info_access:
            ParseAuthorityInformationAccess(ext, m_ocspUrl);
            break;
        default:
            break;
        }
    }
}

void TspCertificate::ParseSubjectKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& out) {
    if (!C::ReadSubjectKeyId(ext, out))
        FailureOf(m_pLogger).Raise(kTspCodes.asn1Decode, nullptr, "ParseSubjectKeyId: no extension data.");
}

// Raises no error of its own, unlike the subject key identifier above. The same holds for key
// usage and authority information access.
void TspCertificate::ParseAuthorityKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& out) {
    C::ReadAuthorityKeyId(ext, out);
}

void TspCertificate::ParseKeyUsage(X509_EXTENSION* ext, unsigned int& out) {
    C::ReadKeyUsage(ext, out);
}

void TspCertificate::ParseExtendedKeyUsage(X509_EXTENSION* ext, qelstd::QELVector<qelstd::QELBasicString<char>>& out) {
    if (!C::ReadExtendedKeyUsage(ext, out))
        FailureOf(m_pLogger).Raise(kTspCodes.asn1Decode, nullptr, "ParseExtendedKeyUsage: OID text failed.");
}

void TspCertificate::ParseCertificatePolicies(X509_EXTENSION* ext,
                                              qelstd::QELVector<qelstd::QELBasicString<char>>& out) {
    if (!C::ReadCertificatePolicies(ext, out))
        FailureOf(m_pLogger).Raise(kTspCodes.asn1Decode, nullptr, "ParseCertificatePolicies: OID text failed.");
}

void TspCertificate::ParseAuthorityInformationAccess(X509_EXTENSION* ext, std::string& out) {
    C::ReadAuthorityInformationAccess(ext, out);
}

void TspCertificate::Import(const unsigned char* der, long size) {
    Steps::Import(*this, der, size, FailureOf(m_pLogger));
}

void TspCertificate::ImportPEM(const char* pem) {
    // The two texts are the messages for a null and for an empty PEM text.
    Steps::ImportPEM(*this, pem, FailureOf(m_pLogger), L"pszCert=NULL", L"nCertSize=0");
}

void TspCertificate::ImportX509(const X509* cert) {
    Steps::ImportX509(*this, cert, FailureOf(m_pLogger));
}

// Differs from ImportX509 in the copy step alone: SharedCopy replaces the default one.
void TspCertificate::ImportShared(X509* cert) {
    Steps::ImportX509(*this, cert, FailureOf(m_pLogger), C::SharedCopy);
}

void TspCertificate::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    Steps::ImportPKCS12(*this, data, size, password, FailureOf(m_pLogger));
}

qelstd::QELArray<unsigned char> TspCertificate::Export() const {
    return Steps::Export(*this, FailureOf(m_pLogger));
}

std::string TspCertificate::ExportPEM() const {
    return Steps::ExportPEM(*this, FailureOf(m_pLogger));
}

void TspCertificate::Verify(tspVerifyOption option, const TspCertificate* issuer) const {
    const Failure fail = FailureOf(m_pLogger);
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"Verify(VerifyOption:%d)", static_cast<int>(option));
    if (!m_pX509) {
        if (m_pLogger->IsWarning())
            m_pLogger->Warning(L"Verify: m_pX509 is NULL");
        return;
    }
    // The failing cases have no break: they rely on fail.Raise throwing and never returning.
    switch (C::CheckTime(m_pX509)) {
    case C::TimeStatus::NotYetValid:
        fail.Raise(kTspCodes.notTimeValid, nullptr, "Verify: Certificate is not yet valid.");
    case C::TimeStatus::Expired:
        fail.Raise(kTspCodes.notTimeValid, nullptr, "Verify: Certificate has expired.");
    case C::TimeStatus::Valid:
        break;
    }
    // The validity period is checked for every option, the signature only for tspVerifySignature.
    // A null issuer is therefore accepted with the other options.
    if (option != tspVerifySignature)
        return;
    if (!issuer)
        fail.Raise(kTspCodes.badParam, L"pIssuer=NULL", "Verify: Issuer certificate not set.");
    switch (C::CheckSignature(m_pX509, issuer->m_pX509)) {
    case C::SignatureStatus::Valid:
        return;
    case C::SignatureStatus::NoKey:
        fail.Raise(kTspCodes.asn1Decode, nullptr, "Verify: X509_get_pubkey() failed.");
    case C::SignatureStatus::Invalid:
        // ErrorsOpenSSL has already logged the failure along with the error queue, so the plain
        // Raise follows; fail.Raise would log it a second time.
        m_pLogger->ErrorsOpenSSL("Verify: X509_verify() failed.");
        Raise(kTspCodes.badSignature, nullptr);
    }
}

// Seconds left until the end of validity: 3600 one hour before it, -3600 one hour after it.
double TspCertificate::GetTimeToExpiration() const {
    return difftime(m_tNotAfter, time(nullptr));
}

std::string TspCertificate::GetSignatureAlgorithmName() const {
    return C::SignatureAlgorithmName(m_nSignatureAlgorithm);
}

std::string TspCertificate::GetHashAlgorithmName() const {
    return C::HashAlgorithmName(m_nSignatureAlgorithm);
}

// Derived from the signature algorithm, as are the two names above. It does not look at the
// certificate's own public key.
std::string TspCertificate::GetKeyAlgorithmName() const {
    return C::KeyAlgorithmName(m_nSignatureAlgorithm);
}

std::string TspCertificate::GetSerialNumberStringDec() const {
    return Steps::SerialDec(*this, FailureOf(m_pLogger));
}

std::string TspCertificate::GetSerialNumberStringHex() const {
    return Steps::SerialHex(*this, FailureOf(m_pLogger));
}

// Big-endian bytes without leading zeros, so 256 gives 01 00. Zero has no bytes and gives an empty
// array, the same as a missing serial number.
qelstd::QELArray<unsigned char> TspCertificate::GetSerialNumber() const {
    if (!m_pSerialNumber)
        return qelstd::QELArray<unsigned char>();
    const int size = BN_num_bytes(m_pSerialNumber);
    // Must come before BN_bn2bin, which writes as many bytes as the number has and knows nothing
    // of the buffer's size.
    if (size > 512)
        Raise(kTspCodes.outOfBounds, nullptr);
    unsigned char buffer[512];
    const int n = BN_bn2bin(m_pSerialNumber, buffer);
    return qelstd::QELArray<unsigned char>(buffer, static_cast<size_t>(n > 0 ? n : 0));
}

qelstd::QELBasicString<wchar_t> TspCertificate::GetSubjectStringX500(int flags) const {
    return Steps::SubjectText(
        *this,
        FailureOf(m_pLogger).WithLog(
            m_pLogger,
            [](const void* l, const char*) { LogError(l, "GetSubjectStringX500: QEL_X509Name_Print() failed."); }),
        flags);
}

qelstd::QELBasicString<wchar_t> TspCertificate::GetIssuerStringX500(int flags) const {
    return Steps::IssuerText(
        *this,
        FailureOf(m_pLogger).WithLog(
            m_pLogger,
            [](const void* l, const char*) { LogError(l, "GetIssuerStringX500: QEL_X509Name_Print() failed."); }),
        flags);
}

std::string TspCertificate::GetSubjectKeyIdStringHex() const {
    return C::Hex(m_subjectKeyId);
}

std::string TspCertificate::GetAuthorityKeyIdStringHex() const {
    return C::Hex(m_authorityKeyId);
}

bool TspCertificate::IsCA() const {
    return C::IsCA(m_pX509);
}

bool TspCertificate::IsSelfSigned() const {
    return C::IsSelfSigned(m_pX509);
}

bool TspCertificate::HasPrivateKey() const {
    return Steps::HasPrivateKey(*this);
}

void TspCertificate::SetPrivateKey(TspKey* key) {
    Steps::SetPrivateKey(*this, key);
}

bool TspCertificate::operator==(const TspCertificate& other) const {
    return Steps::Same(*this, other);
}

// This and operator!= both go through operator==, so the meaning of equality is decided in one
// place.
bool TspCertificate::Equals(const TspCertificate& other) const {
    return *this == other;
}

bool TspCertificate::operator!=(const TspCertificate& other) const {
    return !(*this == other);
}

// An object without a certificate matches nothing, not even another empty one. Two different
// certificates of one CA match by issuer but not by issuer and serial number.
bool TspCertificate::Compare(tspCompareOption option, const TspCertificate& other) const {
    if (!m_pX509 || !other.m_pX509)
        return false;
    switch (option) {
    case tspCompareSubject:
        return X509_subject_name_cmp(m_pX509, other.m_pX509) == 0;
    case tspCompareIssuer:
        return X509_issuer_name_cmp(m_pX509, other.m_pX509) == 0;
    case tspCompareIssuerAndSerial:
        return X509_issuer_and_serial_cmp(m_pX509, other.m_pX509) == 0;
    }
    // Reached only with a value outside the three options.
    return false;
}

}  // namespace QELTsp2Lib
