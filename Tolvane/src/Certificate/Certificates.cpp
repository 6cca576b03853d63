// The certificate of the PKI object model: what every certificate does
// (exports, issuer checks, validity, identification text, key algorithm),
// and its two kinds, in memory and on a PKCS#11 token.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include "GUI/Windows.h"
#include "QELCertMgrc/Objects.h"
#include "QELLogging/Log.h"
#include "Tolvane/ICertificate.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/PrivateKeyPkcs11.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/Utils.h"

namespace TolvaneLib {

using QELCrypt2Lib::X509Certificate;
using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvanePrivat::Log;

namespace {

// Shared operations sit in ICertificate and reach the certificate through GetParsedCertificate.
// The in-memory kind fills m_certificate when it is constructed or imported into; the token kind
// fills it from the token object's value on first use and keeps the result. Private keys leave as
// objects the caller owns, a clone in one case and the provider's find in the other, and InfoOf
// condenses such a key into the KeyInfo that the XML summary takes. The token kind holds its
// provider by plain pointer, so the provider has to outlive it.
constexpr size_t kMinimumSerialDigits = 8;

std::string Utf8(const std::wstring& text) {
    return Utils::WideChar2String(text.c_str(), "UTF-8");
}

// Without a key the result is a default KeyInfo, and the provider arguments are ignored. The key
// is only read; the caller keeps ownership.
KeyInfo InfoOf(IPrivateKey* key, const QELBasicString<wchar_t>& providerName, int providerType) {
    KeyInfo info;
    if (!key)
        return info;
    info.hasKey = true;
    info.keyName = key->GetName();
    info.keySpec = key->GetKeySpec();
    info.providerName = providerName;
    info.providerType = providerType;
    return info;
}

}  // namespace

// --- ICertificate

ICertificate::ICertificate() = default;
ICertificate::~ICertificate() = default;

QELBasicString<char> ICertificate::ExportPEM() {
    return GetParsedCertificate().ExportPEM();
}

QELArray<unsigned char> ICertificate::Export() {
    return GetParsedCertificate().Export();
}

const X509Certificate& ICertificate::GetParsedCertificate() const {
    return m_certificate;
}

void ICertificate::ShowCertificateDetailsDialog() {
    const QELArray<unsigned char> der = Export();
    TolvanePrivat::ShowCertificate(der);
}

bool ICertificate::CheckIssuer(const X509Certificate& issuer) {
    return CheckIssuer(GetParsedCertificate(), issuer);
}

bool ICertificate::CheckIssuer(const char* issuerPem) {
    // Parsed for this one comparison and dropped on return.
    const X509Certificate issuer(issuerPem);
    return CheckIssuer(issuer);
}

bool ICertificate::IsExpired() {
    const X509Certificate& certificate = GetParsedCertificate();
    const long now = static_cast<long>(std::time(nullptr));
    // Any result other than 0 counts as expired; 0 is the value that the XML summary reports as
    // "TimeValid" true.
    return X509Certificate::CheckTimeValidity(certificate.GetX509(), now) != 0;
}

// Matches by issuer name and key identifier; the signature is not part of this check. When just
// one side has an identifier, the arrays differ and the answer is false.
bool ICertificate::CheckIssuer(const X509Certificate& certificate, const X509Certificate& issuer) {
    if (!certificate.GetIssuer().Equals(issuer.GetSubject()))
        return false;
    // Two absent identifiers are two empty arrays, which are equal.
    return certificate.GetAuthorityKeyId().GetVector() == issuer.GetSubjectKeyId().GetVector();
}

bool ICertificate::CheckIssuer(const QELArray<unsigned char>& certificate, const QELArray<unsigned char>& issuer) {
    // Both encodings are parsed anew on each call, which matters when one certificate is compared
    // with a list of roots.
    const X509Certificate parsed(certificate.GetData(), static_cast<long>(certificate.GetSize()));
    const X509Certificate parsedIssuer(issuer.GetData(), static_cast<long>(issuer.GetSize()));
    return CheckIssuer(parsed, parsedIssuer);
}

QELBasicString<char> ICertificate::GetParsedCertAsXML() {
    // For a token certificate this makes the provider look up the matching private key. The result
    // is a local passed by address, so the summary must not keep the pointer.
    const KeyInfo info = GetPrivateKeyInfo();
    return GetParsedCertAsXML(GetParsedCertificate(), &info);
}

// Joins subject, expiry date, serial number and issuer: subject "Anna", date D, serial 1A2B and
// issuer "Root" give "Anna [D][00001A2B](Root)".
QELBasicString<char> ICertificate::GetIdString() {
    const X509Certificate& certificate = GetParsedCertificate();
    std::string serial = certificate.GetSerialNumberStringHex();
    Log::Debug() << L"SN: " << serial.c_str();
    // Pads short serials with leading zeros, 1A2B to 00001A2B; longer ones are not cut. The test
    // also keeps the unsigned subtraction below from wrapping around.
    if (serial.size() < kMinimumSerialDigits) {
        serial.insert(0, kMinimumSerialDigits - serial.size(), '0');
        Log::Debug() << L"SN: " << serial.c_str();
    }
    const std::string subject = Utf8(certificate.GetSubject().m_CommonName);
    const std::string issuer = Utf8(certificate.GetIssuer().m_CommonName);
    const std::string notAfter =
        Utils::GetDateTimeStr(static_cast<time_t>(certificate.GetNotAfter()), false, "date", "");
    Log::Debug() << L"CommonName: " << certificate.GetSubject().m_CommonName;
    Log::Debug() << L"NotAfter: " << notAfter.c_str();
    Log::Debug() << L"IssuerName: " << certificate.GetIssuer().m_CommonName;

    std::string text;
    if (!subject.empty())
        text += subject + " [";
    text += notAfter + "][" + serial + "](";
    if (!issuer.empty())
        text += issuer + ")";
    return QELBasicString<char>(text);
}

int ICertificate::GetKeyGenAlg() {
    Log::Debug() << L"ICertificate::GetKeyGenAlg";
    X509* x509 = GetParsedCertificate().GetX509();
    // The key is borrowed from the certificate and must not be freed here. It is null when the
    // public key cannot be decoded, which ends as Unknown.
    const EVP_PKEY* key = x509 ? X509_get0_pubkey(x509) : nullptr;
    switch (key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE) {
    case EVP_PKEY_RSA:
    // OpenSSL gives keys restricted to PSS a type of their own, though they are RSA keys as well.
    case EVP_PKEY_RSA_PSS:
        return IPrivateKey::RSA;
    case EVP_PKEY_EC:
        return IPrivateKey::ECC;
    default:
        return IPrivateKey::Unknown;
    }
}

QELBasicString<char> ICertificate::GetKeyEccCurveOid() {
    Log::Debug() << L"ICertificate::GetKeyEccCurveOid";
    // Also covers a missing certificate, which GetKeyGenAlg reports as Unknown, so the curve is
    // read only from a certificate with an EC key.
    if (GetKeyGenAlg() != IPrivateKey::ECC)
        return QELBasicString<char>();
    return QELBasicString<char>(GetEccCurveOid(GetParsedCertificate().GetX509()));
}

// --- CertificateMemory

CertificateMemory::CertificateMemory(const X509Certificate& certificate, std::unique_ptr<IPrivateKey> key)
    : m_key(std::move(key)) {
    // m_certificate is a member of the base class, so it cannot be set in the initialiser list.
    m_certificate = X509Certificate(certificate, true);
}

CertificateMemory::CertificateMemory(const CertificateMemory& other)
    : ICertificate(), m_key(other.m_key ? other.m_key->Clone() : nullptr) {
    // The base is default-constructed rather than copied, so without this line the copy would hold
    // no certificate. The key is cloned above, so the two objects do not share one.
    m_certificate = X509Certificate(other.m_certificate, true);
}

CertificateMemory::~CertificateMemory() = default;

KeyInfo CertificateMemory::GetPrivateKeyInfo() {
    // The empty provider name makes AddKeyInfo write no provider details for a key in memory.
    return InfoOf(m_key.get(), QELBasicString<wchar_t>(), -1);
}

std::unique_ptr<IPrivateKey> CertificateMemory::GetPrivateKey() {
    // The caller gets its own clone; the key held here stays in place.
    return m_key ? m_key->Clone() : nullptr;
}

QELBasicString<wchar_t> CertificateMemory::GetProviderName() const {
    return QELBasicString<wchar_t>();
}

// There is no stored copy to remove; the object keeps its certificate and key.
void CertificateMemory::DeleteCertificate() {}

void CertificateMemory::Import(const QELArray<unsigned char>& der) {
    // The key belonged to the previous certificate. It is dropped before the import, so it is gone
    // even if the import fails.
    m_key.reset();
    m_certificate.Import(der.GetData(), static_cast<long>(der.GetSize()));
}

void CertificateMemory::ImportPEM(const char* pem) {
    m_key.reset();
    m_certificate.ImportPEM(pem);
}

// --- CertificatePkcs11

CertificatePkcs11::CertificatePkcs11(std::unique_ptr<QELCertMgrc::X509Certificate> object, ProviderPkcs11* provider)
    : m_object(provider->GetObjectTracker(), std::move(object)), m_provider(provider) {}

CertificatePkcs11::~CertificatePkcs11() = default;

QELCertMgrc::X509Certificate* CertificatePkcs11::GetTokenObject() const {
    // The cast holds because the constructor accepts only this type for m_object. The pointer is
    // borrowed.
    return static_cast<QELCertMgrc::X509Certificate*>(m_object.GetObject());
}

const X509Certificate& CertificatePkcs11::GetParsedCertificate() const {
    // GetValue of an unset attribute throws the access layer's
    // InvalidOperation "Attempted to get value of unset attribute".
    const QELArray<unsigned char>& der = GetTokenObject()->m_value.GetValue();
    // Parses only while there is no X509 yet, so a failed import is tried again on the next call.
    // The value above is fetched each time, even when the parsed form is already there.
    if (!m_certificate.GetX509())
        m_certificate.Import(der.GetData(), static_cast<long>(der.GetSize()));
    return m_certificate;
}

KeyInfo CertificatePkcs11::GetPrivateKeyInfo() {
    // Needed only to fill the KeyInfo; the key object is released on return.
    const std::unique_ptr<IPrivateKey> key = GetPrivateKey();
    return InfoOf(key.get(), GetProviderName(), m_provider ? m_provider->m_providerType : -1);
}

std::unique_ptr<IPrivateKey> CertificatePkcs11::GetPrivateKey() {
    if (!m_provider)
        return nullptr;
    return m_provider->GetCorrespondingPrivateKey(this);
}

QELBasicString<wchar_t> CertificatePkcs11::GetProviderName() const {
    return m_provider ? m_provider->m_name : QELBasicString<wchar_t>();
}

void CertificatePkcs11::DeleteCertificate() {
    // The provider receives the tracked reference m_object, not the raw token object; the parsed
    // m_certificate is not cleared here.
    m_provider->DeleteObject(&m_object);
}

}  // namespace TolvaneLib
