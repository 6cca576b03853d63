#pragma once
// Card-backed keys: crypto-library keys whose public half is an ordinary
// OpenSSL key built from a token's public-key object and whose private
// operation is done on the current card of the PKCS#11 manager
// (Pkcs11Manager.h). OpenSSL's RSA private-encrypt or ECDSA signing
// operation of the key is replaced by a callback (CryptKey.h), so code that
// signs through OpenSSL (EVP, CMS, PKCS#10) signs on the card without
// knowing it.
//
// The callbacks never throw: a failure is logged (the crypto library's root
// logger, error level), put on OpenSSL's error queue, parked in the key's
// exception store and reported to OpenSSL as a failure. After OpenSSL
// returns, the signer calls ReThrowException on the key to see the card's
// reason. A refused PIN, a blocked PIN, a missing card and a cancelled PIN
// entry arrive as CryptException 130, 129, 127 and 128; other failures of
// the card layer in their own class.
//
// Every signature logs the card in as the user first and out afterwards
// (no login state is kept between signatures). The PIN comes from the
// card's PIN dialog. A token that answers the login with
// CKR_USER_ALREADY_LOGGED_IN (logged in for the process through another
// session) counts as logged in; the root logger notes it at info level, and
// the logout afterwards ends that login as well.
//
// RSA-PSS: OpenSSL 3.0 pads a PSS signature itself and asks the key for a
// raw private operation; the key signs that block as raw RSA (CKM_RSA_X_509)
// when the token offers the mechanism, and otherwise fails with
// CryptException 113 before the card is logged in.
#include <openssl/types.h>

#include <memory>

#include "QELCrypt2/CryptArray.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/QELExceptionStore.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc {
class KeyObject;
class RSAPublicKey;
class RSAPrivateKey;
class ECPublicKey;
class ECPrivateKey;
}  // namespace QELCertMgrc

namespace QELCrypt2Lib {

// What card-backed keys share: the exception store of their callbacks and
// the token object they stand for.
class QELCRYPT2_EXPORT Pkcs11Key {
public:
    // Keeps a clone of the object (QELCertMgrc::Object::Clone, loaded afresh
    // through the object's session) when it is a key object; null keeps none.
    explicit Pkcs11Key(const QELCertMgrc::KeyObject* keyObject);
    ~Pkcs11Key();
    Pkcs11Key(const Pkcs11Key&) = delete;
    Pkcs11Key& operator=(const Pkcs11Key&) = delete;

    // Throws the exception that the last callback parked; returns when it
    // parked none.
    void ReThrowException() const;
    // The token object of the key (the public key, or the private key for
    // the two-object constructors); null when none is kept.
    const QELCertMgrc::KeyObject* GetKeyObject() const { return m_keyObject.get(); }

    // A card-backed key for a public-key object of the token: a
    // Pkcs11KeyRSA for CKK_RSA, a Pkcs11KeyEC for CKK_EC, null for null and
    // other key types. An object whose CKA_KEY_TYPE is unset throws
    // QELCertMgrc::Exceptions::InvalidOperation; an object of the type that
    // is no public key gives a key without OpenSSL key. Owned by the caller.
    static CryptKey* CreateKey(const QELCertMgrc::KeyObject* keyObject);

protected:
    QELExceptionStore m_exceptionStore;
    std::unique_ptr<QELCertMgrc::KeyObject> m_keyObject;
};

class QELCRYPT2_EXPORT Pkcs11KeyRSA : public Pkcs11Key, public CryptKeyRSA {
public:
    // The public half from the token object, the private operation on the
    // card. Null gives a key without OpenSSL key. Failures as for
    // CreatePublicKeyEVP.
    explicit Pkcs11KeyRSA(const QELCertMgrc::RSAPublicKey* publicKey);
    // In addition the private exponent is read from the private-key object,
    // so that decryption runs in software; signing still goes to the card.
    // A sensitive key (CKA_SENSITIVE true): CryptException 107 "The private
    // half of this key cannot be exported"; CKA_SENSITIVE unset:
    // InvalidOperation; no CKA_PRIVATE_EXPONENT: 107 "Failed to get RSA
    // private exponent.".
    Pkcs11KeyRSA(const QELCertMgrc::RSAPublicKey* publicKey, const QELCertMgrc::RSAPrivateKey* privateKey);
    ~Pkcs11KeyRSA() override;
    Pkcs11KeyRSA(const Pkcs11KeyRSA&) = delete;
    Pkcs11KeyRSA& operator=(const Pkcs11KeyRSA&) = delete;

    // Signs on the manager's current card (logged in as the user for the
    // call). `padding` 1 (PKCS#1 v1.5): `data` is a digest of the named hash
    // ("SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "MD4", "MD5"); its
    // DigestInfo prefix is put in front of it (the caller's array changes)
    // and the card signs with CKM_RSA_PKCS. 6 (PSS): the card pads with
    // CKM_RSA_PKCS_PSS, the hash and MGF1 of the named SHA and a salt as
    // long as the digest. 3 (none): `data` is a block of the modulus size,
    // signed as raw RSA (CKM_RSA_X_509; the token must offer it). Another
    // hash name: CryptException 113 "Unsupported hash algorithm '<name>'";
    // another padding: 113 "PKCS11 provider doesn't support this padding".
    // The card layer's exceptions pass.
    virtual CryptArray PrivateEncrypt(const qelstd::QELBasicString<char>& hashName,
                                      qelstd::QELArray<unsigned char>& data, int padding);

private:
    // Takes the OpenSSL key, installs the callback and points the ex-data
    // slots at this key and its exception store.
    void Install(qelssl::Owner<EVP_PKEY> key);
};

class QELCRYPT2_EXPORT Pkcs11KeyEC : public Pkcs11Key, public CryptKeyEC {
public:
    // As for RSA; the two-object form reads the private value (CKA_VALUE;
    // missing: 107 "Failed to get EC private key from private key
    // attribute.").
    explicit Pkcs11KeyEC(const QELCertMgrc::ECPublicKey* publicKey);
    Pkcs11KeyEC(const QELCertMgrc::ECPublicKey* publicKey, const QELCertMgrc::ECPrivateKey* privateKey);
    ~Pkcs11KeyEC() override;
    Pkcs11KeyEC(const Pkcs11KeyEC&) = delete;
    Pkcs11KeyEC& operator=(const Pkcs11KeyEC&) = delete;

    // ECDSA over the digest on the manager's current card (CKM_ECDSA); the
    // signature as the card gives it, r followed by s.
    virtual CryptArray Sign(const qelstd::QELArray<unsigned char>& digest);

private:
    void Install(qelssl::Owner<EVP_PKEY> key);
};

// A new OpenSSL key from the token object's attributes. Null: CryptException
// 102 "pPublicKey is null"; an unset attribute: InvalidOperation.
// RSA: modulus and public exponent; either empty: 102 "CreatePublicKeyRSA()
// one from input parameters is empty!".
// EC: the DER parameters of CKA_EC_PARAMS (101 "Failed to convert EC
// parameters from DER") as a named curve; CKA_EC_POINT as the raw point when
// its length is twice the field size in whole bytes (or that plus one),
// else as a DER OCTET STRING holding it (101 "Failed to get point parameters
// from DER."); a point off the curve: 101 "CreatePublicKeyEC() Created ECC
// key is not VALID!".
QELCRYPT2_EXPORT qelssl::Owner<EVP_PKEY> CreatePublicKeyEVP(const QELCertMgrc::RSAPublicKey* publicKey);
QELCRYPT2_EXPORT qelssl::Owner<EVP_PKEY> CreatePublicKeyEVP(const QELCertMgrc::ECPublicKey* publicKey);

// The private-encrypt operation of card-backed RSA keys (RSA_METHOD) and the
// ECDSA signing operation of card-backed EC keys (EC_KEY_METHOD's sign_sig;
// `kinv` and `r` are not used). They find their key through the OpenSSL
// key's ex-data slots (CryptKey::cptExDataSlot).
QELCRYPT2_EXPORT int PKCS11RSAPrivateEncryptCallback(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                                                     int padding);
QELCRYPT2_EXPORT ECDSA_SIG* PKCS11ECDSASignCallback(const unsigned char* digest, int digestLength, const BIGNUM* kinv,
                                                    const BIGNUM* r, EC_KEY* key);

}  // namespace QELCrypt2Lib
