// Software key pairs written onto the current card: a private-key object and
// a public-key object made with C_CreateObject from an OpenSSL RSA or EC key.
//
// The secret parts (RSA private exponent, EC private scalar) exist only in
// buffers that are overwritten when they go: the byte arrays here, the
// attribute values of the templates and the encoded template the access
// layer hands to the module (AttributeTemplate).
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <utility>
#include <vector>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELLogging/Log.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/PrivateKeyPkcs11.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"
#include "framework/Trace.h"
#include "qel_openssl/qel_owners.hpp"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;
using Bytes = qelstd::QELArray<unsigned char>;

namespace {

constexpr unsigned int kSign = 0x1;
constexpr unsigned int kDecrypt = 0x2;
constexpr unsigned int kExportable = 0x20;
constexpr unsigned int kWrap = 0x4000;
constexpr unsigned int kWrapWithTrusted = 0x8000;
constexpr unsigned int kTrusted = 0x10000;

// A byte array holding a secret: overwritten and released when it goes.
class SecretBytes {
public:
    explicit SecretBytes(Bytes bytes) : m_bytes(std::move(bytes)) {}
    ~SecretBytes() { QELCertMgrc::ReleaseAttributeValue(m_bytes); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    const Bytes& Get() const { return m_bytes; }

private:
    Bytes m_bytes;
};

Bytes ToBytes(std::vector<unsigned char> bytes) {
    return Bytes(qelstd::QELVector<unsigned char>(std::move(bytes)));
}

// The usage and storage attributes of both objects; every one is written,
// true or false by its flag.
void FillAttributes(QELCertMgrc::PublicKey& publicKey, QELCertMgrc::PrivateKey& privateKey,
                    const QELBasicString<wchar_t>& name, unsigned int keyFlags) {
    auto flag = [keyFlags](unsigned int bit) { return (keyFlags & bit) != 0; };

    publicKey.m_token.SetValue(true);
    publicKey.m_private.SetValue(false);
    publicKey.m_modifiable.SetValue(false);
    publicKey.m_label.SetValue(name);
    publicKey.m_verify.SetValue(flag(kSign));
    publicKey.m_encrypt.SetValue(flag(kDecrypt));
    publicKey.m_wrap.SetValue(flag(kWrap));
    publicKey.m_trusted.SetValue(flag(kTrusted));

    privateKey.m_token.SetValue(true);
    privateKey.m_private.SetValue(true);
    privateKey.m_modifiable.SetValue(false);
    privateKey.m_label.SetValue(name);
    privateKey.m_sign.SetValue(flag(kSign));
    privateKey.m_decrypt.SetValue(flag(kDecrypt));
    privateKey.m_unwrap.SetValue(flag(kWrap));
    privateKey.m_extractable.SetValue(flag(kExportable));
    privateKey.m_sensitive.SetValue(!flag(kExportable));
    privateKey.m_wrapWithTrusted.SetValue(flag(kWrapWithTrusted));
}

// The public-key hash (SHA-1 of the subjectPublicKey contents, RFC 5280
// section 4.2.1.2 method 1) of an OpenSSL key put into an EVP_PKEY.
template <class Assign>
Bytes PublicKeyHash(Assign assign) {
    const qelssl::Owner<EVP_PKEY> key(EVP_PKEY_new());
    if (!key || assign(key.get()) != 1)
        TolvaneException::ThrowAndLog(101, L"Can not put the imported key into EVP_PKEY!", 0);
    return GetPublicKeyHashFromEVP_KEY(key.get());
}

}  // namespace

KeyPtr ProviderPkcs11::ImportRSAKey(rsa_st* key, int, const QELBasicString<wchar_t>& name, unsigned int keyFlags) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CheckCardValid();
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    const BIGNUM* d = nullptr;
    if (key)
        RSA_get0_key(key, &n, &e, &d);
    if (!n || !e || !d)
        TolvaneException::ThrowAndLog(102, L"Can not get key params from RSA key!", 0);

    QELCertMgrc::RSAPublicKey publicKey;
    QELCertMgrc::RSAPrivateKey privateKey;
    FillAttributes(publicKey, privateKey, name, keyFlags);
    const Bytes modulus = BN2ByteArray(n);
    publicKey.m_modulus.SetValue(modulus);
    // CKA_MODULUS_BITS is not written: PKCS#11 v2.40 section 2.1.2 forbids it
    // in C_CreateObject (the token derives it from CKA_MODULUS), and a module
    // answers CKR_TEMPLATE_INCONSISTENT.
    publicKey.m_publicExponent.SetValue(BN2ByteArray(e));
    privateKey.m_modulus.SetValue(modulus);
    // The public exponent on the private object too (PKCS#11 lets it be
    // there): a module that blinds its RSA operations needs it, and SoftHSM2
    // refuses to sign without it.
    privateKey.m_publicExponent.SetValue(BN2ByteArray(e));
    {
        const SecretBytes exponent(BN2ByteArray(d));
        privateKey.m_privateExponent.SetValue(exponent.Get());
    }
    if (!IsCardloft()) {
        const Bytes id = PublicKeyHash([key](EVP_PKEY* pkey) { return EVP_PKEY_set1_RSA(pkey, key); });
        publicKey.m_id.SetValue(id);
        privateKey.m_id.SetValue(id);
    }
    return CreateKeyPair(publicKey, privateKey);
}

KeyPtr ProviderPkcs11::ImportECCKey(ec_key_st* key, int, const QELBasicString<wchar_t>& name, unsigned int keyFlags) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CheckCardValid();
    const EC_GROUP* group = key ? EC_KEY_get0_group(key) : nullptr;

    // The named curve's OBJECT IDENTIFIER in DER (tag, length, contents).
    Bytes parameters;
    {
        const ASN1_OBJECT* curve = group ? OBJ_nid2obj(EC_GROUP_get_curve_name(group)) : nullptr;
        unsigned char* der = nullptr;
        const int length = curve ? i2d_ASN1_OBJECT(curve, &der) : 0;
        const qelssl::OpensslBytes owned(der);
        if (length <= 0 || !der || OBJ_length(curve) == 0)
            TolvaneException::ThrowAndLog(102, L"Couldn't decode EC_KEY curve OID", 0);
        parameters = ToBytes(std::vector<unsigned char>(der, der + length));
    }

    // The public point, uncompressed (0x04, X, Y).
    const EC_POINT* point = group ? EC_KEY_get0_public_key(key) : nullptr;
    const qelssl::Owner<BN_CTX> context(BN_CTX_new());
    const size_t pointLength =
        point ? EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, context.get()) : 0;
    if (pointLength == 0)
        TolvaneException::ThrowAndLog(102, L"Failed to get bufsize for EC pubkey", 0);
    std::vector<unsigned char> encoded(pointLength);
    if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                           context.get()) == 0)
        TolvaneException::ThrowAndLog(102, L"Failed to convert EC pubkey", 0);

    const BIGNUM* scalar = EC_KEY_get0_private_key(key);
    if (!scalar)
        TolvaneException::ThrowAndLog(102, L"Can not get private key from EC key!", 0);

    QELCertMgrc::ECPublicKey publicKey;
    QELCertMgrc::ECPrivateKey privateKey;
    FillAttributes(publicKey, privateKey, name, keyFlags);
    publicKey.m_ecParams.SetValue(parameters);
    publicKey.m_ecPoint.SetValue(ToBytes(std::move(encoded)));
    // PKCS#11 v2.40 section 2.3.4 requires CKA_EC_PARAMS on an EC private
    // key that C_CreateObject makes: without it a module answers
    // CKR_TEMPLATE_INCOMPLETE.
    privateKey.m_ecParams.SetValue(parameters);
    {
        // Big-endian, in as many bytes as the scalar's bits need.
        const SecretBytes value(BN2ByteArray(scalar));
        privateKey.m_value.SetValue(value.Get());
    }
    if (!IsCardloft()) {
        const Bytes id = PublicKeyHash([key](EVP_PKEY* pkey) { return EVP_PKEY_set1_EC_KEY(pkey, key); });
        publicKey.m_id.SetValue(id);
        privateKey.m_id.SetValue(id);
    }
    return CreateKeyPair(publicKey, privateKey);
}

KeyPtr ProviderPkcs11::CreateKeyPair(QELCertMgrc::PublicKey& publicTemplate, QELCertMgrc::PrivateKey& privateTemplate) {
    Log::Debug() << L"Public template atributes: ";
    LogAttributes(&publicTemplate);
    std::unique_ptr<QELCertMgrc::Object> privateObject;
    std::unique_ptr<QELCertMgrc::Object> publicObject;
    try {
        privateObject = CreateObject(privateTemplate);
    } catch (const QELCertMgrc::Exceptions::CardOutOfMemory& e) {
        TolvaneException::ThrowAndLog(229, e.ToString(), 0);
    }
    try {
        publicObject = CreateObject(publicTemplate);
    } catch (const qelstd::QELException& e) {
        // A private key without its public key could never be found, used or
        // deleted through this library: it goes again before the failure is
        // reported (a full card would otherwise gain one orphan per retry).
        try {
            if (privateObject)
                m_card.DestroyObject(privateObject.get());
        } catch (const qelstd::QELException& cleanup) {
            Log::Warning() << L"Can not remove the private key after a failed import: " << cleanup.ToString();
        }
        if (dynamic_cast<const QELCertMgrc::Exceptions::CardOutOfMemory*>(&e))
            TolvaneException::ThrowAndLog(229, e.ToString(), 0);
        throw;
    }
    privateObject.reset();
    auto* created = dynamic_cast<QELCertMgrc::PublicKey*>(publicObject.get());
    if (!created)
        TolvaneException::ThrowAndLog(101, L"The token did not return the imported public key!", 0);
    publicObject.release();
    return std::make_shared<PrivateKeyPkcs11>(*this, std::unique_ptr<QELCertMgrc::PublicKey>(created), Bytes());
}

}  // namespace TolvaneLib
