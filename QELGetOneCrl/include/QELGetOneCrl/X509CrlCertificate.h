#pragma once
// X.509 certificate of the QELGetOneCrlLib library (reduced form: no names split out,
// no logging). Failures throw QELGetOneCrlLib::CrlException.
#include "QELGetOneCrl/QELGetOneCrlExport.h"
#include "QELGetOneCrl/CrlKey.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/ReducedCertificate.h"
#include "qelstd/QELStlExport.h"

namespace QELValidationPrivat {
struct Failure;
}

namespace QELGetOneCrlLib {

struct QELGETONECRL_EXPORT X509CrlCertificateTraits {
    using Key = CrlKey;
    static const QELValidationPrivat::Failure& Fail();
};

}  // namespace QELGetOneCrlLib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::ReducedCertificate<QELGetOneCrlLib::X509CrlCertificateTraits>;

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT X509CrlCertificate : public QELValidationPrivat::ReducedCertificate<X509CrlCertificateTraits> {
public:
    enum crlVerifyOption { crlVerifyTime = 0, crlVerifySignature = 1 };

    using ReducedCertificate::ReducedCertificate;
    X509CrlCertificate() = default;
    X509CrlCertificate(const X509CrlCertificate&) = default;
    X509CrlCertificate& operator=(const X509CrlCertificate&) = default;
    ~X509CrlCertificate() override;

    // Time validity; with bit 0 of `option` also the signature against the
    // certificate's own public key.
    void Verify(crlVerifyOption option) const;
};

}  // namespace QELGetOneCrlLib
