#pragma once
// Between the PKCS#11 world of byte arrays and OpenSSL's key objects: the
// hash algorithms the signing bridge knows, signature-to-hash mappings, RSA
// and EC keys built from the parts a token reports and taken apart again,
// the curve OID of an EC key, the public-key hash that ties a key pair to
// its certificates and requests, and the hash of an RSA-PSS certificate
// signature.
//
// Byte arrays hold unsigned big-endian integers without leading zero bytes,
// as OpenSSL's big-number conversion gives them; OIDs are dotted texts.
// Keys made here are legacy RSA / EC_KEY objects owned by the caller, so
// that a card key can be given its own method before it is put into an
// EVP_PKEY (OpenSSL 3.0 only calls the method of a key that had it first).
// Failures are TolvaneException 101 (OpenSSL refused) or 102 (bad input).
#include <string>

#include "QELCrypt2/CryptHash.h"
#include "Tolvane/TolvaneExport.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace TolvaneLib {

// One hash algorithm of the signing bridge: OpenSSL NID and the name that
// IPrivateKey::SignData receives.
struct TOLVANE_EXPORT HashID {
    int nid;
    const char* name;

    // The entry of gHashIDs; 102 "hash alg nid" for any other NID.
    static const HashID& GetByNid(int nid);
};

// Adds the signing bridge's RSA EVP method to OpenSSL's application
// methods (once per process; before any other thread signs with RSA): RSA-PSS
// with a card key is then signed on the card. 1 when registered (also when it
// already was), 0 when OpenSSL cannot make the method.
TOLVANE_EXPORT int openssl_register_pkey_meths();

// md4, md5, SHA-1, SHA-256, SHA-384, SHA-512 (no SHA-224), in this order.
TOLVANE_EXPORT extern const HashID gHashIDs[6];

// The hash NID of a hash or of its RSA PKCS#1 v1.5 or ECDSA signature
// algorithm (SHA-1, SHA-224, SHA-256, SHA-384, SHA-512); 0 for any other NID
// (RSASSA-PSS too: its hash is in its parameters, GetRSA_PSS_HashAlg).
TOLVANE_EXPORT int SigAlgNID2HashAlgNID(int nid);
// SHA-1 1, SHA-224 2, SHA-256 3, SHA-384 4, SHA-512 5; anything else 0.
TOLVANE_EXPORT QELCrypt2Lib::CryptHash::cptHashAlgorithm OBJ_nid2cptHashAlgorithm(int nid);

// The big-endian bytes of the number; 101 "BN_bn2bin failed!" for zero.
TOLVANE_EXPORT qelstd::QELArray<unsigned char> BN2ByteArray(const BIGNUM* number);

// A public RSA key (n, e); 102 for an empty part.
TOLVANE_EXPORT qelssl::Owner<RSA> MakeRSAPublicKey(const qelstd::QELArray<unsigned char>& modulus,
                                                   const qelstd::QELArray<unsigned char>& exponent);
// A complete private RSA key, checked with RSA_check_key (101 when it fails,
// 102 for an empty part).
TOLVANE_EXPORT qelssl::Owner<RSA> MakeRSAPublicPrivateKeyPair(
    const qelstd::QELArray<unsigned char>& n, const qelstd::QELArray<unsigned char>& e,
    const qelstd::QELArray<unsigned char>& d, const qelstd::QELArray<unsigned char>& p,
    const qelstd::QELArray<unsigned char>& q, const qelstd::QELArray<unsigned char>& dmp1,
    const qelstd::QELArray<unsigned char>& dmq1, const qelstd::QELArray<unsigned char>& iqmp);
// Replaces each output by the key's part; 101 when the key lacks one. The
// outputs hold secrets: the caller wipes them.
TOLVANE_EXPORT void GetPublicPrivateKeyPair(const RSA* key, qelstd::QELArray<unsigned char>& n,
                                            qelstd::QELArray<unsigned char>& e, qelstd::QELArray<unsigned char>& d,
                                            qelstd::QELArray<unsigned char>& p, qelstd::QELArray<unsigned char>& q,
                                            qelstd::QELArray<unsigned char>& dmp1,
                                            qelstd::QELArray<unsigned char>& dmq1,
                                            qelstd::QELArray<unsigned char>& iqmp);

// A public EC key from CKA_EC_PARAMS (DER ECParameters: named curve or
// explicit) and CKA_EC_POINT, which is the DER OCTET STRING of the point
// (PKCS#11 v2.40 section 2.3.3) or, from some modules, the bare point
// (exactly 2L or 2L+1 bytes, L the coordinate length). Checked with
// EC_KEY_check_key.
TOLVANE_EXPORT qelssl::Owner<EC_KEY> MakeECCPublicKeyFromPKCS11(const qelstd::QELArray<unsigned char>& parameters,
                                                                const qelstd::QELArray<unsigned char>& point);
// A public EC key from affine coordinates on the named curve.
TOLVANE_EXPORT qelssl::Owner<EC_KEY> MakeECCPublicKey(const qelstd::QELArray<unsigned char>& x,
                                                      const qelstd::QELArray<unsigned char>& y, int curveNid);
// MakeECCPublicKey with the private value d set, checked again.
TOLVANE_EXPORT qelssl::Owner<EC_KEY> MakeECCPublicPrivateKeyPair(const qelstd::QELArray<unsigned char>& x,
                                                                 const qelstd::QELArray<unsigned char>& y,
                                                                 const qelstd::QELArray<unsigned char>& d,
                                                                 int curveNid);
// The curve OID (set first), then x, y and d; 101 when a part is missing,
// 102 for a field that is neither GF(p) nor GF(2^m).
TOLVANE_EXPORT void GetPublicPrivateKeyPair(const EC_KEY* key, qelstd::QELArray<unsigned char>& x,
                                            qelstd::QELArray<unsigned char>& y, qelstd::QELArray<unsigned char>& d,
                                            qelstd::QELBasicString<char>& curveOid);

// The dotted OID of the key's named curve; empty for explicit parameters.
// Null: 101; an EVP_PKEY or certificate whose key is not EC: 102.
TOLVANE_EXPORT std::string GetEccCurveOid(const EC_KEY* key);
TOLVANE_EXPORT std::string GetEccCurveOid(const EVP_PKEY* key);
TOLVANE_EXPORT std::string GetEccCurveOid(const X509* certificate);

// SHA-1 of the contents of the subjectPublicKey BIT STRING of the key's
// SubjectPublicKeyInfo: the key identifier of RFC 5280 section 4.2.1.2,
// method 1. Never throws: empty for no key or an unreadable one.
TOLVANE_EXPORT qelstd::QELArray<unsigned char> GetPublicKeyHashFromEVP_KEY(EVP_PKEY* key);
TOLVANE_EXPORT qelstd::QELArray<unsigned char> GetPublicKeyHashFromX509_PUBKEY(X509_PUBKEY* key);

// The dotted OID of the hash of an RSASSA-PSS certificate signature (RFC
// 4055: absent means SHA-1); empty when the certificate is not signed with
// RSASSA-PSS or its parameters do not decode.
TOLVANE_EXPORT std::string GetRSA_PSS_HashAlg(const X509* certificate);

}  // namespace TolvaneLib
