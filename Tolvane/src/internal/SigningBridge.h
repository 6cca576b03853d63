#pragma once
// The OpenSSL signing bridge: the private operations that OpenSSL calls on
// a card key (the RSA EVP method's sign, the RSA method's private encrypt,
// the EC key method's ECDSA signing). Each finds its IPrivateKey in the
// ex-data of the OpenSSL key, at this library's own index
// (KeyExDataIndexRSA / KeyExDataIndexEC), and signs through
// IPrivateKey::SignData. The crypto library's key-object slot stays free: a
// key marked there counts as one of its PKCS#11 engine and is not shared
// when a certificate takes a copy of it.
//
// OpenSSL 3.0 takes the added RSA EVP method only for keys that carry a
// method of their own (legacy "foreign" keys, as IPrivateKey::GetCryptKey
// builds them); software keys keep the provider path and never reach it.
//
// They never throw; a failure is OpenSSL's failure value with the reason on
// OpenSSL's error queue and in the library log. The exception that ended a
// card signature (a cancelled PIN entry, a blocked PIN, a card error) is
// parked for the thread, so that the caller of OpenSSL can report it.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "qelstd/QELException.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {
class SignerCms;
}

namespace TolvanePrivat {

// Allocated once per process (RSA_get_ex_new_index, EC_KEY_get_ex_new_index).
int KeyExDataIndexRSA();
int KeyExDataIndexEC();

// The sign operation of the added RSA EVP method: PKCS#1 v1.5 and software
// keys go to OpenSSL's own sign, RSA-PSS of a card key to the card with the
// digest (the salt length must be -1: as long as the digest).
int pkey_rsa_sign(EVP_PKEY_CTX* context, unsigned char* signature, size_t* signatureLength, const unsigned char* tbs,
                  size_t tbsLength);
int RSAPrivateEncryptCallback(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
ECDSA_SIG* ECDSASignCallback(const unsigned char* digest, int digestLength, const BIGNUM* kinv, const BIGNUM* r,
                             EC_KEY* key);

// The parked exception of the calling thread: cleared at the start of each
// signature, taken (and cleared) after a failed one; null when none.
void ClearParkedFailure();
std::unique_ptr<qelstd::QELException> TakeParkedFailure();

// The DER of a CMS SignedData (plain signature, content inside) of the
// content for the signer. OpenSSL reports a failed card signature only as
// its own failure: the reason the bridge parked (a cancelled PIN entry, a
// blocked PIN, a card error) is thrown in its place; without one the crypto
// library's exception passes.
qelstd::QELArray<unsigned char> SignCms(const QELCrypt2Lib::SignerCms& signer,
                                        const qelstd::QELArray<unsigned char>& content);

}  // namespace TolvanePrivat
