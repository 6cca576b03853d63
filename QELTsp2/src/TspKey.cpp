/*
 * Gives this library's key classes their members by forwarding to the key templates shared from
 * QELValidationCommon. The templates can fetch TspKeyTraits::Spec, which hands them the TSP error
 * codes and a raiser, so a failure raised in shared code leaves as a TspException. The typed
 * classes read the native OpenSSL key out of the stored m_pKey through KeyImpl.
 */
#include "QELTsp2/TspKey.h"

#include "QELTsp2/TspException.h"
#include "QELValidationCommon/KeyImpl.h"

namespace QELTsp2Lib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) {
    TspException::Throw(code, message);
}

}  // namespace

const QELValidationPrivat::KeySpec& TspKeyTraits::Spec() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; C++ makes this first construction thread-safe.
    static const QELValidationPrivat::KeySpec spec{{&QELValidationPrivat::kTspCodes, Raise}, L"TspKey"};
    return spec;
}

TspKey::~TspKey() = default;

TspKeyEC::~TspKeyEC() = default;

EC_KEY* TspKeyEC::GetKeyEC() {
    // The cast only drops the const of KeyImpl's result: this overload and the const one look up
    // the same m_pKey.
    return const_cast<EC_KEY*>(QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey));
}

const EC_KEY* TspKeyEC::GetKeyEC() const {
    return QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey);
}

TspKeyRSA::~TspKeyRSA() = default;

RSA* TspKeyRSA::GetRSA() {
    return const_cast<RSA*>(QELValidationPrivat::KeyImpl::RsaOf(m_pKey));
}

const RSA* TspKeyRSA::GetRSA() const {
    return QELValidationPrivat::KeyImpl::RsaOf(m_pKey);
}

int TspKeyRSA::GetLength() const {
    return QELValidationPrivat::KeyImpl::RsaLength(m_pKey);
}

}  // namespace QELTsp2Lib

// These stand outside QELTsp2Lib because an explicit instantiation must be placed in a namespace
// that encloses its template.
template class QELValidationPrivat::KeyBase<QELTsp2Lib::TspKeyTraits>;
template class QELValidationPrivat::TypedKey<QELTsp2Lib::TspKeyTraits, QELValidationPrivat::KeyKind::EC>;
template class QELValidationPrivat::TypedKey<QELTsp2Lib::TspKeyTraits, QELValidationPrivat::KeyKind::RSA>;

// The family's members under its own names, over the shared implementation.
namespace QELTsp2Lib {

void TspKey::ImportPEM(const char* text, const wchar_t* password) {
    // The qualified name is needed: a plain ImportPEM would call this member again and recurse
    // without end.
    KeyBase::ImportPEM(text, password);
}

void TspKey::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    KeyBase::ImportPKCS12(data, size, password);
}

void TspKey::FreeKey() {
    KeyBase::FreeKey();
}

EVP_PKEY* TspKey::CloneKey(EVP_PKEY* key) {
    return KeyBase::CloneKey(key);
}

TspKey* TspKey::CreateKey(EVP_PKEY* key) {
    return KeyBase::CreateKey(key);
}

TspKeyEC::TspKeyEC() = default;

TspKeyEC::TspKeyEC(EVP_PKEY* key) : TypedKey(key) {}

TspKeyEC::TspKeyEC(const TspKeyEC& other) = default;

TspKeyEC& TspKeyEC::operator=(const TspKeyEC& other) = default;

void TspKeyEC::ImportPEM(const char* text, const wchar_t* password) {
    TypedKey::ImportPEM(text, password);
}

void TspKeyEC::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    TypedKey::ImportPKCS12(data, size, password);
}

int TspKeyEC::GetKeyType() const {
    return TypedKey::GetKeyType();
}

TspKeyRSA::TspKeyRSA() = default;

TspKeyRSA::TspKeyRSA(EVP_PKEY* key) : TypedKey(key) {}

TspKeyRSA::TspKeyRSA(const TspKeyRSA& other) = default;

TspKeyRSA& TspKeyRSA::operator=(const TspKeyRSA& other) = default;

void TspKeyRSA::ImportPEM(const char* text, const wchar_t* password) {
    TypedKey::ImportPEM(text, password);
}

void TspKeyRSA::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    TypedKey::ImportPKCS12(data, size, password);
}

int TspKeyRSA::GetKeyType() const {
    return TypedKey::GetKeyType();
}

}  // namespace QELTsp2Lib
