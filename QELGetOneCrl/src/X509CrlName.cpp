/*
 * Builds the X.500 name class of this library from a shared name template and a traits class that
 * turns its errors into CrlException. DER export and comparison are written here on the OpenSSL
 * name held in m_pName; the remaining members forward to the template. A null m_pName means an
 * empty name.
 */
#include "QELGetOneCrl/X509CrlName.h"

#include <openssl/crypto.h>

#include "QELGetOneCrl/CrlException.h"
#include "QELValidationCommon/NameImpl.h"

namespace QELGetOneCrlLib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) {
    CrlException::Throw(code, message);
}

}  // namespace

const QELValidationPrivat::Failure& X509CrlNameTraits::Fail() {
    static const QELValidationPrivat::Failure fail{&QELValidationPrivat::kServiceCodes, Raise};
    return fail;
}

X509CrlName::~X509CrlName() = default;

// An empty name gives an empty array and no error.
qelstd::QELArray<unsigned char> X509CrlName::Export() const {
    if (!m_pName)
        return qelstd::QELArray<unsigned char>();
    // Given a null pointer, i2d_X509_NAME allocates the buffer itself and stores its address in
    // `der`.
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(m_pName, &der);
    // Takes the buffer before the length is checked, so that it is released on the throwing path
    // too.
    qelssl::OpensslBytes owned(der);
    if (length <= 0)
        X509CrlNameTraits::Fail().Raise(X509CrlNameTraits::Fail().codes->asn1Encode, L"i2d_X509_NAME() failed");
    return qelstd::QELArray<unsigned char>(der, static_cast<size_t>(length));
}

// An empty name equals nothing, not even itself.
bool X509CrlName::Equals(const X509CrlName& other) const {
    return m_pName && other.m_pName && X509_NAME_cmp(m_pName, other.m_pName) == 0;
}

}  // namespace QELGetOneCrlLib

template class QELValidationPrivat::NameBase<QELGetOneCrlLib::X509CrlNameTraits>;

// The class's members under its own names, over the shared implementation.
namespace QELGetOneCrlLib {

X509CrlName::X509CrlName() = default;

X509CrlName::X509CrlName(const X509_NAME* name) : NameBase(name) {}

X509CrlName::X509CrlName(const X509CrlName& other) = default;

X509CrlName& X509CrlName::operator=(const X509CrlName& other) = default;

void X509CrlName::Reset() {
    NameBase::Reset();
}

void X509CrlName::ParseX509Name(X509_NAME* name) {
    NameBase::ParseX509Name(name);
}

qelstd::QELBasicString<wchar_t> X509CrlName::GetStringX500() const {
    return NameBase::GetStringX500();
}

qelstd::QELArray<unsigned char> X509CrlName::GetSHA1Hash() const {
    return NameBase::GetSHA1Hash();
}

std::string X509CrlName::GetSHA1HashHex() const {
    return NameBase::GetSHA1HashHex();
}

}  // namespace QELGetOneCrlLib
