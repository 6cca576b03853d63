/*
 * Builds the certificate class of this library by binding a shared certificate template to a
 * traits class. The traits supply the failure record, through which errors in the shared code
 * become CrlException. The template is instantiated here in full, and the members below forward to
 * it under the class's own names. Certificate state lives in the shared base, so a change of
 * behaviour for these forwarded members belongs in the template and not here.
 */
#include "QELGetOneCrl/X509CrlCertificate.h"

#include "QELGetOneCrl/CrlException.h"
#include "QELValidationCommon/ReducedCertificateImpl.h"

namespace QELGetOneCrlLib {

namespace {

// Must not return, as the shared code gives up its work at this point and relies on the exception
// to leave.
[[noreturn]] void Raise(int code, const wchar_t* message) {
    CrlException::Throw(code, message);
}

}  // namespace

// The record is a local static, built on the first call, so it is ready even when a certificate is
// made during the start-up of another source file. Each call returns the same object, and the
// reference stays valid until the program ends.
const QELValidationPrivat::Failure& X509CrlCertificateTraits::Fail() {
    static const QELValidationPrivat::Failure fail{&QELValidationPrivat::kServiceCodes, Raise};
    return fail;
}

X509CrlCertificate::~X509CrlCertificate() = default;

// Only bit 0 of the option is read: a value of 1 or 3 passes true, 0 or 2 passes false. Further
// bits have no effect at this level.
void X509CrlCertificate::Verify(crlVerifyOption option) const {
    VerifyWith((option & 1) != 0, m_pX509, false);
}

}  // namespace QELGetOneCrlLib

// Explicit instantiation emits the template's members in this object file, bound to these traits.
template class QELValidationPrivat::ReducedCertificate<QELGetOneCrlLib::X509CrlCertificateTraits>;

// The class's members under its own names, over the shared implementation.
namespace QELGetOneCrlLib {

X509CrlCertificate::X509CrlCertificate() = default;

X509CrlCertificate::X509CrlCertificate(const X509* cert) : ReducedCertificate(cert) {}

X509CrlCertificate::X509CrlCertificate(const char* pem) : ReducedCertificate(pem) {}

X509CrlCertificate::X509CrlCertificate(const unsigned char* der, long size) : ReducedCertificate(der, size) {}

X509CrlCertificate::X509CrlCertificate(const X509CrlCertificate& other) = default;

X509CrlCertificate& X509CrlCertificate::operator=(const X509CrlCertificate& other) = default;

// The base name must stay in the call. Without it the method would find itself first and recurse
// without end; the same holds for the other forwarding members of the same name below.
void X509CrlCertificate::Reset() {
    ReducedCertificate::Reset();
}

void X509CrlCertificate::Import(const unsigned char* der, long size) {
    ReducedCertificate::Import(der, size);
}

void X509CrlCertificate::ImportPEM(const char* pem) {
    ReducedCertificate::ImportPEM(pem);
}

void X509CrlCertificate::ImportX509(const X509* cert) {
    ReducedCertificate::ImportX509(cert);
}

void X509CrlCertificate::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    ReducedCertificate::ImportPKCS12(data, size, password);
}

void X509CrlCertificate::ParseX509(X509* cert) {
    ReducedCertificate::ParseX509(cert);
}

qelstd::QELArray<unsigned char> X509CrlCertificate::Export() const {
    return ReducedCertificate::Export();
}

std::string X509CrlCertificate::ExportPEM() const {
    return ReducedCertificate::ExportPEM();
}

std::string X509CrlCertificate::GetSignatureAlgorithmName() const {
    return ReducedCertificate::GetSignatureAlgorithmName();
}

std::string X509CrlCertificate::GetHashAlgorithmName() const {
    return ReducedCertificate::GetHashAlgorithmName();
}

std::string X509CrlCertificate::GetSerialNumberStringDec() const {
    return ReducedCertificate::GetSerialNumberStringDec();
}

std::string X509CrlCertificate::GetSerialNumberStringHex() const {
    return ReducedCertificate::GetSerialNumberStringHex();
}

std::string X509CrlCertificate::GetSubjectKeyIdStringHex() const {
    return ReducedCertificate::GetSubjectKeyIdStringHex();
}

std::string X509CrlCertificate::GetAuthorityKeyIdStringHex() const {
    return ReducedCertificate::GetAuthorityKeyIdStringHex();
}

qelstd::QELBasicString<wchar_t> X509CrlCertificate::GetSubjectStringX500() const {
    return ReducedCertificate::GetSubjectStringX500();
}

qelstd::QELBasicString<wchar_t> X509CrlCertificate::GetIssuerStringX500() const {
    return ReducedCertificate::GetIssuerStringX500();
}

bool X509CrlCertificate::IsCA() const {
    return ReducedCertificate::IsCA();
}

bool X509CrlCertificate::IsSelfSigned() const {
    return ReducedCertificate::IsSelfSigned();
}

bool X509CrlCertificate::HasPrivateKey() const {
    return ReducedCertificate::HasPrivateKey();
}

// The pointer goes on as it is; this layer neither copies nor frees the key.
void X509CrlCertificate::SetPrivateKey(CrlKey* key) {
    ReducedCertificate::SetPrivateKey(key);
}

bool X509CrlCertificate::operator==(const X509CrlCertificate& other) const {
    return ReducedCertificate::operator==(other);
}

bool X509CrlCertificate::Equals(const X509CrlCertificate& other) const {
    return ReducedCertificate::Equals(other);
}

bool X509CrlCertificate::operator!=(const X509CrlCertificate& other) const {
    return ReducedCertificate::operator!=(other);
}

}  // namespace QELGetOneCrlLib
