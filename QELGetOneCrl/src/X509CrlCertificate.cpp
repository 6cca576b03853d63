#include "QELGetOneCrl/X509CrlCertificate.h"

#include "QELGetOneCrl/CrlException.h"
#include "QELValidationCommon/ReducedCertificateImpl.h"

namespace QELGetOneCrlLib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) { CrlException::Throw(code, message); }

}  // namespace

const QELValidationPrivat::Failure& X509CrlCertificateTraits::Fail() {
    static const QELValidationPrivat::Failure fail{&QELValidationPrivat::kServiceCodes, Raise};
    return fail;
}

X509CrlCertificate::~X509CrlCertificate() = default;

void X509CrlCertificate::Verify(crlVerifyOption option) const { VerifyWith((option & 1) != 0, m_pX509, false); }

}  // namespace QELGetOneCrlLib

template class QELValidationPrivat::ReducedCertificate<QELGetOneCrlLib::X509CrlCertificateTraits>;
