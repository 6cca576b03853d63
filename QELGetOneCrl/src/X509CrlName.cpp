#include "QELGetOneCrl/X509CrlName.h"

#include <openssl/crypto.h>

#include "QELGetOneCrl/CrlException.h"
#include "QELValidationCommon/NameImpl.h"

namespace QELGetOneCrlLib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) { CrlException::Throw(code, message); }

}  // namespace

const QELValidationPrivat::Failure& X509CrlNameTraits::Fail() {
    static const QELValidationPrivat::Failure fail{&QELValidationPrivat::kServiceCodes, Raise};
    return fail;
}

X509CrlName::~X509CrlName() = default;

qelstd::QELArray<unsigned char> X509CrlName::Export() const {
    if (!m_pName)
        return qelstd::QELArray<unsigned char>();
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(m_pName, &der);
    if (length <= 0)
        X509CrlNameTraits::Fail().Raise(X509CrlNameTraits::Fail().codes->asn1Encode, L"i2d_X509_NAME() failed");
    qelstd::QELArray<unsigned char> out(der, static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

bool X509CrlName::Equals(const X509CrlName& other) const {
    return m_pName && other.m_pName && X509_NAME_cmp(m_pName, other.m_pName) == 0;
}

}  // namespace QELGetOneCrlLib

template class QELValidationPrivat::NameBase<QELGetOneCrlLib::X509CrlNameTraits>;
