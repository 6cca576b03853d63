#pragma once
// X.500 name of the time-stamp library (subject and issuer of TspCertificate).
// Failures throw QELTsp2Lib::TspException.
#include "QELTsp2/QELTsp2Export.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/NameBase.h"

namespace QELValidationPrivat {
struct Failure;
}

namespace QELTsp2Lib {

struct QELTSP2_EXPORT TspNameTraits {
    static const QELValidationPrivat::Failure& Fail();
};

}  // namespace QELTsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::NameBase<QELTsp2Lib::TspNameTraits>;

namespace QELTsp2Lib {

class QELTSP2_EXPORT TspName : public QELValidationPrivat::NameBase<TspNameTraits> {
public:
    using NameBase::NameBase;
    TspName(const TspName&) = default;
    TspName& operator=(const TspName&) = default;
    ~TspName() override;
};

}  // namespace QELTsp2Lib
