#include "QELOcsp2/OcspKey.h"

#include "QELOcsp2/OcspException.h"
#include "QELValidationCommon/KeyImpl.h"

namespace QELOcsp2Lib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) { OcspException::Throw(code, message); }

}  // namespace

const QELValidationPrivat::KeySpec& OcspKeyTraits::Spec() {
    static const QELValidationPrivat::KeySpec spec{{&QELValidationPrivat::kServiceCodes, Raise}, L"OcspKey"};
    return spec;
}

OcspKey::~OcspKey() = default;

OcspKeyEC::~OcspKeyEC() = default;

EC_KEY* OcspKeyEC::GetKeyEC() { return const_cast<EC_KEY*>(QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey)); }

const EC_KEY* OcspKeyEC::GetKeyEC() const { return QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey); }

OcspKeyRSA::~OcspKeyRSA() = default;

RSA* OcspKeyRSA::GetRSA() { return const_cast<RSA*>(QELValidationPrivat::KeyImpl::RsaOf(m_pKey)); }

const RSA* OcspKeyRSA::GetRSA() const { return QELValidationPrivat::KeyImpl::RsaOf(m_pKey); }

int OcspKeyRSA::GetLength() const { return QELValidationPrivat::KeyImpl::RsaLength(m_pKey); }

}  // namespace QELOcsp2Lib

template class QELValidationPrivat::KeyBase<QELOcsp2Lib::OcspKeyTraits>;
template class QELValidationPrivat::TypedKey<QELOcsp2Lib::OcspKeyTraits, QELValidationPrivat::KeyKind::EC>;
template class QELValidationPrivat::TypedKey<QELOcsp2Lib::OcspKeyTraits, QELValidationPrivat::KeyKind::RSA>;
