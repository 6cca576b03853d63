#pragma once
// Shared pieces of the key families (see KeyFamily.h).
#include <openssl/pkcs12.h>
#include <openssl/types.h>

#include <string>

#include "QELValidationCommon/Failure.h"
#include "QELValidationCommon/KeyFamily.h"

namespace QELValidationPrivat {

// A key family's failure rules: its exception codes and the class name that
// starts the messages ("TspKey" gives "TspKey - pszKey=NULL").
struct KeySpec {
    Failure fail;
    const wchar_t* className;
};

namespace KeyImpl {

// The password as ASCII for OpenSSL: `*useIt` false for a null password;
// fails with passwordChars when a character is outside ASCII. The caller
// wipes the result.
std::string PreparePassword(const Failure& fail, const wchar_t* password, bool* useIt);
// Overwrites and empties a password copy.
void Wipe(std::string& secret);

// OpenSSL's error queue after a failed read: does it show a wrong password?
// The queue is emptied.
bool QueueShowsWrongPassword();

// The checks and the memory BIO of ImportPEM (fails with badParam or outOfMemory).
BIO* PemInput(const KeySpec& spec, const char* text);
// Reads the first private key of `bio` (freed here); fails with
// passwordChars, wrongPassword or privateKey.
EVP_PKEY* ReadPemKey(const KeySpec& spec, BIO* bio, const wchar_t* password);
// The same with the password already prepared (ASCII, or null for none);
// the text is handed to OpenSSL and not copied.
EVP_PKEY* ReadPemKeyAscii(const KeySpec& spec, BIO* bio, const char* password);

// The checks and the decoded structure of ImportPKCS12 (badParam, pkcs12Decode).
PKCS12* Pkcs12Input(const KeySpec& spec, const unsigned char* data, long size);
// The private key of `p12` (freed here); fails with passwordChars,
// wrongPassword, pkcs12Parse or privateKey (no key in the file).
EVP_PKEY* ReadPkcs12Key(const KeySpec& spec, PKCS12* p12, const wchar_t* password);
EVP_PKEY* ReadPkcs12KeyAscii(const KeySpec& spec, PKCS12* p12, const char* password);

bool IsKind(const EVP_PKEY* key, KeyKind kind);
int KeyType(const EVP_PKEY* key, KeyKind kind);
EVP_PKEY* Reference(EVP_PKEY* key);  // null when the count cannot be raised
void Release(EVP_PKEY* key);

}  // namespace KeyImpl

// ---- template members; included by the library that instantiates them ----

template <class Traits>
KeyBase<Traits>::~KeyBase() = default;

template <class Traits>
void KeyBase<Traits>::ImportPEM(const char* text, const wchar_t* password) {
    const KeySpec& spec = Traits::Spec();
    BIO* bio = KeyImpl::PemInput(spec, text);
    FreeKey();
    m_pKey = KeyImpl::ReadPemKey(spec, bio, password);
}

template <class Traits>
void KeyBase<Traits>::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    const KeySpec& spec = Traits::Spec();
    PKCS12* p12 = KeyImpl::Pkcs12Input(spec, data, size);
    FreeKey();
    m_pKey = KeyImpl::ReadPkcs12Key(spec, p12, password);
}

template <class Traits>
void KeyBase<Traits>::FreeKey() {
    KeyImpl::Release(m_pKey);
    m_pKey = nullptr;
}

template <class Traits>
EVP_PKEY* KeyBase<Traits>::CloneKey(EVP_PKEY* key) {
    return KeyImpl::Reference(key);
}

template <class Traits>
typename Traits::Key* KeyBase<Traits>::CreateKey(EVP_PKEY* key) {
    if (KeyImpl::IsKind(key, KeyKind::RSA))
        return new typename Traits::KeyRSA(key);
    if (KeyImpl::IsKind(key, KeyKind::EC))
        return new typename Traits::KeyEC(key);
    return nullptr;
}

template <class Traits, KeyKind Kind>
TypedKey<Traits, Kind>::TypedKey() {}  // not "= default": clang would not emit it in the instantiation

template <class Traits, KeyKind Kind>
TypedKey<Traits, Kind>::TypedKey(EVP_PKEY* key) {
    Adopt(key);
}

template <class Traits, KeyKind Kind>
TypedKey<Traits, Kind>::TypedKey(const TypedKey& other) : Traits::Key(other) {
    Adopt(other.m_pKey);
}

template <class Traits, KeyKind Kind>
TypedKey<Traits, Kind>& TypedKey<Traits, Kind>::operator=(const TypedKey& other) {
    EVP_PKEY* incoming = other.m_pKey;  // read first: `other` may be this object
    EVP_PKEY* old = this->m_pKey;
    this->m_pKey = nullptr;
    Adopt(incoming);  // the new reference first, then the old one goes
    KeyImpl::Release(old);
    return *this;
}

template <class Traits, KeyKind Kind>
TypedKey<Traits, Kind>::~TypedKey() {
    this->FreeKey();
}

template <class Traits, KeyKind Kind>
void TypedKey<Traits, Kind>::Adopt(EVP_PKEY* key) {
    if (KeyImpl::IsKind(key, Kind))
        this->m_pKey = KeyImpl::Reference(key);
}

template <class Traits, KeyKind Kind>
void TypedKey<Traits, Kind>::ImportPEM(const char* text, const wchar_t* password) {
    Traits::Key::ImportPEM(text, password);
    if (!KeyImpl::IsKind(this->m_pKey, Kind)) {
        this->FreeKey();
        Traits::Spec().fail.Raise(Traits::Spec().fail.codes->privateKey);
    }
}

template <class Traits, KeyKind Kind>
void TypedKey<Traits, Kind>::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    Traits::Key::ImportPKCS12(data, size, password);
    if (!KeyImpl::IsKind(this->m_pKey, Kind)) {
        this->FreeKey();
        Traits::Spec().fail.Raise(Traits::Spec().fail.codes->privateKey);
    }
}

template <class Traits, KeyKind Kind>
int TypedKey<Traits, Kind>::GetKeyType() const {
    return KeyImpl::KeyType(this->m_pKey, Kind);
}

}  // namespace QELValidationPrivat

namespace QELValidationPrivat {
namespace KeyImpl {

// The legacy key structures inside a key (null without one), for the EC and
// RSA classes' accessors. On provider keys OpenSSL returns a cached copy:
// callers must not modify it.
const EC_KEY* EcKeyOf(const EVP_PKEY* key);
const RSA* RsaOf(const EVP_PKEY* key);
// The RSA modulus size in bytes, 0 without an RSA key.
int RsaLength(const EVP_PKEY* key);

}  // namespace KeyImpl
}  // namespace QELValidationPrivat
