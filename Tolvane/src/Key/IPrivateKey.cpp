#include "Tolvane/IPrivateKey.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "qel_openssl/qel_owners.hpp"

namespace TolvaneLib {

using qelstd::QELBasicString;

namespace {
// The value that SetKeySpec folds into Sign.
constexpr int kUnnamedSignBit = 0x04;
constexpr int kAllSpecBits = 0x1F;
}  // namespace

IPrivateKey::IPrivateKey() : m_keySpec(0), m_providerType(0), m_algorithm(Unknown), m_certState(-1) {}

IPrivateKey::~IPrivateKey() = default;

QELBasicString<wchar_t> IPrivateKey::GetName() {
    QELBasicString<wchar_t> reader, container;
    Utils::SplitFullContainerName(m_fullContainerName, reader, container);
    return container;
}

QELBasicString<wchar_t> IPrivateKey::GetKeyID() {
    return GetName();
}

KeyFlags IPrivateKey::GetKeySpec() {
    return static_cast<KeyFlags>(m_keySpec);
}

KeyFlags IPrivateKey::GetKeySpecExtended() {
    return GetKeySpec();
}

void IPrivateKey::SetKeySpec(KeyFlags flags) {
    int value = flags;
    if (value & kUnnamedSignBit)
        value = (value & ~kUnnamedSignBit) | Sign;
    m_keySpec = value;
}

bool IPrivateKey::IsSignatureKey() {
    return (GetKeySpec() & Sign) != 0;
}

bool IPrivateKey::IsEncryptionKey() {
    return (GetKeySpec() & SignDecrypt) != 0;
}

IPrivateKey::KeyGenerateAlgorithms IPrivateKey::GetAlg() {
    return static_cast<KeyGenerateAlgorithms>(m_algorithm);
}

qelstd::QELArray<unsigned char> IPrivateKey::GetPublicKeyHash() {
    qelstd::QELArray<unsigned char> hash;
    const qelssl::Owner<EVP_PKEY> key(GetPublicEVP_PKEY());
    if (!key)
        return hash;
    X509_PUBKEY* raw = nullptr;
    if (X509_PUBKEY_set(&raw, key.get()) != 1)
        return hash;
    const qelssl::Owner<X509_PUBKEY> info(raw);
    const unsigned char* bits = nullptr;
    int length = 0;
    if (X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, info.get()) != 1 || !bits)
        return hash;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bits, static_cast<size_t>(length), digest);
    return qelstd::QELArray<unsigned char>(qelstd::QELVector<unsigned char>(digest, sizeof digest));
}

bool IPrivateKey::HasCert() {
    try {
        return !GetCorrespondingCert().empty();
    } catch (const TolvaneException&) {
        return false;
    }
}

QELBasicString<wchar_t> IPrivateKey::GetProviderName() const {
    return m_providerName;
}

int16_t IPrivateKey::GetProviderType() const {
    return m_providerType;
}

bool IPrivateKey::Equals(const QELBasicString<wchar_t>& name, KeyFlags flags) {
    if (name != GetName() && name != GetKeyID())
        return false;
    return IsKeySpecMatche(flags);
}

bool IPrivateKey::IsKeySpecMatche(KeyFlags flags) {
    return IsKeySpecMatche(flags, GetKeySpec()) || IsKeySpecMatche(flags, GetKeySpecExtended());
}

bool IPrivateKey::IsKeySpecMatche(KeyFlags a, KeyFlags b) {
    return (a & b & kAllSpecBits) != 0 || a == b;
}

bool IPrivateKey::IsRSA() {
    return GetAlg() == RSA;
}

bool IPrivateKey::IsECC() {
    return GetAlg() == ECC;
}

}  // namespace TolvaneLib
