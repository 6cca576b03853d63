// requires: TolvaneLib
// The public keys the PKCS#11 provider builds from the attribute values a
// module returned for a public-key object (MakeRSAPublicKey,
// MakeECCPublicKeyFromPKCS11). The first byte picks RSA (even) or EC (odd);
// then a 2-byte big-endian length, that many bytes of the first attribute
// (CKA_MODULUS, or CKA_EC_PARAMS), and the rest as the second
// (CKA_PUBLIC_EXPONENT, or CKA_EC_POINT). Every failure must be a
// TolvaneException; a key that is built must be an RSA key with the modulus
// it was given, or an EC key whose public point passes OpenSSL's check and
// whose hash can be taken.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/TolvaneException.h"
#include "fuzz_check.h"

// The provider's keys are legacy RSA / EC_KEY objects.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using fuzz_check::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const bool ec = (data[0] & 1) != 0;
    const size_t first = std::min(static_cast<size_t>(data[1]) << 8 | data[2], size - 3);
    const qelstd::QELArray<unsigned char> one(data + 3, first);
    const qelstd::QELArray<unsigned char> two(data + 3 + first, size - 3 - first);
    try {
        if (ec) {
            qelssl::Owner<EC_KEY> key = TolvaneLib::MakeECCPublicKeyFromPKCS11(one, two);
            Check(key != nullptr);
            Check(EC_KEY_check_key(key.get()) == 1);
            qelssl::Owner<EVP_PKEY> pkey(EVP_PKEY_new());
            Check(pkey && EVP_PKEY_set1_EC_KEY(pkey.get(), key.get()) == 1);
            Check(TolvaneLib::GetPublicKeyHashFromEVP_KEY(pkey.get()).size() == 20);
            (void)TolvaneLib::GetEccCurveOid(key.get());
        } else {
            qelssl::Owner<RSA> key = TolvaneLib::MakeRSAPublicKey(one, two);
            Check(key != nullptr);
            qelssl::Owner<BIGNUM> given(BN_bin2bn(one.GetData(), static_cast<int>(one.GetSize()), nullptr));
            Check(BN_cmp(RSA_get0_n(key.get()), given.get()) == 0);
        }
    } catch (const TolvaneLib::TolvaneException&) {
    }
    ERR_clear_error();
    return 0;
}
