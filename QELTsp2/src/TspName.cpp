/*
 * Supplies the members of an X.509 name class by forwarding to a shared NameBase template. The
 * traits hand the template its error codes and Raise, which turns a failure in shared code into a
 * TspException. Parsing, the X.500 string and the SHA-1 hashes are worked out in that base.
 */
#include "QELTsp2/TspName.h"

#include "QELTsp2/TspException.h"
#include "QELValidationCommon/NameImpl.h"

namespace QELTsp2Lib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) {
    TspException::Throw(code, message);
}

}  // namespace

const QELValidationPrivat::Failure& TspNameTraits::Fail() {
    static const QELValidationPrivat::Failure fail{&QELValidationPrivat::kTspCodes, Raise};
    return fail;
}

TspName::~TspName() = default;

}  // namespace QELTsp2Lib

template class QELValidationPrivat::NameBase<QELTsp2Lib::TspNameTraits>;

// The class's members under its own names, over the shared implementation.
namespace QELTsp2Lib {

TspName::TspName() = default;

TspName::TspName(const X509_NAME* name) : NameBase(name) {}

TspName::TspName(const TspName& other) = default;

TspName& TspName::operator=(const TspName& other) = default;

TspName::TspName(TspName&& other) noexcept = default;

TspName& TspName::operator=(TspName&& other) noexcept = default;

void TspName::Reset() {
    // Must stay qualified: an unqualified Reset would call this same function endlessly.
    NameBase::Reset();
}

void TspName::ParseX509Name(X509_NAME* name) {
    NameBase::ParseX509Name(name);
}

qelstd::QELBasicString<wchar_t> TspName::GetStringX500() const {
    return NameBase::GetStringX500();
}

qelstd::QELArray<unsigned char> TspName::GetSHA1Hash() const {
    return NameBase::GetSHA1Hash();
}

std::string TspName::GetSHA1HashHex() const {
    return NameBase::GetSHA1HashHex();
}

}  // namespace QELTsp2Lib
