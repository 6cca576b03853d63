/*
 * Binds the shared ReducedCertificate template to this library. The traits supply the key type and
 * the failure record, the template is instantiated here, and nearly every member passes straight
 * to the base member of the same name. A failure in the shared code reaches Raise through that
 * record and leaves as an OcspException.
 */
#include "QELOcsp2/OcspCertificate.h"

#include "QELOcsp2/OcspException.h"
#include "QELValidationCommon/ReducedCertificateImpl.h"

namespace QELOcsp2Lib {

namespace {

// Gives the shared code a plain function to fail through, so it needs no knowledge of the
// exception type. It must not return, which holds because Throw ends in a throw expression.
[[noreturn]] void Raise(int code, const wchar_t* message) {
    OcspException::Throw(code, message);
}

}  // namespace

// The record is built on the first call and lives until the program ends, so the returned
// reference may be kept.
const QELValidationPrivat::Failure& OcspCertificateTraits::Fail() {
    static const QELValidationPrivat::Failure fail{&QELValidationPrivat::kServiceCodes, Raise};
    return fail;
}

OcspCertificate::~OcspCertificate() = default;

void OcspCertificate::Verify(ocspVerifyOption option) const {
    // Only bit 0 of the option counts: ocspVerifySignature gives 1 & 1 = 1, hence true, while
    // ocspVerifyTime gives 0. Passing the object's own m_pX509 means a certificate signed by
    // another key does not pass the signature check.
    VerifyWith((option & 1) != 0, m_pX509, false);
}

}  // namespace QELOcsp2Lib

// Matches the extern template declaration in the header, which keeps including files from
// instantiating the class themselves. It has to stand outside QELOcsp2Lib, as that namespace does
// not enclose the template.
template class QELValidationPrivat::ReducedCertificate<QELOcsp2Lib::OcspCertificateTraits>;

// The class's members under its own names, over the shared implementation.
namespace QELOcsp2Lib {

OcspCertificate::OcspCertificate() = default;

OcspCertificate::OcspCertificate(const X509* cert) : ReducedCertificate(cert) {}

OcspCertificate::OcspCertificate(const char* pem) : ReducedCertificate(pem) {}

OcspCertificate::OcspCertificate(const unsigned char* der, long size) : ReducedCertificate(der, size) {}

// The class adds no data members, so the base's copy does all the work.
OcspCertificate::OcspCertificate(const OcspCertificate& other) = default;

OcspCertificate& OcspCertificate::operator=(const OcspCertificate& other) = default;

void OcspCertificate::Reset() {
    // The base name is required here and in the forwarders below: a bare Reset() would find this
    // member again and recurse without end.
    ReducedCertificate::Reset();
}

void OcspCertificate::Import(const unsigned char* der, long size) {
    ReducedCertificate::Import(der, size);
}

void OcspCertificate::ImportPEM(const char* pem) {
    ReducedCertificate::ImportPEM(pem);
}

void OcspCertificate::ImportX509(const X509* cert) {
    ReducedCertificate::ImportX509(cert);
}

void OcspCertificate::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    ReducedCertificate::ImportPKCS12(data, size, password);
}

void OcspCertificate::ParseX509(X509* cert) {
    ReducedCertificate::ParseX509(cert);
}

qelstd::QELArray<unsigned char> OcspCertificate::Export() const {
    return ReducedCertificate::Export();
}

std::string OcspCertificate::ExportPEM() const {
    return ReducedCertificate::ExportPEM();
}

std::string OcspCertificate::GetSignatureAlgorithmName() const {
    return ReducedCertificate::GetSignatureAlgorithmName();
}

std::string OcspCertificate::GetHashAlgorithmName() const {
    return ReducedCertificate::GetHashAlgorithmName();
}

std::string OcspCertificate::GetSerialNumberStringDec() const {
    return ReducedCertificate::GetSerialNumberStringDec();
}

std::string OcspCertificate::GetSerialNumberStringHex() const {
    return ReducedCertificate::GetSerialNumberStringHex();
}

std::string OcspCertificate::GetSubjectKeyIdStringHex() const {
    return ReducedCertificate::GetSubjectKeyIdStringHex();
}

std::string OcspCertificate::GetAuthorityKeyIdStringHex() const {
    return ReducedCertificate::GetAuthorityKeyIdStringHex();
}

qelstd::QELBasicString<wchar_t> OcspCertificate::GetSubjectStringX500() const {
    return ReducedCertificate::GetSubjectStringX500();
}

qelstd::QELBasicString<wchar_t> OcspCertificate::GetIssuerStringX500() const {
    return ReducedCertificate::GetIssuerStringX500();
}

bool OcspCertificate::IsCA() const {
    return ReducedCertificate::IsCA();
}

bool OcspCertificate::IsSelfSigned() const {
    return ReducedCertificate::IsSelfSigned();
}

bool OcspCertificate::HasPrivateKey() const {
    return ReducedCertificate::HasPrivateKey();
}

void OcspCertificate::SetPrivateKey(OcspKey* key) {
    ReducedCertificate::SetPrivateKey(key);
}

bool OcspCertificate::operator==(const OcspCertificate& other) const {
    // Written as a qualified call because *this == other would select this same operator.
    return ReducedCertificate::operator==(other);
}

bool OcspCertificate::Equals(const OcspCertificate& other) const {
    return ReducedCertificate::Equals(other);
}

bool OcspCertificate::operator!=(const OcspCertificate& other) const {
    return ReducedCertificate::operator!=(other);
}

}  // namespace QELOcsp2Lib
