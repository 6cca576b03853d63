#pragma once
// Asymmetric keys of the card core. Public keys hold their values and
// verify and encrypt in software; private keys never leave the card and
// run their operations through a reader/card pair; key pairs join one of
// each. A key is either bound to a card record (flag 0, by the record's
// object id, looked up again on every operation) or holds values set by
// the caller. Operations return card-core result codes and do not log.
//
// Attribute flags written (all others, the CryptokiID and its length
// cleared); record flags 0x80 eSign key, 0x40 client key, 0x10 needed for
// eSign key generation:
//   public key from a record      0 2 4 7  0x80: +9 -4; 0x40: +8, with 0x10 -4
//   private key from a record     0 1 5 6  0x80: +9 -5; 0x40: +8, with 0x10 -5
//   key pair (private record's)   0 1 4 5 6 7  0x80: +9 -4 -5; 0x40: +8, with 0x10 -4 -5
//   public key from values        2 4 7, card object id 0
#include <cstdint>
#include <memory>
#include <utility>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/CryptoSchemes.h"
#include "QELCardloftCore/Key.h"
#include "QELCardloftCore/KeyParam.h"

namespace Cardloft::Core {

class Hash;
class ReaderCardPair;
class CardPublicKey;
class CardPublicKeyRecord;
class CardPrivateKeyRecord;

class QELCARDLOFTCORE_EXPORT AsymPublicKey : public Key {
public:
    ~AsymPublicKey() override;

    // A null output asks for the size (*outputLength).
    virtual int Encrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                        unsigned int* outputLength, EncryptionScheme scheme) = 0;
    virtual int Verify(Hash* hash, const unsigned char* signature, unsigned int signatureLength,
                       SignatureScheme scheme) = 0;
    virtual int Verify(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
                       unsigned int signatureLength) = 0;
    virtual int SetKeyTypeSpecificParameters(CardPublicKey* key) = 0;

    // Values from the card key, binding to the record; 101 for a null.
    int SetPublicKey(CardPublicKeyRecord* record, CardPublicKey* key);
    // The bound record on the pair's public-key list; null when unbound.
    CardPublicKeyRecord* GetCardPublicKeyRecord(ReaderCardPair* pair) const;
    // The record's label as UTF-8 (empty without pair or record).
    const char* GetAttrLabel(ReaderCardPair* pair, unsigned int& length);
    // The record's ID when it has one, else the CryptokiID.
    const unsigned char* GetAttrId(ReaderCardPair* pair, unsigned int& length);
    void SetSignatureType() { m_signature = true; }
    bool IsSignatureType() const { return m_signature; }
    // Unbinds: flags 2, 4 and 7 only, no CryptokiID, card object id 0.
    void ResetCoreParameters();
    // The flags of a public key bound to a record with these flags.
    void BindToRecord(unsigned int objectId, uint32_t recordFlags);

protected:
    explicit AsymPublicKey(KeyType type);

private:
    bool m_signature;
    char m_label[256];
};

class QELCARDLOFTCORE_EXPORT RsaPublicKey : public AsymPublicKey {
public:
    RsaPublicKey();
    ~RsaPublicKey() override;

    // 101 for a null or empty part, nothing changed; 100 when memory runs
    // out (both values left empty).
    int SetPublicKey(const unsigned char* modulus, unsigned int modulusLength, const unsigned char* exponent,
                     unsigned int exponentLength);
    using AsymPublicKey::SetPublicKey;
    // A PEM "PUBLIC KEY": 101 unreadable, 104 for a key above 4096 bits.
    int SetPublicKeyInPEM(const char* pem);

    // Scheme 0 PKCS#1 v1.5, 1 OAEP with SHA-256 (hash and MGF1), empty label.
    int Encrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output, unsigned int* outputLength,
                EncryptionScheme scheme) override;
    // Scheme 0 PKCS#1 v1.5, 1 PSS with salt length equal to the digest's; 0
    // verified, 109 not.
    int Verify(Hash* hash, const unsigned char* signature, unsigned int signatureLength,
               SignatureScheme scheme) override;
    // The content of a PKCS#1 v1.5 type 1 block against the data.
    int Verify(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
               unsigned int signatureLength) override;
    int SetKeyTypeSpecificParameters(CardPublicKey* key) override;

    const unsigned char* GetModulus() const { return m_modulus.get(); }
    unsigned int GetModulusSize() const { return m_modulusLength; }
    const unsigned char* GetExponent() const { return m_exponent.get(); }
    unsigned int GetExponentSize() const { return m_exponentLength; }

private:
    std::unique_ptr<unsigned char[]> m_modulus;
    uint32_t m_modulusLength;
    std::unique_ptr<unsigned char[]> m_exponent;
    uint32_t m_exponentLength;
};

class QELCARDLOFTCORE_EXPORT EccPublicKey : public AsymPublicKey {
public:
    EccPublicKey();
    ~EccPublicKey() override;

    int SetPublicKey(CurveType curve, const unsigned char* point, unsigned int length);
    int SetPublicKey(int curveNid, const unsigned char* point, unsigned int length);
    using AsymPublicKey::SetPublicKey;

    // ECDH (scheme 2 only): the input is the caller's private scalar; the
    // output the shared X coordinate.
    int Encrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output, unsigned int* outputLength,
                EncryptionScheme scheme) override;
    // ECDSA (scheme 2 only) over the hash's digest.
    int Verify(Hash* hash, const unsigned char* signature, unsigned int signatureLength,
               SignatureScheme scheme) override;
    // Digest and signature r||s.
    int Verify(const unsigned char* digest, unsigned int digestLength, const unsigned char* signature,
               unsigned int signatureLength) override;
    int SetKeyTypeSpecificParameters(CardPublicKey* key) override;
    int ECDH(const unsigned char* input, unsigned int inputLength, unsigned char* output, unsigned int* outputLength) {
        return Encrypt(input, inputLength, output, outputLength, EncryptionSchemeEcdh);
    }

    int GetCurveNID() const { return m_curveNid; }
    std::pair<bool, CurveType> GetCurveType() const;
    const unsigned char* GetECPoint() const { return m_point.get(); }
    unsigned int GetECPointSize() const { return m_pointLength; }

private:
    int32_t m_curveNid;
    std::unique_ptr<unsigned char[]> m_point;
    uint32_t m_pointLength;
};

class QELCARDLOFTCORE_EXPORT AsymPrivateKey : public Key {
public:
    ~AsymPrivateKey() override;

    // The matching public key read from the card, owned by the caller; null
    // on any failure.
    virtual AsymPublicKey* GetPublicKey(ReaderCardPair* pair);
    virtual AsymPublicKey* CreateNewPublicKey() const = 0;

    int SetPrivateKey(CardPrivateKeyRecord* record);
    CardPrivateKeyRecord* GetCardPrivateKeyRecord(ReaderCardPair* pair) const;
    // On the card through the pair; 106 for an unbound key or a record that
    // is gone, else the pair's result.
    int Sign(ReaderCardPair* pair, Hash* hash, unsigned char* output, unsigned int* outputLength,
             SignatureScheme scheme);
    int Sign(ReaderCardPair* pair, const unsigned char* data, unsigned int dataLength, unsigned char* output,
             unsigned int* outputLength, SignatureScheme scheme);
    int Decrypt(ReaderCardPair* pair, unsigned char* input, unsigned int inputLength, unsigned char* output,
                unsigned int* outputLength, EncryptionScheme scheme);
    const char* GetAttrLabel(ReaderCardPair* pair, unsigned int& length);
    const unsigned char* GetAttrId(ReaderCardPair* pair, unsigned int& length);
    // The flags of a private key bound to a record with these flags.
    void BindToRecord(unsigned int objectId, uint32_t recordFlags);

protected:
    explicit AsymPrivateKey(KeyType type);

private:
    char m_label[256];
};

class QELCARDLOFTCORE_EXPORT RsaPrivateKey : public AsymPrivateKey {
public:
    RsaPrivateKey();
    AsymPublicKey* CreateNewPublicKey() const override;
};

class QELCARDLOFTCORE_EXPORT EccPrivateKey : public AsymPrivateKey {
public:
    EccPrivateKey();
    AsymPublicKey* CreateNewPublicKey() const override;
    // The card's shared secret with the peer's public point given as input.
    int ECDH(ReaderCardPair* pair, unsigned char* input, unsigned int inputLength, unsigned char* output,
             unsigned int* outputLength) {
        return Decrypt(pair, input, inputLength, output, outputLength, EncryptionSchemeEcdh);
    }
};

class QELCARDLOFTCORE_EXPORT AsymKeyPair : public Key {
public:
    ~AsymKeyPair() override;
    virtual AsymPublicKey* GetPublicKey() = 0;
    virtual AsymPrivateKey* GetPrivateKey() = 0;

    int SetKeyPair(CardPublicKeyRecord* publicRecord, CardPublicKey* publicKey, CardPrivateKeyRecord* privateRecord);
    int Encrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output, unsigned int* outputLength,
                EncryptionScheme scheme);
    int Verify(Hash* hash, const unsigned char* signature, unsigned int signatureLength, SignatureScheme scheme);
    int Verify(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
               unsigned int signatureLength);
    void SetSignatureType();
    bool IsSignatureType();
    CardPublicKeyRecord* GetCardPublicKeyRecord(ReaderCardPair* pair);
    CardPrivateKeyRecord* GetCardPrivateKeyRecord(ReaderCardPair* pair);
    int Sign(ReaderCardPair* pair, Hash* hash, unsigned char* output, unsigned int* outputLength,
             SignatureScheme scheme);
    int Sign(ReaderCardPair* pair, const unsigned char* data, unsigned int dataLength, unsigned char* output,
             unsigned int* outputLength, SignatureScheme scheme);
    int Decrypt(ReaderCardPair* pair, unsigned char* input, unsigned int inputLength, unsigned char* output,
                unsigned int* outputLength, EncryptionScheme scheme);

protected:
    explicit AsymKeyPair(KeyType type) : Key(type) {}
};

class QELCARDLOFTCORE_EXPORT RsaKeyPair : public AsymKeyPair {
public:
    RsaKeyPair();
    AsymPublicKey* GetPublicKey() override { return &m_public; }
    AsymPrivateKey* GetPrivateKey() override { return &m_private; }
    const unsigned char* GetModulus() const { return m_public.GetModulus(); }
    unsigned int GetModulusSize() const { return m_public.GetModulusSize(); }
    const unsigned char* GetExponent() const { return m_public.GetExponent(); }
    unsigned int GetExponentSize() const { return m_public.GetExponentSize(); }

private:
    RsaPublicKey m_public;
    RsaPrivateKey m_private;
};

class QELCARDLOFTCORE_EXPORT EccKeyPair : public AsymKeyPair {
public:
    EccKeyPair();
    AsymPublicKey* GetPublicKey() override { return &m_public; }
    AsymPrivateKey* GetPrivateKey() override { return &m_private; }
    int GetCurveNID() const { return m_public.GetCurveNID(); }
    std::pair<bool, CurveType> GetCurveType() const { return m_public.GetCurveType(); }
    const unsigned char* GetECPoint() const { return m_public.GetECPoint(); }
    unsigned int GetECPointSize() const { return m_public.GetECPointSize(); }
    int ECDH(const unsigned char* input, unsigned int inputLength, unsigned char* output, unsigned int* outputLength) {
        return m_public.Encrypt(input, inputLength, output, outputLength, EncryptionSchemeEcdh);
    }
    int ECDH(ReaderCardPair* pair, unsigned char* input, unsigned int inputLength, unsigned char* output,
             unsigned int* outputLength) {
        return m_private.ECDH(pair, input, inputLength, output, outputLength);
    }

private:
    EccPublicKey m_public;
    EccPrivateKey m_private;
};

}  // namespace Cardloft::Core
