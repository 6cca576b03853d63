// Legacy RSA and EC_KEY objects are built here on purpose: a card key needs
// its own method set on the key before the key goes into an EVP_PKEY.
#include "Tolvane/OpenSSL_Utils.h"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "QELLogging/Log.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using qelstd::QELArray;
using TolvanePrivat::Log;
using Bytes = QELArray<unsigned char>;

// GetByNid looks rows up here by NID. SHA-224 has no row, so NID_sha224, which
// SigAlgNID2HashAlgNID can return, ends in an exception when it is passed to GetByNid.
const HashID gHashIDs[6] = {
    {NID_md4, "md4"},       {NID_md5, "md5"},       {NID_sha1, "Sha1"},
    {NID_sha256, "Sha256"}, {NID_sha384, "Sha384"}, {NID_sha512, "Sha512"},
};

namespace {

// A new BIGNUM of the unsigned big-endian bytes (null when OpenSSL cannot
// allocate it).
BIGNUM* ToBignum(const Bytes& bytes) {
    // Leading zero bytes do not change the value: 00 01 00 becomes 256, and BN2ByteArray gives
    // that back as 01 00. Empty input becomes the number zero, so callers that need a real value
    // test for empty arrays first.
    return BN_bin2bn(bytes.GetData(), static_cast<int>(bytes.GetSize()), nullptr);
}

// Turns a failed allocation into exception 101, so a returned owner holds a number and callers can
// use get() without a test.
qelssl::Owner<BIGNUM> Public(const Bytes& bytes) {
    qelssl::Owner<BIGNUM> number(ToBignum(bytes));
    if (!number)
        TolvaneException::Throw(101, L"BN_bin2bn failed!", 0);
    return number;
}

// Works like Public, but the result is held by SecretBignum, the owner type used here for d, the
// prime factors and the CRT values.
qelssl::SecretBignum Secret(const Bytes& bytes) {
    qelssl::SecretBignum number(ToBignum(bytes));
    if (!number)
        TolvaneException::Throw(101, L"BN_bin2bn failed!", 0);
    return number;
}

// Gives the dotted form of an object identifier, for example 2.16.840.1.101.3.4.2.1 for SHA-256. A
// null object, a failed conversion or a text too long for the buffer gives an empty string.
std::string ObjectText(const ASN1_OBJECT* object) {
    char text[128];
    const int length = object ? OBJ_obj2txt(text, sizeof text, object, 1) : 0;
    // OBJ_obj2txt reports the length the full text needs, even when it had to cut it. A length of
    // 128 or more therefore means a truncated identifier, which is dropped rather than returned as
    // a different, shorter one.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text)
        return std::string();
    return std::string(text, static_cast<size_t>(length));
}

// The new array is complete before the assignment, so when BN2ByteArray throws on a null or zero
// number, the output keeps its old content.
void Replace(Bytes& out, const BIGNUM* number) {
    out = BN2ByteArray(number);
}

// The group marked to be written as a named curve (RFC 5480 section 2.1.1).
qelssl::Owner<EC_KEY> KeyOnGroup(const EC_GROUP& group) {
    // EC_KEY_set_group stores a copy, so the caller may free its group afterwards, but changes to
    // that group no longer reach the key. A null result means that EC_KEY_new failed; callers have
    // to test for it.
    qelssl::Owner<EC_KEY> key(EC_KEY_new());
    if (key && EC_KEY_set_group(key.get(), &group) != 1)
        TolvaneException::Throw(101, L"MakeECCPublicKey() Can not set EC_GROUP to key!", 0);
    return key;
}

}  // namespace

// The returned reference points into gHashIDs and stays valid for the whole run. A NID without a
// row is logged and then thrown as error 102, so there is no "not found" value to test for.
const HashID& HashID::GetByNid(int nid) {
    for (const HashID& entry : gHashIDs)
        if (entry.nid == nid)
            return entry;
    // OBJ_nid2sn returns null for a NID that OpenSSL does not know, which is why the log line
    // falls back to an empty name.
    const char* name = OBJ_nid2sn(nid);
    Log::Error() << L"HashID::GetByNid: Unsupported hash algorithm. NID = " << nid << L" (" << (name ? name : "")
                 << L").";
    TolvaneException::Throw(102, L"hash alg nid", 0);
}

// Reduces a signature algorithm to its digest; a digest NID passes through unchanged, so callers
// may hand in either kind. For example, both NID_sha256WithRSAEncryption and NID_ecdsa_with_SHA256
// give NID_sha256. RSA-PSS gives 0, because its NID does not name a digest; GetRSA_PSS_HashAlg
// reads that from the certificate's parameters.
int SigAlgNID2HashAlgNID(int nid) {
    switch (nid) {
    case NID_sha1:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
    case NID_sha224:
        return nid;
    case NID_sha1WithRSAEncryption:
    case NID_ecdsa_with_SHA1:
        return NID_sha1;
    case NID_sha256WithRSAEncryption:
    case NID_ecdsa_with_SHA256:
        return NID_sha256;
    case NID_sha384WithRSAEncryption:
    case NID_ecdsa_with_SHA384:
        return NID_sha384;
    case NID_sha512WithRSAEncryption:
    case NID_ecdsa_with_SHA512:
        return NID_sha512;
    case NID_sha224WithRSAEncryption:
    case NID_ecdsa_with_SHA224:
        return NID_sha224;
    default:
        return 0;
    }
}

// Covers the same five digests that SigAlgNID2HashAlgNID can return, so the two can be chained:
// NID_ecdsa_with_SHA384 gives NID_sha384, then cptHashSHA384. MD4 and MD5 give cptHashNone
// although gHashIDs lists them.
QELCrypt2Lib::CryptHash::cptHashAlgorithm OBJ_nid2cptHashAlgorithm(int nid) {
    using QELCrypt2Lib::CryptHash;
    switch (nid) {
    case NID_sha1:
        return CryptHash::cptHashSHA1;
    case NID_sha224:
        return CryptHash::cptHashSHA224;
    case NID_sha256:
        return CryptHash::cptHashSHA256;
    case NID_sha384:
        return CryptHash::cptHashSHA384;
    case NID_sha512:
        return CryptHash::cptHashSHA512;
    default:
        return CryptHash::cptHashNone;
    }
}

// Gives the shortest big-endian form: 65537 becomes 01 00 01. Leading zeros are not restored, so a
// P-256 coordinate whose top byte is zero comes back with 31 bytes or fewer, and a caller that
// needs a fixed width must pad it.
Bytes BN2ByteArray(const BIGNUM* number) {
    const int length = number ? BN_num_bytes(number) : 0;
    std::vector<unsigned char> bytes(static_cast<size_t>(length), 0);
    // Zero has a byte length of 0, so it is refused in the same way as a null pointer.
    if (length <= 0 || BN_bn2bin(number, bytes.data()) <= 0)
        TolvaneException::Throw(101, L"BN_bn2bin failed!", 0);
    return Bytes(qelstd::QELVector<unsigned char>(std::move(bytes)));
}

// Empty parts and OpenSSL failures throw, but a failed RSA_new gives back an empty owner, so the
// caller still has to test the result.
qelssl::Owner<RSA> MakeRSAPublicKey(const Bytes& modulus, const Bytes& exponent) {
    if (modulus.empty() || exponent.empty())
        TolvaneException::Throw(102, L"MakeRSAPublicKey() one from input parametrs is empty!", 0);
    qelssl::Owner<RSA> key(RSA_new());
    if (!key)
        return key;
    qelssl::Owner<BIGNUM> n = Public(modulus), e = Public(exponent);
    if (RSA_set0_key(key.get(), n.get(), e.get(), nullptr) != 1)
        TolvaneException::Throw(101, L"RSA_set0_key failed!", 0);
    // The key owns both numbers from here on. Without the releases they would be freed twice, once
    // by these owners and once with the key; released before the call, they would leak when it
    // fails.
    n.release();
    e.release();
    return key;
}

qelssl::Owner<RSA> MakeRSAPublicPrivateKeyPair(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p,
                                               const Bytes& q, const Bytes& dmp1, const Bytes& dmq1,
                                               const Bytes& iqmp) {
    // All eight parts are required, and they are tested before anything is allocated. A key known
    // only by n, e and d cannot be built here.
    for (const Bytes* part : {&n, &e, &d, &p, &q, &dmp1, &dmq1, &iqmp})
        if (part->empty())
            TolvaneException::Throw(102, L"MakeRSAPublicPrivateKeyPair() one from input parametrs is empty!", 0);
    qelssl::Owner<RSA> key(RSA_new());
    if (!key)
        return key;
    qelssl::Owner<BIGNUM> bn = Public(n), be = Public(e);
    qelssl::SecretBignum bd = Secret(d), bp = Secret(p), bq = Secret(q), b1 = Secret(dmp1), b2 = Secret(dmq1),
                         bi = Secret(iqmp);
    // Each set0 takes the numbers over only when it succeeds.
    if (RSA_set0_key(key.get(), bn.get(), be.get(), bd.get()) != 1)
        TolvaneException::Throw(101, L"RSA_set0_key failed!", 0);
    // Ownership moves group by group. If a later step throws, the numbers already handed over are
    // freed with the key and the rest by their own owners.
    bn.release(), be.release(), bd.release();
    if (RSA_set0_factors(key.get(), bp.get(), bq.get()) != 1)
        TolvaneException::Throw(101, L"RSA_set0_factors failed!", 0);
    bp.release(), bq.release();
    if (RSA_set0_crt_params(key.get(), b1.get(), b2.get(), bi.get()) != 1)
        TolvaneException::Throw(101, L"RSA_set0_crt_params failed!", 0);
    b1.release(), b2.release(), bi.release();
    // The set0 calls store the numbers without comparing them. This check tests that p and q are
    // prime, that n is their product and that d and the CRT values fit, so parts mixed from two
    // keys are refused. The prime tests make it the slow step.
    if (RSA_check_key(key.get()) != 1)
        TolvaneException::Throw(101, L"MakeRSAPublicPrivateKeyPair() Created RSA key is not VALID!", 0);
    return key;
}

// Reverses MakeRSAPublicPrivateKeyPair. The get0 calls lend pointers that belong to the key, so
// they are copied into the arrays and not freed here.
void GetPublicPrivateKeyPair(const RSA* key, Bytes& n, Bytes& e, Bytes& d, Bytes& p, Bytes& q, Bytes& dmp1, Bytes& dmq1,
                             Bytes& iqmp) {
    const BIGNUM *bn = nullptr, *be = nullptr, *bd = nullptr, *bp = nullptr, *bq = nullptr, *b1 = nullptr,
                 *b2 = nullptr, *bi = nullptr;
    if (key) {
        RSA_get0_key(key, &bn, &be, &bd);
        RSA_get0_factors(key, &bp, &bq);
        RSA_get0_crt_params(key, &b1, &b2, &bi);
    }
    // A null key leaves all the pointers null and a public-only key leaves the private ones null,
    // so this one test handles both. It runs before the first output is written, so a missing part
    // leaves the caller's arrays as they were.
    if (!bn || !be || !bd || !bp || !bq || !b1 || !b2 || !bi)
        TolvaneException::Throw(101, L"GetPublicPrivateKeyPair() Can not get all key parameters from RSA key!", 0);
    Replace(n, bn), Replace(e, be), Replace(d, bd), Replace(p, bp), Replace(q, bq);
    Replace(dmp1, b1), Replace(dmq1, b2), Replace(iqmp, bi);
}

qelssl::Owner<EC_KEY> MakeECCPublicKeyFromPKCS11(const Bytes& parameters, const Bytes& point) {
    // The d2i function moves the pointer it is given past what it has read, so it gets this copy
    // of the address.
    const unsigned char* in = parameters.GetData();
    qelssl::Owner<EC_GROUP> group(
        parameters.empty() ? nullptr : d2i_ECPKParameters(nullptr, &in, static_cast<long>(parameters.GetSize())));
    // ThrowStream throws from its destructor at the end of the full statement, after the text has
    // been streamed in. Nothing below runs with a null group.
    if (!group)
        TolvaneException::ThrowStream(Log::Error(), 101, 0) << L"Failed to convert EC parameters from DER";
    // This has to come before KeyOnGroup, because the key takes a copy of the group together with
    // its flag.
    EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_NAMED_CURVE);
    qelssl::Owner<EC_KEY> key = KeyOnGroup(*group);
    if (!key)
        return key;

    // PKCS#11 v2.40 section 2.3.3 wraps the point in a DER OCTET STRING;
    // some modules give the bare point (0x04 X Y, or 0x02/0x03 X).
    const size_t coordinate = (static_cast<size_t>(EC_GROUP_get_degree(group.get())) + 7) / 8;
    std::vector<unsigned char> encoded;
    // The length decides, because the first byte cannot: 0x04 is both the OCTET STRING tag and the
    // mark of an uncompressed point. On P-256 a coordinate has (256 + 7) / 8 = 32 bytes, so a bare
    // uncompressed point has 65 bytes and is taken as it is, while its wrapped form, 04 41 and
    // then the point, has 67 and is unwrapped below.
    if (point.GetSize() == 2 * coordinate || point.GetSize() == 2 * coordinate + 1) {
        encoded.assign(point.Begin(), point.End());
    } else if (!point.empty()) {
        const unsigned char* p = point.GetData();
        qelssl::Owner<ASN1_OCTET_STRING> wrapped(
            d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point.GetSize())));
        // Bytes that are not a valid OCTET STRING leave the encoded point empty, and the test
        // below turns that into the exception.
        if (wrapped)
            encoded.assign(ASN1_STRING_get0_data(wrapped.get()),
                           ASN1_STRING_get0_data(wrapped.get()) + ASN1_STRING_length(wrapped.get()));
    }
    qelssl::Owner<EC_POINT> ecPoint(EC_POINT_new(group.get()));
    if (!ecPoint || encoded.empty() ||
        EC_POINT_oct2point(group.get(), ecPoint.get(), encoded.data(), encoded.size(), nullptr) != 1)
        TolvaneException::ThrowStream(Log::Error(), 101, 0) << L"Failed to get point parameters from DER.";
    // The key copies the point, so ecPoint stays with its owner and is freed here.
    if (EC_KEY_set_public_key(key.get(), ecPoint.get()) != 1)
        TolvaneException::ThrowStream(Log::Error(), 101, 0) << L"Failed to set public key to EC_KEY.";
    // Checks that the point lies on the curve, is not the point at infinity and has the right
    // order, so a key that is returned is usable.
    if (EC_KEY_check_key(key.get()) != 1)
        TolvaneException::Throw(101, L"MakeECCPublicKeyFromPKCS11() Created ECC key is not VALID!", 0);
    return key;
}

// Unlike MakeECCPublicKeyFromPKCS11, this also throws when the key cannot be allocated and so does
// not return an empty owner. MakeECCPublicPrivateKeyPair relies on that when it uses the result
// untested.
qelssl::Owner<EC_KEY> MakeECCPublicKey(const Bytes& x, const Bytes& y, int curveNid) {
    if (x.empty() || y.empty())
        TolvaneException::Throw(102, L"MakeECCPublicKey() x or y parametr is empty!", 0);
    qelssl::Owner<EC_GROUP> group(EC_GROUP_new_by_curve_name(curveNid));
    if (!group)
        TolvaneException::Throw(101, L"MakeECCPublicKey() Can not create EC_GROUP by curve name!", 0);
    EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_NAMED_CURVE);
    qelssl::Owner<EC_KEY> key = KeyOnGroup(*group);
    if (!key)
        TolvaneException::Throw(101, L"MakeECCPublicKey() Created ECC key is not VALID!", 0);
    qelssl::Owner<BIGNUM> bx = Public(x), by = Public(y);
    // The coordinates are copied into the key, so both numbers stay with their owners; the RSA
    // set0 calls, in contrast, take theirs over.
    if (EC_KEY_set_public_key_affine_coordinates(key.get(), bx.get(), by.get()) != 1)
        TolvaneException::Throw(101, L"MakeECCPublicKey() Can not set public key from coordinates to EC_KEY!", 0);
    if (EC_KEY_check_key(key.get()) != 1)
        TolvaneException::Throw(101, L"MakeECCPublicKey() Created ECC key is not VALID!", 0);
    return key;
}

// The public half is built and checked first, so bad coordinates or an unknown curve are reported
// before an empty d.
qelssl::Owner<EC_KEY> MakeECCPublicPrivateKeyPair(const Bytes& x, const Bytes& y, const Bytes& d, int curveNid) {
    qelssl::Owner<EC_KEY> key = MakeECCPublicKey(x, y, curveNid);
    if (d.empty())
        TolvaneException::Throw(102, L"MakeECCPublicPrivateKeyPair() d parametr is empty!", 0);
    const qelssl::SecretBignum value = Secret(d);
    if (EC_KEY_set_private_key(key.get(), value.get()) != 1)
        TolvaneException::Throw(101, L"MakeECCPublicPrivateKeyPair() Can not set private key to EC_KEY!", 0);
    // MakeECCPublicKey could check only the public point. With the private number set, the check
    // also confirms that this number produces the point, so a d from another key is refused.
    if (EC_KEY_check_key(key.get()) != 1)
        TolvaneException::Throw(101, L"MakeECCPublicPrivateKeyPair() Created ECC key is not VALID!", 0);
    return key;
}

void GetPublicPrivateKeyPair(const EC_KEY* key, Bytes& x, Bytes& y, Bytes& d, qelstd::QELBasicString<char>& curveOid) {
    // This call throws for a null key, which protects the get0 calls below. The curve text is
    // therefore written first and stays changed when a later step throws; it is empty for a group
    // without a curve name.
    curveOid = GetEccCurveOid(key).c_str();
    const BIGNUM* value = EC_KEY_get0_private_key(key);
    const EC_POINT* point = EC_KEY_get0_public_key(key);
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_METHOD* method = group ? EC_GROUP_method_of(group) : nullptr;
    // A public-only key is refused as well, because this function has to deliver d.
    if (!value || !point || !method)
        TolvaneException::Throw(101, L"Error occured while parsing EC key!", 0);
    const int field = EC_METHOD_get_field_type(method);
    if (field != NID_X9_62_prime_field && field != NID_X9_62_characteristic_two_field)
        TolvaneException::Throw(102, L"Wrong EC curve format! Should be GFp or GF2m!", 0);
    // Affine coordinates are computed into numbers supplied by the caller, so these two are owned
    // here, while d is only borrowed from the key.
    qelssl::Owner<BIGNUM> bx(BN_new()), by(BN_new());
    if (!bx || !by || EC_POINT_get_affine_coordinates(group, point, bx.get(), by.get(), nullptr) != 1)
        TolvaneException::Throw(101, L"Can not get public affine coordinates from EC key!", 0);
    // The arrays carry no leading zeros, so x and y can be shorter than the field and differ in
    // length.
    Replace(d, value), Replace(x, bx.get()), Replace(y, by.get());
}

// The end of the overload chain from certificate to EVP_PKEY to EC_KEY. NIST P-256 gives
// 1.2.840.10045.3.1.7; a group given by explicit parameters has no curve NID and gives an empty
// string, not an exception.
std::string GetEccCurveOid(const EC_KEY* key) {
    if (!key)
        TolvaneException::Throw(101, L"Failed to get EC_KEY from EVP_PKEY!", 0);
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const int nid = group ? EC_GROUP_get_curve_name(group) : NID_undef;
    return nid == NID_undef ? std::string() : ObjectText(OBJ_nid2obj(nid));
}

std::string GetEccCurveOid(const EVP_PKEY* key) {
    if (!key)
        TolvaneException::Throw(101, L"Failed to get PublicKey from Certificate!", 0);
    // Other key types are reported as a wrong parameter, 102. If the EC_KEY still cannot be
    // fetched, the overload called below throws 101 for the null pointer.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        TolvaneException::Throw(102, L"Public key is not ECC type can not get curve OID!", 0);
    // Read only: for a key held by a provider this is OpenSSL's cached copy.
    return GetEccCurveOid(EVP_PKEY_get0_EC_KEY(key));
}

std::string GetEccCurveOid(const X509* certificate) {
    // The key is borrowed from the certificate and must not be freed here.
    const EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate) : nullptr;
    if (!key)
        TolvaneException::Throw(101, L"Failed to get PublicKey from Certificate!", 0);
    return GetEccCurveOid(key);
}

// Packs the key into the public key structure used in certificates, so both hash functions work on
// the same bit string. Failures give a warning and an empty array, unlike the throwing builders
// above.
Bytes GetPublicKeyHashFromEVP_KEY(EVP_PKEY* key) {
    if (!key) {
        Log::Warning() << L"evpPubKey is not set!";
        return Bytes();
    }
    X509_PUBKEY* raw = nullptr;
    if (X509_PUBKEY_set(&raw, key) != 1) {
        Log::Warning() << L"Failed to get PublicKey ASN1_BIT_STRING!";
        return Bytes();
    }
    // The structure was allocated by X509_PUBKEY_set, so this owner has to free it once the hash
    // is made.
    const qelssl::Owner<X509_PUBKEY> info(raw);
    return GetPublicKeyHashFromX509_PUBKEY(info.get());
}

// Only the content of the public key bit string is hashed, without the algorithm identifier in
// front of it. This is the usual SHA-1 way to form a key identifier, so hashing the whole encoded
// structure would give values that match nothing.
Bytes GetPublicKeyHashFromX509_PUBKEY(X509_PUBKEY* key) {
    if (!key) {
        Log::Warning() << L"x509PubKey is not set!";
        return Bytes();
    }
    const unsigned char* bits = nullptr;
    int length = 0;
    if (X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, key) != 1 || !bits || length <= 0) {
        Log::Warning() << L"Failed to get PublicKey ASN1_BIT_STRING!";
        return Bytes();
    }
    // An exception from the hash code is turned into the same warning and empty array as the
    // failures above.
    try {
        return Utils::GetHash(Bytes(qelstd::QELVector<unsigned char>(bits, static_cast<size_t>(length))),
                              QELCrypt2Lib::CryptHash::cptHashSHA1);
    } catch (const qelstd::QELException& e) {
        Log::Warning() << e.ToString();
        return Bytes();
    }
}

// An empty result covers a null certificate, another signature algorithm and unreadable
// parameters; only the log tells them apart.
std::string GetRSA_PSS_HashAlg(const X509* certificate) {
    auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "GetRSA_PSS_HashAlg");
    if (!certificate) {
        Log::Debug() << L"Input paremeter 'cert' is NULL!";
        return std::string();
    }
    // This reads the algorithm from the signed part of the certificate, not the copy that stands
    // next to the signature.
    const X509_ALGOR* algorithm = X509_get0_tbs_sigalg(certificate);
    if (!algorithm) {
        Log::Warning() << L"Can not find X509_ALGOR in X509 cert!";
        return std::string();
    }
    const ASN1_OBJECT* object = nullptr;
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    X509_ALGOR_get0(&object, &type, &value, algorithm);
    if (OBJ_obj2nid(object) != NID_rsassaPss) {
        Log::Warning() << L"Signature algorithm is not RSA-PSS!";
        return std::string();
    }
    // The value pointer may be treated as an ASN1_STRING only for this type, so the test must come
    // before the cast below.
    if (type != V_ASN1_SEQUENCE) {
        Log::Warning() << L"Signature algorithm parameter is NULL or has wrong type!";
        return std::string();
    }
    const auto* sequence = static_cast<const ASN1_STRING*>(value);
    if (!sequence || !ASN1_STRING_get0_data(sequence)) {
        Log::Warning() << L"Signature algorithm 'cert->sig_alg->parameter->value.sequence' is NULL!";
        return std::string();
    }
    const unsigned char* in = ASN1_STRING_get0_data(sequence);
    const qelssl::Owner<RSA_PSS_PARAMS> parameters(d2i_RSA_PSS_PARAMS(nullptr, &in, ASN1_STRING_length(sequence)));
    if (!parameters) {
        Log::Warning() << L"d2i_RSA_PSS_PARAMS failed!";
        return std::string();
    }
    // RFC 4055 section 3.1: an absent hashAlgorithm is SHA-1.
    if (!parameters->hashAlgorithm)
        return "1.3.14.3.2.26";
    // The result is dotted text, as in the SHA-1 default above, so callers compare identifiers and
    // not names such as "Sha256".
    std::string oid = ObjectText(parameters->hashAlgorithm->algorithm);
    if (oid.empty())
        Log::Warning() << L"RSA-PSS failed to get hash algorithm OID.";
    return oid;
}

}  // namespace TolvaneLib
