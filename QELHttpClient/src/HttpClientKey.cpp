#include "QELHttpClient/HttpClientKey.h"

#include "QELHttpClient/HttpClientException.h"
#include "QELValidationCommon/KeyImpl.h"

namespace QELHttpClientLib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) { HttpClientException::Throw(code, message); }

}  // namespace

const QELValidationPrivat::KeySpec& HttpClientKeyTraits::Spec() {
    static const QELValidationPrivat::KeySpec spec{{&QELValidationPrivat::kServiceCodes, Raise}, L"HttpClientKey"};
    return spec;
}

HttpClientKey::~HttpClientKey() = default;

HttpClientKeyEC::~HttpClientKeyEC() = default;

EC_KEY* HttpClientKeyEC::GetKeyEC() { return const_cast<EC_KEY*>(QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey)); }

const EC_KEY* HttpClientKeyEC::GetKeyEC() const { return QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey); }

HttpClientKeyRSA::~HttpClientKeyRSA() = default;

RSA* HttpClientKeyRSA::GetRSA() { return const_cast<RSA*>(QELValidationPrivat::KeyImpl::RsaOf(m_pKey)); }

const RSA* HttpClientKeyRSA::GetRSA() const { return QELValidationPrivat::KeyImpl::RsaOf(m_pKey); }

int HttpClientKeyRSA::GetLength() const { return QELValidationPrivat::KeyImpl::RsaLength(m_pKey); }

}  // namespace QELHttpClientLib

template class QELValidationPrivat::KeyBase<QELHttpClientLib::HttpClientKeyTraits>;
template class QELValidationPrivat::TypedKey<QELHttpClientLib::HttpClientKeyTraits, QELValidationPrivat::KeyKind::EC>;
template class QELValidationPrivat::TypedKey<QELHttpClientLib::HttpClientKeyTraits, QELValidationPrivat::KeyKind::RSA>;
