#include "QELHttpClient/X509Certificate.h"

#include "QELHttpClient/HttpClientException.h"
#include "QELValidationCommon/ReducedCertificateImpl.h"

namespace QELHttpClientLib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) { HttpClientException::Throw(code, message); }

}  // namespace

const QELValidationPrivat::Failure& X509CertificateTraits::Fail() {
    static const QELValidationPrivat::Failure fail{&QELValidationPrivat::kServiceCodes, Raise};
    return fail;
}

X509Certificate::~X509Certificate() = default;

void X509Certificate::Verify(crlVerifyOption option, const X509Certificate* issuer) const {
    VerifyWith((option & 1) != 0, issuer ? issuer->m_pX509 : nullptr, true);
}

}  // namespace QELHttpClientLib

template class QELValidationPrivat::ReducedCertificate<QELHttpClientLib::X509CertificateTraits>;

template class qelstd::QELVector<QELHttpClientLib::X509Certificate>;
