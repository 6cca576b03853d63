/* Public-key helpers: the algorithm OID and the SHA-1 of an RSA modulus. */
#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "internal/internal.h"
#include "qel_openssl/qel_x509req.h"

/* Returns the length of the dotted OID without its terminator, or -1 on failure. */
int QEL_X509PubKey_AlgorithmID(X509_PUBKEY* key, char* out, size_t outSize) {
    QELINT_ENTER();
    int rc = -1;
    QELINT_CHECK(key != NULL, "parametry funkce");
    char text[4096];
    ASN1_OBJECT* alg = NULL;
    int length = 0;
    /* The key keeps ownership of alg, so it is not freed here. A failed lookup leaves length at 0,
       which the next check rejects. */
    if (X509_PUBKEY_get0_param(&alg, NULL, NULL, NULL, key) && alg != NULL)
        length = OBJ_obj2txt(text, sizeof text, alg, 1);
    QELINT_CHECK_OSSL(length > 0);
    /* The strict comparison reserves the terminator's byte: "1.2.840.113549.1.1.1" has 20
       characters and needs outSize 21. */
    QELINT_CHECK(out != NULL && (size_t)length < outSize, "nedostatek mista pro vystup: je potreba %ib", length + 1);
    memcpy(out, text, (size_t)length + 1);
    rc = length;
err:
    QELINT_EXIT(rc);
}

/* The modulus of an RSA key, provider or engine key alike. */
static BIGNUM* rsa_modulus(EVP_PKEY* key) {
    BIGNUM* n = NULL;
    /* With n NULL, OpenSSL allocates the number and the caller must free it. */
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n))
        return n;
        /* A key of an engine without provider parameters. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const RSA* rsa = EVP_PKEY_get0_RSA(key);
    const BIGNUM* legacy = rsa != NULL ? RSA_get0_n(rsa) : NULL;
#pragma GCC diagnostic pop
    /* The RSA object still owns its modulus; duplicating it lets the caller use BN_free whichever
       path supplied the number. */
    return legacy != NULL ? BN_dup(legacy) : NULL;
}

/* Writes the 20-byte digest to out but returns the modulus length in bytes: 256 for a 2048-bit
   key. */
int QEL_X509PubKey_SHA1_PublicModulus(EVP_PKEY* key, unsigned char* out, size_t outSize) {
    QELINT_ENTER();
    int rc = -1;
    BIGNUM* n = NULL;
    unsigned char* bytes = NULL;
    QELINT_CHECK(key != NULL && out != NULL && outSize >= 20, "parametry funkce");
    int id = EVP_PKEY_get_base_id(key);
    QELINT_CHECK(id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS, "je podporovan pouze RSA klic");
    n = rsa_modulus(key);
    /* A missing or zero modulus gives length 0, so bytes stays NULL and the check below fails. */
    int length = n != NULL ? BN_num_bytes(n) : 0;
    bytes = length > 0 ? OPENSSL_malloc((size_t)length) : NULL;
    /* BN_bn2bin writes big-endian without leading zeros, so the digest covers the bare modulus,
       with no DER header or sign byte. */
    QELINT_CHECK_OSSL(bytes != NULL && BN_bn2bin(n, bytes) == length &&
                      EVP_Digest(bytes, (size_t)length, out, NULL, EVP_sha1(), NULL));
    rc = length;
err:
    OPENSSL_free(bytes);
    BN_free(n);
    QELINT_EXIT(rc);
}
