#pragma once
// X.500 name of the single-CRL library (the issuer of a CRL), with its DER
// encoding and comparison. Failures throw QELGetOneCrlLib::CrlException.
#include "QELGetOneCrl/QELGetOneCrlExport.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/NameBase.h"

namespace QELValidationPrivat {
struct Failure;
}

namespace QELGetOneCrlLib {

struct QELGETONECRL_EXPORT X509CrlNameTraits {
    static const QELValidationPrivat::Failure& Fail();
};

}  // namespace QELGetOneCrlLib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::NameBase<QELGetOneCrlLib::X509CrlNameTraits>;

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT X509CrlName : public QELValidationPrivat::NameBase<X509CrlNameTraits> {
public:
    using NameBase::NameBase;
    X509CrlName(const X509CrlName&) = default;
    X509CrlName& operator=(const X509CrlName&) = default;
    ~X509CrlName() override;

    // The DER encoding of the name (empty without a name).
    qelstd::QELArray<unsigned char> Export() const;
    // Both hold a name and the names compare equal.
    bool Equals(const X509CrlName& other) const;
};

}  // namespace QELGetOneCrlLib
