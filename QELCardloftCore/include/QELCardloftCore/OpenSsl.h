#pragma once
// The card core's direct uses of libcrypto: start-up, RSA and EC keys built
// from the raw big-endian byte strings that cards store, signature checks
// against them, comparison of X.509 names and key identifiers, and the
// SHA-1 key identifiers from which PKCS#11 identifiers are made. All
// operations are static; unless said otherwise they return 1 on success
// and 0 on failure or for a missing argument (a null pointer or a zero
// length), and none throws. Keys handed out are owned by the caller.
#include <openssl/types.h>

typedef struct ECDSA_SIG_st ECDSA_SIG;

#include <cstddef>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/CoreObject.h"

namespace Cardloft::Core {

class Hash;

class QELCARDLOFTCORE_EXPORT OpenSsl {
public:
    // Starts the OpenSSL extension layer (version trace, default and legacy
    // providers) and registers its objects and extension methods; the
    // registrations' result, 0 when all succeeded.
    static int Init();
    static void Cleanup() {}

    // The current local time formatted by strftime into the buffer, which
    // is returned.
    static char* GetTimestamp(char* buffer, size_t size, const char* format);

    static void RSA_free(RSA* rsa);
    // n and e from unsigned big-endian bytes; null on a missing argument.
    static RSA* MakeRSAPublicKey(const unsigned char* modulus, unsigned int modulusLength,
                                 const unsigned char* exponent, unsigned int exponentLength);
    // PKCS#1 v1.5 with the hash's DigestInfo. 0 when an argument is missing
    // or the signature is not exactly the key's size; else *result is
    // OpenSSL's verdict and 1 is returned.
    static int RSA_verify(Hash* hash, const unsigned char* signature, unsigned int signatureLength, RSA* rsa,
                          int* result);
    // Opens a PKCS#1 v1.5 type 1 block and compares its content with the
    // expected bytes: *result 1 when equal, else 0; the same 0 returns.
    static int RSA_verify(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
                          unsigned int signatureLength, RSA* rsa, int* result);

    // A key on the curve whose point is X (first half) and Y (second half);
    // null for a missing argument, an unknown curve or a point off it.
    static EC_KEY* MakeECCPublicKey(int curveNid, const unsigned char* point, unsigned int pointLength);
    // A key on the curve holding only the private value.
    static EC_KEY* MakeECCPrivateKey(int curveNid, const unsigned char* d, unsigned int dLength);
    static void ECC_free(EC_KEY* key);
    static int ECC_verify(Hash* hash, const unsigned char* signature, unsigned int signatureLength, EC_KEY* key,
                          int* result);
    // Signature r||s in two halves; *result is ECDSA_do_verify's (1, 0, -1).
    static int ECC_verify(const unsigned char* digest, unsigned int digestLength, const unsigned char* signature,
                          unsigned int signatureLength, EC_KEY* key, int* result);
    static ECDSA_SIG* MakeECDSASig(const unsigned char* r, unsigned int rLength, const unsigned char* s,
                                   unsigned int sLength);

    // Issuer (flag non-zero) or subject name of a against that of b; 1 when
    // equal.
    static int X509CmpNames(X509* a, int aIssuer, X509* b, int bIssuer);
    // 1 when the certificate's signature verifies with the issuer's key.
    static int X509Verify(X509* certificate, X509* issuer);
    // The subjectKeyIdentifier (1 to 64 bytes).
    static int GetSubjectKeyIdentifier(X509* certificate, tKeyIdentifier* identifier);
    // The keyIdentifier of the authorityKeyIdentifier (1 to 64 bytes).
    static int GetAuthKeyIdentifier(X509* certificate, tKeyIdentifier* identifier);
    // a's authority (flag non-zero) or subject key identifier against b's;
    // 1 when both exist and are equal.
    static int CmpKeyIdentifier(X509* a, int aAuthority, X509* b, int bAuthority);

    // SHA-1 over the DER of SEQUENCE { INTEGER n, INTEGER e } (the PKCS#1
    // RSAPublicKey); the bytes are unsigned numbers, so leading zero bytes
    // do not matter. 20 bytes; a failure leaves the identifier untouched.
    static int GetRSAKeyIdentifier(const unsigned char* modulus, unsigned int modulusLength,
                                   const unsigned char* exponent, unsigned int exponentLength,
                                   tKeyIdentifier* identifier);
    // SHA-1 over 0x04 followed by X||Y.
    static int GetECCKeyIdentifier(const unsigned char* point, unsigned int pointLength, tKeyIdentifier* identifier);
};

}  // namespace Cardloft::Core
