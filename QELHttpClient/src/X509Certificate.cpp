/*
 * Presents the shared ReducedCertificate implementation as this library's certificate class.
 * X509CertificateTraits names the key class and the failure rule, so errors in shared code are
 * thrown as HttpClientException. The methods pass straight through to the base, which holds the
 * data; Verify alone translates its arguments first. The template code for the base and for the
 * vector of certificates is also generated here.
 */
#include "QELHttpClient/X509Certificate.h"

#include "QELHttpClient/HttpClientException.h"
#include "QELValidationCommon/ReducedCertificateImpl.h"

namespace QELHttpClientLib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) {
    HttpClientException::Throw(code, message);
}

}  // namespace

// One rule object serves all certificates; it is made at the first call and lives until program
// exit.
const QELValidationPrivat::Failure& X509CertificateTraits::Fail() {
    static const QELValidationPrivat::Failure fail{&QELValidationPrivat::kServiceCodes, Raise};
    return fail;
}

X509Certificate::~X509Certificate() = default;

// Returns nothing: a failed check throws. crlVerifyTime (0) passes false for the signature check
// and crlVerifySignature (1) passes true, in addition to the time check. A null issuer and an
// empty issuer both give a null certificate, so the last argument tells them apart.
void X509Certificate::Verify(crlVerifyOption option, const X509Certificate* issuer) const {
    // An issuer object without a certificate is there, its key cannot be
    // had (asn1Decode); only a missing object is a bad parameter.
    VerifyWith((option & 1) != 0, issuer ? issuer->m_pX509 : nullptr, issuer == nullptr);
}

}  // namespace QELHttpClientLib

template class QELValidationPrivat::ReducedCertificate<QELHttpClientLib::X509CertificateTraits>;

// Explicit instantiation compiles the vector's members even if nobody calls them, so
// X509Certificate must keep each operation they use.
template class qelstd::QELVector<QELHttpClientLib::X509Certificate>;

// The class's members under its own names, over the shared implementation.
namespace QELHttpClientLib {

X509Certificate::X509Certificate() = default;

X509Certificate::X509Certificate(const X509* cert) : ReducedCertificate(cert) {}

// A bare nullptr fits this constructor and the X509 one equally well and does not compile; a null
// argument needs a typed pointer.
X509Certificate::X509Certificate(const char* pem) : ReducedCertificate(pem) {}

X509Certificate::X509Certificate(const unsigned char* der, long size) : ReducedCertificate(der, size) {}

// The class has no data members, so the base does the whole copy. A member added here that owns a
// resource would need copy code of its own.
X509Certificate::X509Certificate(const X509Certificate& other) = default;

X509Certificate& X509Certificate::operator=(const X509Certificate& other) = default;

// The base name is required: an unqualified Reset() would call this method again. The same holds
// for the forwarders below.
void X509Certificate::Reset() {
    ReducedCertificate::Reset();
}

void X509Certificate::Import(const unsigned char* der, long size) {
    ReducedCertificate::Import(der, size);
}

void X509Certificate::ImportPEM(const char* pem) {
    ReducedCertificate::ImportPEM(pem);
}

void X509Certificate::ImportX509(const X509* cert) {
    ReducedCertificate::ImportX509(cert);
}

void X509Certificate::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    ReducedCertificate::ImportPKCS12(data, size, password);
}

void X509Certificate::ParseX509(X509* cert) {
    ReducedCertificate::ParseX509(cert);
}

qelstd::QELArray<unsigned char> X509Certificate::Export() const {
    return ReducedCertificate::Export();
}

std::string X509Certificate::ExportPEM() const {
    return ReducedCertificate::ExportPEM();
}

std::string X509Certificate::GetSignatureAlgorithmName() const {
    return ReducedCertificate::GetSignatureAlgorithmName();
}

// RSASSA-PSS keeps its hash in the algorithm parameters and not in the name, so an empty result
// does not mean an unsigned certificate.
std::string X509Certificate::GetHashAlgorithmName() const {
    return ReducedCertificate::GetHashAlgorithmName();
}

std::string X509Certificate::GetSerialNumberStringDec() const {
    return ReducedCertificate::GetSerialNumberStringDec();
}

// Serial number 255 gives "FF" here and "255" in the decimal form.
std::string X509Certificate::GetSerialNumberStringHex() const {
    return ReducedCertificate::GetSerialNumberStringHex();
}

std::string X509Certificate::GetSubjectKeyIdStringHex() const {
    return ReducedCertificate::GetSubjectKeyIdStringHex();
}

// Written in the same form as the subject key identifier, so it can be compared directly with that
// of a possible issuer.
std::string X509Certificate::GetAuthorityKeyIdStringHex() const {
    return ReducedCertificate::GetAuthorityKeyIdStringHex();
}

qelstd::QELBasicString<wchar_t> X509Certificate::GetSubjectStringX500() const {
    return ReducedCertificate::GetSubjectStringX500();
}

qelstd::QELBasicString<wchar_t> X509Certificate::GetIssuerStringX500() const {
    return ReducedCertificate::GetIssuerStringX500();
}

bool X509Certificate::IsCA() const {
    return ReducedCertificate::IsCA();
}

// To check the signature too, pass the certificate as its own issuer to Verify with
// crlVerifySignature.
bool X509Certificate::IsSelfSigned() const {
    return ReducedCertificate::IsSelfSigned();
}

bool X509Certificate::HasPrivateKey() const {
    return ReducedCertificate::HasPrivateKey();
}

// The caller's key object is not adopted and stays the caller's to delete; only the OpenSSL key
// beneath it is shared.
void X509Certificate::SetPrivateKey(HttpClientKey* key) {
    ReducedCertificate::SetPrivateKey(key);
}

// An empty object is not equal to anything, not even to itself.
bool X509Certificate::operator==(const X509Certificate& other) const {
    return ReducedCertificate::operator==(other);
}

bool X509Certificate::Equals(const X509Certificate& other) const {
    return ReducedCertificate::Equals(other);
}

bool X509Certificate::operator!=(const X509Certificate& other) const {
    return ReducedCertificate::operator!=(other);
}

}  // namespace QELHttpClientLib
