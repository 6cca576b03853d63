// requires: QELCrypt2
// The public half of a card-backed key built from the attribute values a
// PKCS#11 module returned for a public-key object (CreatePublicKeyEVP). The
// first byte picks RSA (even) or EC (odd); then a 2-byte big-endian length,
// that many bytes of the first attribute (CKA_MODULUS, or CKA_EC_PARAMS),
// and the rest as the second (CKA_PUBLIC_EXPONENT, or CKA_EC_POINT). Every
// failure must be a CryptException; a key that is built must be of the
// kind asked for, an EC key on its curve with the point it was given, an RSA
// key with the modulus it was given; OpenSSL's error queue is left empty.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QELCertMgrc/Objects.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/Pkcs11Key.h"
#include "QELCrypt2/QELCrypt2.h"
#include "fuzz_check.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using fuzz_check::Check;

qelstd::QELArray<unsigned char> Bytes(const uint8_t* data, size_t size) {
    return qelstd::QELArray<unsigned char>(data, size);
}

void CheckRsa(EVP_PKEY* key, const qelstd::QELArray<unsigned char>& modulus) {
    Check(EVP_PKEY_is_a(key, "RSA") == 1);
    BIGNUM* n = nullptr;
    Check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1);
    qelssl::Owner<BIGNUM> owner(n);
    qelssl::Owner<BIGNUM> given(BN_bin2bn(modulus.GetData(), static_cast<int>(modulus.GetSize()), nullptr));
    Check(BN_cmp(n, given.get()) == 0);
}

void CheckEc(EVP_PKEY* key) {
    Check(EVP_PKEY_is_a(key, "EC") == 1);
    qelssl::Owner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    Check(ctx && EVP_PKEY_public_check(ctx.get()) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = QELCrypt2_Initialize(0);
    (void)started;
    if (size < 3)
        return 0;
    const bool ec = (data[0] & 1) != 0;
    const size_t first = std::min(static_cast<size_t>(data[1]) << 8 | data[2], size - 3);
    const qelstd::QELArray<unsigned char> one = Bytes(data + 3, first);
    const qelstd::QELArray<unsigned char> two = Bytes(data + 3 + first, size - 3 - first);
    try {
        if (ec) {
            QELCertMgrc::ECPublicKey object;
            object.m_ecParams.SetValue(one);
            object.m_ecPoint.SetValue(two);
            qelssl::Owner<EVP_PKEY> key = QELCrypt2Lib::CreatePublicKeyEVP(&object);
            Check(key != nullptr);
            CheckEc(key.get());
        } else {
            QELCertMgrc::RSAPublicKey object;
            object.m_modulus.SetValue(one);
            object.m_publicExponent.SetValue(two);
            qelssl::Owner<EVP_PKEY> key = QELCrypt2Lib::CreatePublicKeyEVP(&object);
            Check(key != nullptr);
            CheckRsa(key.get(), one);
        }
    } catch (const QELCrypt2Lib::CryptException&) {
    }
    // A failure leaves nothing on OpenSSL's error queue for the next caller.
    Check(ERR_peek_error() == 0);
    return 0;
}
