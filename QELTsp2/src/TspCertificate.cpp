#include "QELTsp2/TspCertificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

#include "QELTsp2/TspException.h"
#include "QELTsp2/TspLogger.h"
#include "QELValidationCommon/CertImpl.h"
#include "QELValidationCommon/Failure.h"
#include "QELValidationCommon/NameImpl.h"
#include "QELValidationCommon/UtilsImpl.h"

namespace QELTsp2Lib {

namespace C = QELValidationPrivat::CertImpl;
using QELValidationPrivat::Failure;
using QELValidationPrivat::kTspCodes;

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) {
    TspException::Throw(code, message);
}

void LogError(const void* logger, const char* text) {
    const auto* log = static_cast<const TspLogger*>(logger);
    if (log && log->IsError())
        log->Error(QELValidationPrivat::UtilsImpl::MultiByte2WideChar(text, 0, "UTF-8").c_str());
}

// Failures of this object: logged through its logger, then thrown.
Failure FailureOf(const TspLogger* logger) {
    return Failure{&kTspCodes, Raise, logger, LogError};
}

}  // namespace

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
    if (!cert)
        Raise(kTspCodes.badParam, L"pCert=NULL");
    m_pX509 = C::Duplicate(cert);
    if (!m_pX509)
        Raise(kTspCodes.asn1Decode, nullptr);
    ParseX509(m_pX509);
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
    if (this != &other) {
        Reset();
        Copy(other);
    }
    return *this;
}

TspCertificate::~TspCertificate() {
    delete m_pLogger;
    m_pLogger = nullptr;
    Reset();
}

void TspCertificate::Copy(const TspCertificate& other) {
    if (other.m_pX509)
        m_pX509 = C::Duplicate(other.m_pX509);
    if (other.m_pSerialNumber)
        m_pSerialNumber = BN_dup(other.m_pSerialNumber);
    if (other.m_pPrivateKey)
        m_pPrivateKey = TspKey::CreateKey(other.m_pPrivateKey->GetEVP_PKEY());
    m_nVersion = other.m_nVersion;
    m_tNotBefore = other.m_tNotBefore;
    m_tNotAfter = other.m_tNotAfter;
    m_nSignatureAlgorithm = other.m_nSignatureAlgorithm;
    m_subject = other.m_subject;
    m_issuer = other.m_issuer;
    m_subjectDER = other.m_subjectDER;
    m_issuerDER = other.m_issuerDER;
    m_subjectKeyId = other.m_subjectKeyId;
    m_authorityKeyId = other.m_authorityKeyId;
    m_nKeyUsage = other.m_nKeyUsage;
    m_extendedKeyUsages = other.m_extendedKeyUsages;
    m_certificatePolicies = other.m_certificatePolicies;
    m_ocspUrl = other.m_ocspUrl;
}

void TspCertificate::Reset() {
    X509_free(m_pX509);
    m_pX509 = nullptr;
    delete m_pPrivateKey;
    m_pPrivateKey = nullptr;
    BN_free(m_pSerialNumber);
    m_pSerialNumber = nullptr;
    m_nVersion = 0;
    m_tNotBefore = 0;
    m_tNotAfter = 0;
    m_nSignatureAlgorithm = 0;
    m_subject.Reset();
    m_issuer.Reset();
    m_subjectDER.RemoveAll();
    m_issuerDER.RemoveAll();
    m_subjectKeyId.RemoveAll();
    m_authorityKeyId.RemoveAll();
    m_nKeyUsage = 0;
    m_extendedKeyUsages.RemoveAll();
    m_certificatePolicies.RemoveAll();
    m_ocspUrl.clear();
}

void TspCertificate::ParseX509(X509* cert) {
    const Failure fail = FailureOf(m_pLogger);
    if (!cert)
        fail.Raise(kTspCodes.badParam, L"pCert=NULL", "ParseX509: pCert is NULL.");
    m_nVersion = static_cast<int>(X509_get_version(cert));
    if (!C::TimeOf(X509_get0_notBefore(cert), &m_tNotBefore))
        fail.Raise(kTspCodes.asn1Decode, nullptr, "ParseX509: Parsing notBefore failed.");
    if (!C::TimeOf(X509_get0_notAfter(cert), &m_tNotAfter))
        fail.Raise(kTspCodes.asn1Decode, nullptr, "ParseX509: Parsing notAfter failed.");
    BN_free(m_pSerialNumber);
    m_pSerialNumber = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (!m_pSerialNumber)
        fail.Raise(kTspCodes.asn1Decode, nullptr, "ParseX509: Parsing serial number failed.");
    m_nSignatureAlgorithm = X509_get_signature_nid(cert);
    if (m_nSignatureAlgorithm == 0)
        fail.Raise(kTspCodes.algorithm, nullptr, "ParseX509: Parsing signature algorithm failed.");

    X509_NAME* subject = X509_get_subject_name(cert);
    if (!subject)
        fail.Raise(kTspCodes.asn1Decode, nullptr, "ParseX509: Parsing subject DN failed.");
    m_subject = TspName(subject);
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
    const Failure fail = FailureOf(m_pLogger);
    if (!der)
        fail.Raise(kTspCodes.badParam, L"pCert=NULL", "Import: pCert is NULL");
    if (size <= 0)
        fail.Raise(kTspCodes.badParam, L"nSize<=0", "Import: Invalid nSize");
    Reset();
    m_pX509 = C::DecodeDer(der, size);
    if (!m_pX509)
        fail.Raise(kTspCodes.asn1Decode, nullptr, "Import: d2i_X509() failed.");
    ParseX509(m_pX509);
}

void TspCertificate::ImportPEM(const char* pem) {
    const Failure fail = FailureOf(m_pLogger);
    if (!pem)
        fail.Raise(kTspCodes.badParam, L"pszCert=NULL", "ImportPEM: pszCert is NULL");
    if (!*pem)
        fail.Raise(kTspCodes.badParam, L"nCertSize=0", "ImportPEM: Invalid pszCert");
    qelstd::QELArray<unsigned char> der;
    if (!C::PemToDer(pem, der))
        fail.Raise(kTspCodes.base64Decode, nullptr, "ImportPEM: QEL_X509Cer_PEM2DER() failed.");
    Import(der.GetData(), static_cast<long>(der.GetSize()));
}

void TspCertificate::ImportX509(const X509* cert) {
    const Failure fail = FailureOf(m_pLogger);
    if (!cert)
        fail.Raise(kTspCodes.badParam, L"pCert=NULL", "ImportX509: pCert is NULL");
    Reset();
    m_pX509 = C::Duplicate(cert);
    if (!m_pX509)
        fail.Raise(kTspCodes.asn1Decode, nullptr, "Import: X509_dup() failed.");
    ParseX509(m_pX509);
}

void TspCertificate::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    const Failure fail = FailureOf(m_pLogger);
    if (!data)
        fail.Raise(kTspCodes.badParam, L"pData=NULL", "ImportPKCS12: pData is NULL");
    if (size <= 0)
        fail.Raise(kTspCodes.badParam, L"nSize<=0", "ImportPKCS12: Invalid nSize");
    const unsigned char* p = data;
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, size), PKCS12_free);
    if (!p12) {
        ERR_clear_error();
        fail.Raise(kTspCodes.pkcs12Decode, nullptr, "ImportPKCS12: d2i_PKCS12() failed.");
    }
    Reset();
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    switch (C::ReadPkcs12(p12.get(), password, &cert, &key)) {
    case C::Pkcs12Status::Ok:
        break;
    case C::Pkcs12Status::PasswordChars:
        fail.Raise(kTspCodes.passwordChars, nullptr, "ImportPKCS12: Invalid password characters.");
    case C::Pkcs12Status::WrongPassword:
        fail.Raise(kTspCodes.wrongPassword, nullptr, "ImportPKCS12: Incorrect password.");
    case C::Pkcs12Status::ParseError:
        fail.Raise(kTspCodes.pkcs12Parse, nullptr, "ImportPKCS12: Parsing error.");
    case C::Pkcs12Status::NoCertificate:
        fail.Raise(kTspCodes.pkcs12Parse, nullptr, "ImportPKCS12: Parsing certificate error.");
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyGuard(key, EVP_PKEY_free);
    m_pX509 = cert;
    ParseX509(m_pX509);
    if (key) {
        m_pPrivateKey = TspKey::CreateKey(key);
        if (!m_pPrivateKey)
            fail.Raise(kTspCodes.privateKey, nullptr, "ImportPKCS12: Import private key error.");
    }
}

qelstd::QELArray<unsigned char> TspCertificate::Export() const {
    qelstd::QELArray<unsigned char> der;
    if (m_pX509 && !C::ToDer(m_pX509, der))
        FailureOf(m_pLogger).Raise(kTspCodes.asn1Encode, nullptr, "Export: i2d_X509() failed.");
    return der;
}

std::string TspCertificate::ExportPEM() const {
    std::string pem;
    if (m_pX509 && !C::ToPem(m_pX509, pem))
        FailureOf(m_pLogger).Raise(kTspCodes.base64Encode, nullptr, "ExportPEM: QEL_X509Cer_Int2PEM() failed.");
    return pem;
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
    switch (C::CheckTime(m_pX509)) {
    case C::TimeStatus::NotYetValid:
        fail.Raise(kTspCodes.notTimeValid, nullptr, "Verify: Certificate is not yet valid.");
    case C::TimeStatus::Expired:
        fail.Raise(kTspCodes.notTimeValid, nullptr, "Verify: Certificate has expired.");
    case C::TimeStatus::Valid:
        break;
    }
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
        m_pLogger->ErrorsOpenSSL("Verify: X509_verify() failed.");
        Raise(kTspCodes.badSignature, nullptr);
    }
}

double TspCertificate::GetTimeToExpiration() const {
    return difftime(m_tNotAfter, time(nullptr));
}

std::string TspCertificate::GetSignatureAlgorithmName() const {
    return C::SignatureAlgorithmName(m_nSignatureAlgorithm);
}

std::string TspCertificate::GetHashAlgorithmName() const {
    return C::HashAlgorithmName(m_nSignatureAlgorithm);
}

std::string TspCertificate::GetKeyAlgorithmName() const {
    return C::KeyAlgorithmName(m_nSignatureAlgorithm);
}

std::string TspCertificate::GetSerialNumberStringDec() const {
    std::string text;
    if (m_pSerialNumber && !C::SerialDec(m_pSerialNumber, text))
        FailureOf(m_pLogger).Raise(kTspCodes.asn1Decode, nullptr, "GetSerialNumberStringDec: BN_bn2dec() failed.");
    return text;
}

std::string TspCertificate::GetSerialNumberStringHex() const {
    std::string text;
    if (m_pSerialNumber && !C::SerialHex(m_pSerialNumber, text))
        FailureOf(m_pLogger).Raise(kTspCodes.asn1Decode, nullptr, "GetSerialNumberStringHex: BN_bn2hex() failed.");
    return text;
}

qelstd::QELArray<unsigned char> TspCertificate::GetSerialNumber() const {
    if (!m_pSerialNumber)
        return qelstd::QELArray<unsigned char>();
    const int size = BN_num_bytes(m_pSerialNumber);
    if (size > 512)
        Raise(kTspCodes.outOfBounds, nullptr);
    unsigned char buffer[512];
    const int n = BN_bn2bin(m_pSerialNumber, buffer);
    return qelstd::QELArray<unsigned char>(buffer, static_cast<size_t>(n > 0 ? n : 0));
}

qelstd::QELBasicString<wchar_t> TspCertificate::GetSubjectStringX500(int flags) const {
    if (!m_pX509 || m_subjectDER.IsEmpty())
        return qelstd::QELBasicString<wchar_t>();
    return QELValidationPrivat::NameImpl::Print(
        FailureOf(m_pLogger).WithLog(
            m_pLogger,
            [](const void* l, const char*) { LogError(l, "GetSubjectStringX500: QEL_X509Name_Print() failed."); }),
        X509_get_subject_name(m_pX509), flags);
}

qelstd::QELBasicString<wchar_t> TspCertificate::GetIssuerStringX500(int flags) const {
    if (!m_pX509 || m_issuerDER.IsEmpty())
        return qelstd::QELBasicString<wchar_t>();
    return QELValidationPrivat::NameImpl::Print(
        FailureOf(m_pLogger).WithLog(
            m_pLogger,
            [](const void* l, const char*) { LogError(l, "GetIssuerStringX500: QEL_X509Name_Print() failed."); }),
        X509_get_issuer_name(m_pX509), flags);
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
    return m_pPrivateKey && C::HasPrivateKey(m_pX509, m_pPrivateKey->GetEVP_PKEY());
}

void TspCertificate::SetPrivateKey(TspKey* key) {
    delete m_pPrivateKey;
    m_pPrivateKey = key ? TspKey::CreateKey(key->GetEVP_PKEY()) : nullptr;
}

bool TspCertificate::operator==(const TspCertificate& other) const {
    return m_pX509 && other.m_pX509 && X509_cmp(m_pX509, other.m_pX509) == 0;
}

bool TspCertificate::Equals(const TspCertificate& other) const {
    return *this == other;
}

bool TspCertificate::operator!=(const TspCertificate& other) const {
    return !(*this == other);
}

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
    return false;
}

}  // namespace QELTsp2Lib
