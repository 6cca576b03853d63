#pragma once
// Keys of the crypto library: one counted reference to an OpenSSL EVP_PKEY,
// shared (never copied) between key objects, certificates and OpenSSL.
// CryptKeyRSA holds only RSA keys (EVP_PKEY_RSA), CryptKeyEC only EC keys
// (EVP_PKEY_EC).
//
// Keys whose private half lives on a smart card sign through a callback that
// replaces OpenSSL's RSA private-encrypt or ECDSA signing operation
// (SetPrivateEncryptCallback, SetECDSASignCallback). OpenSSL 3.0 calls a
// custom key method only on a legacy key that carried it before it was put
// into its EVP_PKEY, so installing a callback gives the object a new EVP_PKEY
// built around a fresh legacy key with the same numbers; holders of the
// previous EVP_PKEY keep the previous key. All keys with a callback share one
// process-wide copy of OpenSSL's RSA method and one of its EC method, made
// once (under a lock) and released when OpenSSL shuts down, so the callback
// installed last is the one every such key calls.
//
// Failures throw CryptException: 101 internal (OpenSSL refused the method),
// 102 invalid argument, 104 out of memory, 107 unable to read the private key
// (also: wrong key type), 112 no PKCS#12 structure, 131 password with
// characters outside ASCII, 132 wrong password, 133 PKCS#12 parsing error,
// 189/190 RSA encryption/decryption error. Messages start with the class
// ("CryptKey - pData=NULL").
#include <openssl/types.h>

#include "QELCrypt2/CryptArray.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class X509Certificate;

class QELCRYPT2_EXPORT CryptKey {
public:
    enum cptKeyType {
        cptKeyTypeNotSet = 0,
        cptKeyTypeRSAPublic = 1,   // modulus only
        cptKeyTypeRSAPrivate = 2,  // private exponent only
        cptKeyTypeRSAKeyPair = 3,
        cptKeyTypeECPublic = 4,   // point only
        cptKeyTypeECPrivate = 5,  // private value only
        cptKeyTypeECKeyPair = 6,
    };

    // The ex-data slots of the OpenSSL key (RSA or EC_KEY) through which a
    // signing callback finds its context: the key object and its exception
    // store. Their OpenSSL indexes are allocated at run time, once per
    // process (CryptKeyRSA::GetExDataIndex, CryptKeyEC::GetExDataIndex).
    enum cptExDataSlot { cptExDataKeyObject = 0, cptExDataExceptionStore = 1 };

    // Makes the key object of a card-backed key's copy (the PKCS#11 engine
    // installs it). A card-backed key's OpenSSL key points back to its key
    // object, so a copy must be a new key object, never a second holder of
    // the same OpenSSL key.
    using CardKeyCopier = CryptKey* (*)(const CryptKey& key);

    virtual ~CryptKey();

    // The first private key of a PEM text (`pem` zero-terminated, or `size`
    // bytes of `data`). A null password gives none: an encrypted key then
    // fails as a wrong password (OpenSSL is never left to prompt). A wide
    // password must be ASCII (131); an empty one is an empty password.
    // Argument checks: null text 102 "CryptKey - pszKey=NULL", empty text
    // 102 "CryptKey - nKeyLength=0", null data 102 "CryptKey - pData=NULL",
    // size below 1 102 "CryptKey - nSize<=0". Then the held key is released;
    // a key that cannot be read gives 132 (wrong password) or 107 and leaves
    // the object empty.
    virtual void ImportPEM(const char* pem, const wchar_t* password);
    virtual void ImportPEM(const char* pem, const char* password);
    virtual void ImportPEM(const unsigned char* data, int size, const wchar_t* password);
    virtual void ImportPEM(const unsigned char* data, int size, const char* password);
    // The private key of a DER PKCS#12 file (the certificate is dropped).
    // Null data / size below 1: 102; not PKCS#12: 112; a password outside
    // ASCII: 131 (these leave the object as it was). Then the held key is
    // released: wrong password 132, other parsing failures 133, no key 107.
    virtual void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password);
    virtual void ImportPKCS12(const unsigned char* data, long size, const char* password);
    // A key of the certificate: types 1 and 4 its public key; 2 and 5 the
    // private key attached to it (shared), or for type 2 without one a new
    // RSA key with copies of its modulus and public exponent (for a
    // private-encrypt callback). A certificate without X509: 102
    // "CryptKey - cert.GetX509()=NULL"; another type: 102
    // "CryptKey - eKeyType"; no key at the end: 107.
    virtual void ImportX509(const X509Certificate& cert, cptKeyType type);
    // What the held key contains (cptKeyType); 0 for no key.
    virtual int GetKeyType() const = 0;
    // Releases the held reference.
    virtual void FreeKey();
    // `key` with its reference count raised (the caller owns the
    // reference); null for null or when the count cannot be raised.
    virtual EVP_PKEY* CloneKey(EVP_PKEY* key);

    // A new CryptKeyRSA / CryptKeyEC sharing `key`; null for null and other
    // key types. Deleted by the caller.
    static CryptKey* CreateKey(EVP_PKEY* key);
    // CreateKey of the certificate's public key; null without an X509.
    static CryptKey* CreateKey(const X509Certificate& cert);

    // The held key (borrowed; null for an empty object).
    EVP_PKEY* GetEVP_PKEY() const { return m_pKey.get(); }
    // Whether a signing callback was installed on this key (or on the key
    // it was copied from).
    bool HasSignCallback() const { return m_pSignCallback != nullptr; }
    // A card-backed key: it has a signing callback and its OpenSSL key
    // names its key object in the cptExDataKeyObject slot.
    bool IsCardBacked() const;

    // Installs (null removes) the card-key copier; GetCardKeyCopier gives
    // the installed one or null.
    static void SetCardKeyCopier(CardKeyCopier copier);
    static CardKeyCopier GetCardKeyCopier();

protected:
    CryptKey();
    // Copies the callback; the key reference is taken by the derived class.
    CryptKey(const CryptKey& other);
    CryptKey& operator=(const CryptKey& other);

    // Takes a reference to `key` when it is of the class's kind (else no key).
    void Adopt(EVP_PKEY* key, int kind);
    // After an import: a key of another kind is released and refused (107).
    void RequireKind(int kind);
    // The derived classes' assignment: the callback and a reference to the
    // other's key when it is of the kind.
    void AssignFrom(const CryptKey& other, int kind);
    // GetKeyType of the kind.
    int KeyTypeOf(int kind) const;

    qelssl::Owner<EVP_PKEY> m_pKey;
    void (*m_pSignCallback)();  // the callback last installed, of the RSA or ECDSA form
};

class QELCRYPT2_EXPORT CryptKeyRSA : public CryptKey {
public:
    // OpenSSL padding 1 (PKCS#1 v1.5), 4 (OAEP); any other value: 3 (none).
    enum cptRSAPaddingType { cptRSAPaddingNone = 0, cptRSAPaddingPKCS1 = 1, cptRSAPaddingOAEP = 2 };
    // RSA_METHOD's private-encrypt operation.
    using PrivateEncryptCallback = int (*)(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                                           int padding);

    CryptKeyRSA();
    // A reference to `key` when it is an RSA key; otherwise empty.
    explicit CryptKeyRSA(EVP_PKEY* key);
    CryptKeyRSA(const CryptKeyRSA& other);
    CryptKeyRSA& operator=(const CryptKeyRSA& other);
    ~CryptKeyRSA() override;

    void ImportPEM(const char* pem, const wchar_t* password) override;
    void ImportPEM(const char* pem, const char* password) override;
    void ImportPEM(const unsigned char* data, int size, const wchar_t* password) override;
    void ImportPEM(const unsigned char* data, int size, const char* password) override;
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) override;
    void ImportPKCS12(const unsigned char* data, long size, const char* password) override;
    void ImportX509(const X509Certificate& cert, cptKeyType type) override;
    // 3 pair, 2 private exponent only, 1 modulus only, 0 otherwise.
    int GetKeyType() const override;

    // RSA decryption with the private key / recovery with the public key;
    // the result is wiped when released. No key or no RSA key: 107; an
    // OpenSSL failure: 190 "CryptKeyRSA - RSA_private_decrypt error" /
    // "CryptKeyRSA - RSA_public_decrypt error". An array longer than INT_MAX:
    // 102 "CryptKeyRSA - aCipherData.GetSize() > INT_MAX".
    virtual CryptArray PrivateDecrypt(const qelstd::QELArray<unsigned char>& cipher, cptRSAPaddingType padding) const;
    virtual CryptArray PrivateDecrypt(const unsigned char* data, int size, cptRSAPaddingType padding) const;
    virtual CryptArray PublicDecrypt(const qelstd::QELArray<unsigned char>& cipher, cptRSAPaddingType padding) const;
    virtual CryptArray PublicDecrypt(const unsigned char* data, int size, cptRSAPaddingType padding) const;
    // RSA encryption with the public key; failure 189 "CryptKeyRSA -
    // RSA_public_encrypt error", a long array 102 "CryptKeyRSA -
    // aPlainData.GetSize() > INT_MAX".
    virtual qelstd::QELArray<unsigned char> PublicEncrypt(const qelstd::QELArray<unsigned char>& plain,
                                                          cptRSAPaddingType padding) const;
    virtual qelstd::QELArray<unsigned char> PublicEncrypt(const unsigned char* data, int size,
                                                          cptRSAPaddingType padding) const;

    // Installs `callback` as the key's private-encrypt operation (see the
    // top of this file). No RSA key: 107; OpenSSL refuses the method: 101
    // (the key stays as it was).
    void SetPrivateEncryptCallback(PrivateEncryptCallback callback);

    // The OpenSSL RSA of the key and its method; null for an empty object.
    // For a key that OpenSSL keeps in a provider (any key without a
    // callback) this is OpenSSL's read-only cached copy: change nothing in
    // it. After SetPrivateEncryptCallback it is the key's own legacy RSA,
    // whose ex-data the callback's owner sets.
    RSA* GetRSA();
    const RSA* GetRSA() const;
    const RSA_METHOD* GetMethodRSA() const;
    // Modulus size in bytes; 0 for an empty object.
    int GetLength() const;

    static int GetRSAPadding(cptRSAPaddingType padding);
    // OpenSSL's ex-data index of the slot for RSA keys.
    static int GetExDataIndex(cptExDataSlot slot);
};

class QELCRYPT2_EXPORT CryptKeyEC : public CryptKey {
public:
    // EC_KEY_METHOD's signing operation (sign_sig).
    using ECDSASignCallback = ECDSA_SIG* (*)(const unsigned char* digest, int digestLength, const BIGNUM* kinv,
                                             const BIGNUM* r, EC_KEY* key);

    CryptKeyEC();
    // A reference to `key` when it is an EC key; otherwise empty.
    explicit CryptKeyEC(EVP_PKEY* key);
    CryptKeyEC(const CryptKeyEC& other);
    CryptKeyEC& operator=(const CryptKeyEC& other);
    ~CryptKeyEC() override;

    void ImportPEM(const char* pem, const wchar_t* password) override;
    void ImportPEM(const char* pem, const char* password) override;
    void ImportPEM(const unsigned char* data, int size, const wchar_t* password) override;
    void ImportPEM(const unsigned char* data, int size, const char* password) override;
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) override;
    void ImportPKCS12(const unsigned char* data, long size, const char* password) override;
    void ImportX509(const X509Certificate& cert, cptKeyType type) override;
    // 6 pair, 5 private value only, 4 point only, 0 otherwise.
    int GetKeyType() const override;

    // Installs `callback` as the key's ECDSA signing operation, reached by
    // both ECDSA_sign and ECDSA_do_sign. No EC key: 107; OpenSSL refuses the
    // method: 101 (the key stays as it was).
    void SetECDSASignCallback(ECDSASignCallback callback);

    // As CryptKeyRSA::GetRSA for the EC_KEY.
    EC_KEY* GetKeyEC();
    const EC_KEY* GetKeyEC() const;
    const EC_KEY_METHOD* GetKeyMethodEC() const;

    // OpenSSL's ex-data index of the slot for EC keys.
    static int GetExDataIndex(cptExDataSlot slot);
};

}  // namespace QELCrypt2Lib
