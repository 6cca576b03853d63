/*
 * Binds the shared key templates to the CrlKey, CrlKeyEC and CrlKeyRSA names. CrlKeyTraits::Spec
 * hands the templates their error codes and the Raise function, so failures reported through it
 * arrive as CrlException. The members here only forward to KeyBase, TypedKey or KeyImpl, which do
 * the work on m_pKey.
 */
#include "QELGetOneCrl/CrlKey.h"

#include "QELGetOneCrl/CrlException.h"
#include "QELValidationCommon/KeyImpl.h"

namespace QELGetOneCrlLib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) {
    CrlException::Throw(code, message);
}

}  // namespace

const QELValidationPrivat::KeySpec& CrlKeyTraits::Spec() {
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid and does not depend on the start-up order of other files.
    static const QELValidationPrivat::KeySpec spec{{&QELValidationPrivat::kServiceCodes, Raise}, L"CrlKey"};
    return spec;
}

CrlKey::~CrlKey() = default;

CrlKeyEC::~CrlKeyEC() = default;

EC_KEY* CrlKeyEC::GetKeyEC() {
    // The cast only serves the non-const signature. Copies share the key, so a change through this
    // pointer would show in all of them.
    return const_cast<EC_KEY*>(QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey));
}

const EC_KEY* CrlKeyEC::GetKeyEC() const {
    return QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey);
}

CrlKeyRSA::~CrlKeyRSA() = default;

RSA* CrlKeyRSA::GetRSA() {
    return const_cast<RSA*>(QELValidationPrivat::KeyImpl::RsaOf(m_pKey));
}

const RSA* CrlKeyRSA::GetRSA() const {
    return QELValidationPrivat::KeyImpl::RsaOf(m_pKey);
}

int CrlKeyRSA::GetLength() const {
    return QELValidationPrivat::KeyImpl::RsaLength(m_pKey);
}

}  // namespace QELGetOneCrlLib

// These match the header's extern template declarations, which keep other files from instantiating
// the templates themselves; without them the link would lack the definitions.
template class QELValidationPrivat::KeyBase<QELGetOneCrlLib::CrlKeyTraits>;
template class QELValidationPrivat::TypedKey<QELGetOneCrlLib::CrlKeyTraits, QELValidationPrivat::KeyKind::EC>;
template class QELValidationPrivat::TypedKey<QELGetOneCrlLib::CrlKeyTraits, QELValidationPrivat::KeyKind::RSA>;

// The family's members under its own names, over the shared implementation.
namespace QELGetOneCrlLib {

void CrlKey::ImportPEM(const char* text, const wchar_t* password) {
    // The qualified name bypasses virtual dispatch; a plain ImportPEM call would land here again
    // and recurse without end.
    KeyBase::ImportPEM(text, password);
}

void CrlKey::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    KeyBase::ImportPKCS12(data, size, password);
}

void CrlKey::FreeKey() {
    KeyBase::FreeKey();
}

EVP_PKEY* CrlKey::CloneKey(EVP_PKEY* key) {
    return KeyBase::CloneKey(key);
}

CrlKey* CrlKey::CreateKey(EVP_PKEY* key) {
    return KeyBase::CreateKey(key);
}

CrlKeyEC::CrlKeyEC() = default;

CrlKeyEC::CrlKeyEC(EVP_PKEY* key) : TypedKey(key) {}

// Copying is left to the base, which shares the key; an owning pointer added to this class would
// need its own copy code.
CrlKeyEC::CrlKeyEC(const CrlKeyEC& other) = default;

CrlKeyEC& CrlKeyEC::operator=(const CrlKeyEC& other) = default;

void CrlKeyEC::ImportPEM(const char* text, const wchar_t* password) {
    // Goes to TypedKey, not KeyBase, because the check that refuses a key of another kind sits at
    // that level.
    TypedKey::ImportPEM(text, password);
}

void CrlKeyEC::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    TypedKey::ImportPKCS12(data, size, password);
}

int CrlKeyEC::GetKeyType() const {
    return TypedKey::GetKeyType();
}

CrlKeyRSA::CrlKeyRSA() = default;

CrlKeyRSA::CrlKeyRSA(EVP_PKEY* key) : TypedKey(key) {}

CrlKeyRSA::CrlKeyRSA(const CrlKeyRSA& other) = default;

CrlKeyRSA& CrlKeyRSA::operator=(const CrlKeyRSA& other) = default;

void CrlKeyRSA::ImportPEM(const char* text, const wchar_t* password) {
    TypedKey::ImportPEM(text, password);
}

void CrlKeyRSA::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    TypedKey::ImportPKCS12(data, size, password);
}

int CrlKeyRSA::GetKeyType() const {
    return TypedKey::GetKeyType();
}

}  // namespace QELGetOneCrlLib
