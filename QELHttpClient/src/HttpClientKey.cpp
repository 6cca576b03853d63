/*
 * Binds the shared key implementation to this library's key classes. HttpClientKeyTraits supplies
 * the class names and, through Spec, the failure codes and the function that throws, so errors
 * found in shared code surface as HttpClientException. The methods forward to KeyBase or TypedKey,
 * or read the OpenSSL key in m_pKey through KeyImpl; the classes add no data of their own.
 */
#include "QELHttpClient/HttpClientKey.h"

#include "QELHttpClient/HttpClientException.h"
#include "QELValidationCommon/KeyImpl.h"

namespace QELHttpClientLib {

namespace {

// Called by the shared code to report a failure; it must not return, as it is declared noreturn.
[[noreturn]] void Raise(int code, const wchar_t* message) {
    HttpClientException::Throw(code, message);
}

}  // namespace

// Built at the first call and kept until program exit, so the reference may be held and a call
// during static initialisation works too.
const QELValidationPrivat::KeySpec& HttpClientKeyTraits::Spec() {
    static const QELValidationPrivat::KeySpec spec{{&QELValidationPrivat::kServiceCodes, Raise}, L"HttpClientKey"};
    return spec;
}

HttpClientKey::~HttpClientKey() = default;

HttpClientKeyEC::~HttpClientKeyEC() = default;

// The cast changes the type only. The pointer belongs to the held key, and FreeKey or a new import
// drops this object's reference, after which it may dangle.
EC_KEY* HttpClientKeyEC::GetKeyEC() {
    return const_cast<EC_KEY*>(QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey));
}

const EC_KEY* HttpClientKeyEC::GetKeyEC() const {
    return QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey);
}

HttpClientKeyRSA::~HttpClientKeyRSA() = default;

RSA* HttpClientKeyRSA::GetRSA() {
    return const_cast<RSA*>(QELValidationPrivat::KeyImpl::RsaOf(m_pKey));
}

const RSA* HttpClientKeyRSA::GetRSA() const {
    return QELValidationPrivat::KeyImpl::RsaOf(m_pKey);
}

// A 2048-bit key gives 256.
int HttpClientKeyRSA::GetLength() const {
    return QELValidationPrivat::KeyImpl::RsaLength(m_pKey);
}

}  // namespace QELHttpClientLib

// The header declares these three instantiations extern, so the files including it rely on the
// definitions made here.
template class QELValidationPrivat::KeyBase<QELHttpClientLib::HttpClientKeyTraits>;
template class QELValidationPrivat::TypedKey<QELHttpClientLib::HttpClientKeyTraits, QELValidationPrivat::KeyKind::EC>;
template class QELValidationPrivat::TypedKey<QELHttpClientLib::HttpClientKeyTraits, QELValidationPrivat::KeyKind::RSA>;

// The family's members under its own names, over the shared implementation.
namespace QELHttpClientLib {

// The qualified name bypasses virtual dispatch; a plain ImportPEM call would come back here
// without end. The other forwarders depend on this as well.
void HttpClientKey::ImportPEM(const char* text, const wchar_t* password) {
    KeyBase::ImportPEM(text, password);
}

void HttpClientKey::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    KeyBase::ImportPKCS12(data, size, password);
}

void HttpClientKey::FreeKey() {
    KeyBase::FreeKey();
}

EVP_PKEY* HttpClientKey::CloneKey(EVP_PKEY* key) {
    return KeyBase::CloneKey(key);
}

HttpClientKey* HttpClientKey::CreateKey(EVP_PKEY* key) {
    return KeyBase::CreateKey(key);
}

HttpClientKeyEC::HttpClientKeyEC() = default;

// Given an RSA key, the object stays without one: GetKeyType then returns 0 and GetKeyEC null.
HttpClientKeyEC::HttpClientKeyEC(EVP_PKEY* key) : TypedKey(key) {}

HttpClientKeyEC::HttpClientKeyEC(const HttpClientKeyEC& other) = default;

HttpClientKeyEC& HttpClientKeyEC::operator=(const HttpClientKeyEC& other) = default;

// TypedKey's version is the one that checks the kind; calling KeyBase's instead would let an RSA
// key into an EC object.
void HttpClientKeyEC::ImportPEM(const char* text, const wchar_t* password) {
    TypedKey::ImportPEM(text, password);
}

void HttpClientKeyEC::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    TypedKey::ImportPKCS12(data, size, password);
}

int HttpClientKeyEC::GetKeyType() const {
    return TypedKey::GetKeyType();
}

HttpClientKeyRSA::HttpClientKeyRSA() = default;

HttpClientKeyRSA::HttpClientKeyRSA(EVP_PKEY* key) : TypedKey(key) {}

HttpClientKeyRSA::HttpClientKeyRSA(const HttpClientKeyRSA& other) = default;

HttpClientKeyRSA& HttpClientKeyRSA::operator=(const HttpClientKeyRSA& other) = default;

void HttpClientKeyRSA::ImportPEM(const char* text, const wchar_t* password) {
    TypedKey::ImportPEM(text, password);
}

void HttpClientKeyRSA::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    TypedKey::ImportPKCS12(data, size, password);
}

int HttpClientKeyRSA::GetKeyType() const {
    return TypedKey::GetKeyType();
}

}  // namespace QELHttpClientLib
