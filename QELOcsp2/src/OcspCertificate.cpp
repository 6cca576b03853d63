#include "QELOcsp2/OcspCertificate.h"

#include "QELOcsp2/OcspException.h"
#include "QELValidationCommon/ReducedCertificateImpl.h"

namespace QELOcsp2Lib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) { OcspException::Throw(code, message); }

}  // namespace

const QELValidationPrivat::Failure& OcspCertificateTraits::Fail() {
    static const QELValidationPrivat::Failure fail{&QELValidationPrivat::kServiceCodes, Raise};
    return fail;
}

OcspCertificate::~OcspCertificate() = default;

void OcspCertificate::Verify(ocspVerifyOption option) const { VerifyWith((option & 1) != 0, m_pX509, false); }

}  // namespace QELOcsp2Lib

template class QELValidationPrivat::ReducedCertificate<QELOcsp2Lib::OcspCertificateTraits>;
