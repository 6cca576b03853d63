#include "QELGetOneCrl/CrlKey.h"

#include "QELGetOneCrl/CrlException.h"
#include "QELValidationCommon/KeyImpl.h"

namespace QELGetOneCrlLib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) { CrlException::Throw(code, message); }

}  // namespace

const QELValidationPrivat::KeySpec& CrlKeyTraits::Spec() {
    static const QELValidationPrivat::KeySpec spec{{&QELValidationPrivat::kServiceCodes, Raise}, L"CrlKey"};
    return spec;
}

CrlKey::~CrlKey() = default;

CrlKeyEC::~CrlKeyEC() = default;

EC_KEY* CrlKeyEC::GetKeyEC() { return const_cast<EC_KEY*>(QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey)); }

const EC_KEY* CrlKeyEC::GetKeyEC() const { return QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey); }

CrlKeyRSA::~CrlKeyRSA() = default;

RSA* CrlKeyRSA::GetRSA() { return const_cast<RSA*>(QELValidationPrivat::KeyImpl::RsaOf(m_pKey)); }

const RSA* CrlKeyRSA::GetRSA() const { return QELValidationPrivat::KeyImpl::RsaOf(m_pKey); }

int CrlKeyRSA::GetLength() const { return QELValidationPrivat::KeyImpl::RsaLength(m_pKey); }

}  // namespace QELGetOneCrlLib

template class QELValidationPrivat::KeyBase<QELGetOneCrlLib::CrlKeyTraits>;
template class QELValidationPrivat::TypedKey<QELGetOneCrlLib::CrlKeyTraits, QELValidationPrivat::KeyKind::EC>;
template class QELValidationPrivat::TypedKey<QELGetOneCrlLib::CrlKeyTraits, QELValidationPrivat::KeyKind::RSA>;
