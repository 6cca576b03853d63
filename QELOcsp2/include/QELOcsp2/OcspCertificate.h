#pragma once
// X.509 certificate of the QELOcsp2Lib library (reduced form: no names split out,
// no logging). Failures throw QELOcsp2Lib::OcspException.
#include "QELOcsp2/QELOcsp2Export.h"
#include "QELOcsp2/OcspKey.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/ReducedCertificate.h"
#include "qelstd/QELStlExport.h"

namespace QELValidationPrivat {
struct Failure;
}

namespace QELOcsp2Lib {

struct QELOCSP2_EXPORT OcspCertificateTraits {
    using Key = OcspKey;
    static const QELValidationPrivat::Failure& Fail();
};

}  // namespace QELOcsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::ReducedCertificate<QELOcsp2Lib::OcspCertificateTraits>;

namespace QELOcsp2Lib {

class QELOCSP2_EXPORT OcspCertificate : public QELValidationPrivat::ReducedCertificate<OcspCertificateTraits> {
public:
    enum ocspVerifyOption { ocspVerifyTime = 0, ocspVerifySignature = 1 };

    using ReducedCertificate::ReducedCertificate;
    OcspCertificate() = default;
    OcspCertificate(const OcspCertificate&) = default;
    OcspCertificate& operator=(const OcspCertificate&) = default;
    ~OcspCertificate() override;

    // Time validity; with bit 0 of `option` also the signature against the
    // certificate's own public key.
    void Verify(ocspVerifyOption option) const;
};

}  // namespace QELOcsp2Lib
