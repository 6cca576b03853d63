#include "QELTsp2/TspKey.h"

#include "QELTsp2/TspException.h"
#include "QELValidationCommon/KeyImpl.h"

namespace QELTsp2Lib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) { TspException::Throw(code, message); }

}  // namespace

const QELValidationPrivat::KeySpec& TspKeyTraits::Spec() {
    static const QELValidationPrivat::KeySpec spec{{&QELValidationPrivat::kTspCodes, Raise}, L"TspKey"};
    return spec;
}

TspKey::~TspKey() = default;

TspKeyEC::~TspKeyEC() = default;

EC_KEY* TspKeyEC::GetKeyEC() { return const_cast<EC_KEY*>(QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey)); }

const EC_KEY* TspKeyEC::GetKeyEC() const { return QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey); }

TspKeyRSA::~TspKeyRSA() = default;

RSA* TspKeyRSA::GetRSA() { return const_cast<RSA*>(QELValidationPrivat::KeyImpl::RsaOf(m_pKey)); }

const RSA* TspKeyRSA::GetRSA() const { return QELValidationPrivat::KeyImpl::RsaOf(m_pKey); }

int TspKeyRSA::GetLength() const { return QELValidationPrivat::KeyImpl::RsaLength(m_pKey); }

}  // namespace QELTsp2Lib

template class QELValidationPrivat::KeyBase<QELTsp2Lib::TspKeyTraits>;
template class QELValidationPrivat::TypedKey<QELTsp2Lib::TspKeyTraits, QELValidationPrivat::KeyKind::EC>;
template class QELValidationPrivat::TypedKey<QELTsp2Lib::TspKeyTraits, QELValidationPrivat::KeyKind::RSA>;
