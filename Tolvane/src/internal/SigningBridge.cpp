// The key's ex-data indexes; card signing for OpenSSL is not offered yet:
// both operations refuse, so that a signature made with a card key fails
// cleanly inside OpenSSL.
#include "internal/SigningBridge.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

namespace TolvanePrivat {

namespace {

void Refuse() {
    ERR_raise_data(ERR_LIB_USER, ERR_R_UNSUPPORTED, "signing with a card key is not available");
}

}  // namespace

int KeyExDataIndexRSA() {
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int KeyExDataIndexEC() {
    static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int RSAPrivateEncryptCallback(int, const unsigned char*, unsigned char*, RSA*, int) {
    Refuse();
    return -1;
}

ECDSA_SIG* ECDSASignCallback(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) {
    Refuse();
    return nullptr;
}

}  // namespace TolvanePrivat
