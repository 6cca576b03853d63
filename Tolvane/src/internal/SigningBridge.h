#pragma once
// The OpenSSL signing bridge: the private operations that OpenSSL calls on
// a card key (the RSA method's private encrypt, the EC key method's ECDSA
// signing). Each finds its IPrivateKey in the ex-data of the OpenSSL key,
// at this library's own index (KeyExDataIndexRSA / KeyExDataIndexEC), and
// signs through IPrivateKey::SignData. The crypto library's key-object slot
// stays free: a key marked there counts as one of its PKCS#11 engine and is
// not shared when a certificate takes a copy of it.
// They never throw; a failure is OpenSSL's failure value with the reason on
// OpenSSL's error queue.
#include <openssl/ec.h>
#include <openssl/rsa.h>

namespace TolvanePrivat {

// Allocated once per process (RSA_get_ex_new_index, EC_KEY_get_ex_new_index).
int KeyExDataIndexRSA();
int KeyExDataIndexEC();

int RSAPrivateEncryptCallback(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
ECDSA_SIG* ECDSASignCallback(const unsigned char* digest, int digestLength, const BIGNUM* kinv, const BIGNUM* r,
                             EC_KEY* key);

}  // namespace TolvanePrivat
