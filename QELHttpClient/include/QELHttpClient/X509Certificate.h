#pragma once
// X.509 certificate of the QELHttpClientLib library (reduced form: no names split out,
// no logging). Failures throw QELHttpClientLib::HttpClientException.
#include "QELHttpClient/QELHttpClientExport.h"
#include "QELHttpClient/HttpClientKey.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/ReducedCertificate.h"
#include "qelstd/QELStlExport.h"

namespace QELValidationPrivat {
struct Failure;
}

namespace QELHttpClientLib {

struct QELHTTPCLIENT_EXPORT X509CertificateTraits {
    using Key = HttpClientKey;
    static const QELValidationPrivat::Failure& Fail();
};

}  // namespace QELHttpClientLib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::ReducedCertificate<QELHttpClientLib::X509CertificateTraits>;

namespace QELHttpClientLib {

class QELHTTPCLIENT_EXPORT X509Certificate : public QELValidationPrivat::ReducedCertificate<X509CertificateTraits> {
public:
    enum crlVerifyOption { crlVerifyTime = 0, crlVerifySignature = 1 };

    using ReducedCertificate::ReducedCertificate;
    X509Certificate() = default;
    X509Certificate(const X509Certificate&) = default;
    X509Certificate& operator=(const X509Certificate&) = default;
    ~X509Certificate() override;

    // Time validity; with bit 0 of `option` also the signature against the
    // issuer's public key (the issuer is then required).
    void Verify(crlVerifyOption option, const X509Certificate* issuer) const;
};

}  // namespace QELHttpClientLib

// The vector of certificates is compiled complete and exported by the library.
extern template class QELSTL_EXPORT qelstd::QELVector<QELHttpClientLib::X509Certificate>;
