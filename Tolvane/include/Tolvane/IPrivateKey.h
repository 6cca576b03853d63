#pragma once
// TolvaneLib::IPrivateKey: one key container of a provider, whose private
// half stays on the card. Providers hand keys out under shared ownership
// and keep them in their key cache (IProvider.h). This header holds the
// enumerations, the members every key carries, and the operations that the
// key cache and the key lookups of the provider rely on: names, key specs,
// the public-key hash and whether the key has a certificate.
#include <cstdint>

#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

struct evp_pkey_st;

namespace TolvaneLib {

// What a key is for (its key spec), a bit set. 4 has no name: SetKeySpec
// stores it as Sign, and the eSign tests count it, like ESign, as an eSign
// bit. 0: not determined yet.
enum KeyFlags : int {
    Sign = 0x01,
    SignDecrypt = 0x02,
    ESign = 0x08,        // qualified eSign key
    Sign_QELAPP = 0x10,  // signing key of the authority's own card application
};

class TOLVANE_EXPORT IPrivateKey {
public:
    enum KeyGenerateAlgorithms { Unknown = 0, RSA = 1, ECC = 2 };
    // The key family whose free eSign slots are counted.
    enum KeyType { RSA_Any = 0, RSA_4096 = 1, ECC_Any = 2 };

    IPrivateKey();
    virtual ~IPrivateKey();
    IPrivateKey(const IPrivateKey&) = delete;
    IPrivateKey& operator=(const IPrivateKey&) = delete;

    // The container part of the full container name (Utils::SplitFullContainerName).
    virtual qelstd::QELBasicString<wchar_t> GetName();
    // The same as GetName().
    virtual qelstd::QELBasicString<wchar_t> GetKeyID();
    virtual KeyFlags GetKeySpec();
    // GetKeySpec().
    virtual KeyFlags GetKeySpecExtended();
    // Stores the flags; the value 4 is folded into Sign (12 becomes 9).
    virtual void SetKeySpec(KeyFlags flags);
    virtual bool IsSignatureKey();   // the key spec contains Sign
    virtual bool IsEncryptionKey();  // the key spec contains SignDecrypt
    virtual KeyGenerateAlgorithms GetAlg();
    // The public key as a new OpenSSL key owned by the caller.
    virtual evp_pkey_st* GetPublicEVP_PKEY() = 0;
    // SHA-1 of the subjectPublicKey bits of the key's SubjectPublicKeyInfo
    // (RFC 5280 section 4.2.1.2, method 1); empty without a public key.
    virtual qelstd::QELArray<unsigned char> GetPublicKeyHash();
    // DER of the key's certificate; TolvaneException 220 when it has none.
    virtual qelstd::QELArray<unsigned char> GetCorrespondingCert() = 0;
    // GetCorrespondingCert() gives a non-empty DER; a TolvaneException from
    // it counts as false, other exceptions pass.
    virtual bool HasCert();
    virtual qelstd::QELBasicString<wchar_t> GetProviderName() const;
    virtual int16_t GetProviderType() const;

    // The name equals GetName(), else GetKeyID() (exact), and the flags
    // match the key spec (IsKeySpecMatche).
    bool Equals(const qelstd::QELBasicString<wchar_t>& name, KeyFlags flags);
    bool IsKeySpecMatche(KeyFlags flags);
    // a and b share one of 1, 2, 4, 8, 0x10, or are equal (0 matches only 0).
    static bool IsKeySpecMatche(KeyFlags a, KeyFlags b);
    bool IsRSA();
    bool IsECC();

protected:
    int m_keySpec;                                        // KeyFlags, 0 until determined
    qelstd::QELBasicString<wchar_t> m_fullContainerName;  // plain or "\\.\reader\container"
    qelstd::QELBasicString<wchar_t> m_providerName;
    int16_t m_providerType;
    int m_algorithm;  // KeyGenerateAlgorithms
    int m_certState;  // -1 not looked up, 1 has a certificate, 0 none
    qelstd::QELArray<unsigned char> m_certCache;
    qelstd::QELBasicString<wchar_t> m_readerName;
};

}  // namespace TolvaneLib
