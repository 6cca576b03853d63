/*
 * Builds the module's key classes on templates shared with other code. OcspKeyTraits::Spec
 * supplies the error raiser and the name used there, and the members below forward to KeyBase or
 * TypedKey. Failures in the shared code can thus surface as this module's OcspException.
 */
#include "QELOcsp2/OcspKey.h"

#include "QELOcsp2/OcspException.h"
#include "QELValidationCommon/KeyImpl.h"

namespace QELOcsp2Lib {

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) {
    OcspException::Throw(code, message);
}

}  // namespace

const QELValidationPrivat::KeySpec& OcspKeyTraits::Spec() {
    // The local static is built on the first call, so it is ready even when a static object
    // elsewhere asks for it early. The reference stays valid afterwards.
    static const QELValidationPrivat::KeySpec spec{{&QELValidationPrivat::kServiceCodes, Raise}, L"OcspKey"};
    return spec;
}

OcspKey::~OcspKey() = default;

OcspKeyEC::~OcspKeyEC() = default;

EC_KEY* OcspKeyEC::GetKeyEC() {
    // Both overloads use the same lookup; the cast only removes the const that it returns.
    return const_cast<EC_KEY*>(QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey));
}

const EC_KEY* OcspKeyEC::GetKeyEC() const {
    return QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey);
}

OcspKeyRSA::~OcspKeyRSA() = default;

RSA* OcspKeyRSA::GetRSA() {
    return const_cast<RSA*>(QELValidationPrivat::KeyImpl::RsaOf(m_pKey));
}

const RSA* OcspKeyRSA::GetRSA() const {
    return QELValidationPrivat::KeyImpl::RsaOf(m_pKey);
}

int OcspKeyRSA::GetLength() const {
    return QELValidationPrivat::KeyImpl::RsaLength(m_pKey);
}

}  // namespace QELOcsp2Lib

// An explicit instantiation must stand in a namespace that encloses its template, so these lines
// are outside QELOcsp2Lib.
template class QELValidationPrivat::KeyBase<QELOcsp2Lib::OcspKeyTraits>;
template class QELValidationPrivat::TypedKey<QELOcsp2Lib::OcspKeyTraits, QELValidationPrivat::KeyKind::EC>;
template class QELValidationPrivat::TypedKey<QELOcsp2Lib::OcspKeyTraits, QELValidationPrivat::KeyKind::RSA>;

// The family's members under its own names, over the shared implementation.
namespace QELOcsp2Lib {

void OcspKey::ImportPEM(const char* text, const wchar_t* password) {
    // The qualified name is needed: a plain ImportPEM would find this very member and recurse
    // without end. The same holds for the other forwarding members below.
    KeyBase::ImportPEM(text, password);
}

void OcspKey::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    KeyBase::ImportPKCS12(data, size, password);
}

void OcspKey::FreeKey() {
    KeyBase::FreeKey();
}

EVP_PKEY* OcspKey::CloneKey(EVP_PKEY* key) {
    return KeyBase::CloneKey(key);
}

OcspKey* OcspKey::CreateKey(EVP_PKEY* key) {
    return KeyBase::CreateKey(key);
}

OcspKeyEC::OcspKeyEC() = default;

OcspKeyEC::OcspKeyEC(EVP_PKEY* key) : TypedKey(key) {}

// The copy is made by the base classes, which decide how the key itself is copied.
OcspKeyEC::OcspKeyEC(const OcspKeyEC& other) = default;

OcspKeyEC& OcspKeyEC::operator=(const OcspKeyEC& other) = default;

void OcspKeyEC::ImportPEM(const char* text, const wchar_t* password) {
    TypedKey::ImportPEM(text, password);
}

void OcspKeyEC::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    // Goes to TypedKey, not straight to KeyBase, so the EC variant of the import is the one that
    // runs.
    TypedKey::ImportPKCS12(data, size, password);
}

int OcspKeyEC::GetKeyType() const {
    return TypedKey::GetKeyType();
}

OcspKeyRSA::OcspKeyRSA() = default;

OcspKeyRSA::OcspKeyRSA(EVP_PKEY* key) : TypedKey(key) {}

OcspKeyRSA::OcspKeyRSA(const OcspKeyRSA& other) = default;

OcspKeyRSA& OcspKeyRSA::operator=(const OcspKeyRSA& other) = default;

void OcspKeyRSA::ImportPEM(const char* text, const wchar_t* password) {
    TypedKey::ImportPEM(text, password);
}

void OcspKeyRSA::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    TypedKey::ImportPKCS12(data, size, password);
}

int OcspKeyRSA::GetKeyType() const {
    return TypedKey::GetKeyType();
}

}  // namespace QELOcsp2Lib
