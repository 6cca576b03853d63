#include "QELTsp2/TspName.h"

#include "QELTsp2/TspException.h"
#include "QELValidationCommon/NameImpl.h"

namespace QELTsp2Lib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) { TspException::Throw(code, message); }

}  // namespace

const QELValidationPrivat::Failure& TspNameTraits::Fail() {
    static const QELValidationPrivat::Failure fail{&QELValidationPrivat::kTspCodes, Raise};
    return fail;
}

TspName::~TspName() = default;

}  // namespace QELTsp2Lib

template class QELValidationPrivat::NameBase<QELTsp2Lib::TspNameTraits>;
