// requires: qel_openssl
// The signature-policy identifier read back from a signature: each of its
// four types decoded from outside bytes and, when it decodes, encoded again
// (the qualifier's type follows its identifier, so a decoded value must
// encode to what a second decoding gives).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>

#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_sigpolicyid.h"

namespace {

template <typename T>
void RoundTrip(const uint8_t* data, size_t size, T* (*d2i)(T**, const unsigned char**, long),
               int (*i2d)(const T*, unsigned char**)) {
    const unsigned char* p = data;
    qelssl::Owner<T> value(d2i(nullptr, &p, static_cast<long>(size)));
    if (!value)
        return;
    unsigned char* der = nullptr;
    int n = i2d(value.get(), &der);
    qelssl::OpensslBytes derOwner(der);
    value.reset();
    if (n <= 0)
        return;
    p = der;
    qelssl::Owner<T> again(d2i(nullptr, &p, n));
    if (!again)
        std::abort();  // what we encode must decode
    unsigned char* der2 = nullptr;
    int n2 = i2d(again.get(), &der2);
    qelssl::OpensslBytes der2Owner(der2);
    if (n2 != n || std::memcmp(der, der2, n) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RoundTrip(data, size, d2i_ESI_SIGNATURE_POLICY_IDENTIFIER, i2d_ESI_SIGNATURE_POLICY_IDENTIFIER);
    RoundTrip(data, size, d2i_ESI_SIGNATURE_POLICY_ID, i2d_ESI_SIGNATURE_POLICY_ID);
    RoundTrip(data, size, d2i_ESI_SIG_POLICY_QUALIFIER_INFO, i2d_ESI_SIG_POLICY_QUALIFIER_INFO);
    RoundTrip(data, size, d2i_ESI_OTHER_HASH_ALG_AND_VALUE, i2d_ESI_OTHER_HASH_ALG_AND_VALUE);
    ERR_clear_error();
    return 0;
}
