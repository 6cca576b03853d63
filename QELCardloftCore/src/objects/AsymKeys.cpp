// Public keys verify and encrypt in software on legacy RSA and EC_KEY
// objects built from the card's raw values (deprecated in OpenSSL 3.0; the
// warnings are off for this source). The operations that run on the card
// through a reader/card pair are in AsymKeysCard.cpp.
#include "QELCardloftCore/AsymKeys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <new>
#include <vector>

#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/OpenSsl.h"
#include "QELCardloftCore/ResultCodes.h"
#include "qel_openssl/qel_owners.hpp"

namespace Cardloft::Core {

namespace {

// Record flags (on-card metadata) that decide the key flags.
constexpr uint32_t kRecordEsignKey = 0x80;
constexpr uint32_t kRecordClientKey = 0x40;
// Read only when the client bit is set as well: 0x10 alone changes no flag, while 0x50 (0x40 +
// 0x10) takes the usage flags away.
constexpr uint32_t kRecordForEsignGeneration = 0x10;
// The largest RSA key the card core carries, in bytes.
constexpr int kMaxRsaBytes = 512;

// Sets the listed flags to 1 and everything else, the CryptokiID
// included, to 0.
void ResetFlags(CoreObjectFlags& flags, std::initializer_list<int> set) {
    // Clearing the whole structure also drops a CryptokiID stored earlier, so a caller that wants
    // one has to set it after the key is bound or reset.
    flags = CoreObjectFlags{};
    uint8_t* byNumber[10] = {&flags.m_flag0, &flags.m_flag1, &flags.m_flag2, &flags.m_flag3, &flags.m_flag4,
                             &flags.m_flag5, &flags.m_flag6, &flags.m_flag7, &flags.m_flag8, &flags.m_flag9};
    for (int number : set)
        *byNumber[number] = 1;
}

// eSign keys and client keys needed for eSign key generation lose the
// given usage flags; client and eSign keys are marked in flags 8 and 9.
void ApplyRecordFlags(CoreObjectFlags& flags, uint32_t recordFlags, std::initializer_list<uint8_t*> usage) {
    if (recordFlags & kRecordEsignKey) {
        flags.m_flag9 = 1;
        for (uint8_t* flag : usage)
            *flag = 0;
    }
    if (recordFlags & kRecordClientKey) {
        flags.m_flag8 = 1;
        if (recordFlags & kRecordForEsignGeneration)
            for (uint8_t* flag : usage)
                *flag = 0;
    }
}

// Returns null when memory runs out instead of throwing, so that the setters can answer with
// ERR_NO_MEMORY.
std::unique_ptr<unsigned char[]> CopyOf(const unsigned char* bytes, unsigned int length) {
    std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[length]);
    if (copy)
        std::memcpy(copy.get(), bytes, length);
    return copy;
}

// Gives the shortest big-endian form, without leading zeros: 65537 becomes the three bytes 01 00
// 01. Zero gives an empty vector, which RsaPublicKey::SetPublicKey then refuses because of its
// length.
std::vector<unsigned char> BigEndian(const BIGNUM* number) {
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

}  // namespace

// ---- AsymPublicKey

AsymPublicKey::AsymPublicKey(KeyType type) : Key(type), m_signature(false) {
    std::memset(m_label, 0, sizeof m_label);
}

AsymPublicKey::~AsymPublicKey() = default;

// Loads the key material first and binds to the record second. The order matters: the
// type-specific setters end in ResetCoreParameters, which zeroes the card object id and flag 0, so
// binding first would be undone. If the material is refused, the binding is not touched.
int AsymPublicKey::SetPublicKey(CardPublicKeyRecord* record, CardPublicKey* key) {
    if (record == nullptr || key == nullptr)
        return ERR_INVALID_PARAMETER;
    const int result = SetKeyTypeSpecificParameters(key);
    if (result != OK)
        return result;
    BindToRecord(record->m_attr.GetObjectId(), record->m_attr.m_flags);
    return OK;
}

// State of a public key that belongs to a card object: flag 0 is set and the object id is known.
// Flag 4 is the usage flag that the record can withdraw.
void AsymPublicKey::BindToRecord(unsigned int objectId, uint32_t recordFlags) {
    ResetFlags(m_flags, {0, 2, 4, 7});
    ApplyRecordFlags(m_flags, recordFlags, {&m_flags.m_flag4});
    SetCardObjectId(objectId);
}

// State of a key set from raw values: same as a bound key but with flag 0 clear and object id 0,
// so a binding left over from an earlier card key does not survive new material.
void AsymPublicKey::ResetCoreParameters() {
    ResetFlags(m_flags, {2, 4, 7});
    SetCardObjectId(0);
}

// ---- RsaPublicKey

RsaPublicKey::RsaPublicKey() : AsymPublicKey(KeyTypeRsaPublic), m_modulusLength(0), m_exponentLength(0) {}

RsaPublicKey::~RsaPublicKey() = default;

// Replaces modulus and exponent together. The bytes are copied, so the caller keeps its own
// buffers, and a successful call also removes any tie to a card object.
int RsaPublicKey::SetPublicKey(const unsigned char* modulus, unsigned int modulusLength, const unsigned char* exponent,
                               unsigned int exponentLength) {
    if (modulus == nullptr || modulusLength == 0 || exponent == nullptr || exponentLength == 0)
        return ERR_INVALID_PARAMETER;
    // The old key goes before the new copies are made. If an allocation fails, the object holds no
    // key and both lengths are 0, not a mix of old and new values.
    m_modulus.reset();
    m_exponent.reset();
    m_modulusLength = m_exponentLength = 0;
    std::unique_ptr<unsigned char[]> newModulus = CopyOf(modulus, modulusLength);
    std::unique_ptr<unsigned char[]> newExponent = CopyOf(exponent, exponentLength);
    if (!newModulus || !newExponent)
        return ERR_NO_MEMORY;
    m_modulus = std::move(newModulus);
    m_modulusLength = modulusLength;
    m_exponent = std::move(newExponent);
    m_exponentLength = exponentLength;
    ResetCoreParameters();
    return OK;
}

// Takes a public key in the SubjectPublicKeyInfo form ("BEGIN PUBLIC KEY"), cuts it down to
// modulus and exponent and stores them through the raw setter. A failure before that last call
// leaves the present key as it was.
int RsaPublicKey::SetPublicKeyInPEM(const char* pem) {
    if (pem == nullptr)
        return ERR_INVALID_PARAMETER;
    // Length -1 makes OpenSSL measure the text with strlen, so it must be NUL-terminated. The BIO
    // reads the caller's memory in place.
    qelssl::Owner<BIO> bio(BIO_new_mem_buf(pem, -1));
    if (!bio)
        return ERR_INVALID_PARAMETER;
    qelssl::Owner<RSA> rsa(PEM_read_bio_RSA_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!rsa)
        return ERR_INVALID_PARAMETER;
    // Both numbers stay owned by the RSA object, so they must be copied out before it is released
    // and must not be freed here.
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(rsa.get(), &n, &e, nullptr);
    if (n == nullptr || e == nullptr)
        return ERR_INVALID_PARAMETER;
    // The limit is 512 bytes, or 4096 bits: a 4096-bit modulus passes, a 4097-bit one needs 513
    // bytes and is refused.
    if (BN_num_bytes(n) > kMaxRsaBytes || BN_num_bytes(e) > kMaxRsaBytes)
        return ERR_BUFFER_TOO_SMALL;
    const std::vector<unsigned char> modulus = BigEndian(n);
    const std::vector<unsigned char> exponent = BigEndian(e);
    return SetPublicKey(modulus.data(), static_cast<unsigned int>(modulus.size()), exponent.data(),
                        static_cast<unsigned int>(exponent.size()));
}

// With output null this is a size query: it stores the modulus size in outputLength and does not
// look at input or scheme. Otherwise outputLength carries the buffer's capacity in and the number
// of bytes written out. The RSA object is rebuilt from the stored bytes for the call and freed on
// return.
int RsaPublicKey::Encrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                          unsigned int* outputLength, EncryptionScheme scheme) {
    if (outputLength == nullptr)
        return ERR_INVALID_PARAMETER;
    qelssl::Owner<RSA> rsa(
        OpenSsl::MakeRSAPublicKey(m_modulus.get(), m_modulusLength, m_exponent.get(), m_exponentLength));
    if (!rsa)
        return ERR_OPERATION_FAILED;
    const int size = RSA_size(rsa.get());
    if (output == nullptr) {
        *outputLength = static_cast<unsigned int>(size);
        return OK;
    }
    if (input == nullptr)
        return ERR_INVALID_PARAMETER;
    // The ciphertext is as long as the modulus whatever the input length, so a 2048-bit key needs
    // 256 bytes of room even for a one-byte input.
    if (*outputLength < static_cast<unsigned int>(size))
        return ERR_BUFFER_TOO_SMALL;
    int written = -1;
    switch (scheme) {
    case EncryptionSchemePkcs1:
        // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus leaves room for at
        // most 245 bytes of input; longer input makes OpenSSL return -1.
        written = RSA_public_encrypt(static_cast<int>(inputLength), input, output, rsa.get(), RSA_PKCS1_PADDING);
        break;
    case EncryptionSchemeOaep: {
        // RFC 8017 section 7.1 with SHA-256 for the hash and MGF1 and an
        // empty label.
        std::vector<unsigned char> padded(static_cast<size_t>(size));
        // Padding is a separate step because RSA_PKCS1_OAEP_PADDING in RSA_public_encrypt would
        // use SHA-1. The null last argument makes MGF1 take the same SHA-256. The overhead is 2 *
        // 32 + 2 = 66 bytes, so a 256-byte modulus takes at most 190 bytes of input.
        if (RSA_padding_add_PKCS1_OAEP_mgf1(padded.data(), size, input, static_cast<int>(inputLength), nullptr, 0,
                                            EVP_sha256(), nullptr) != 1)
            return ERR_OPERATION_FAILED;
        // The block is already padded to the full modulus size, which is the exact length
        // RSA_NO_PADDING demands.
        written = RSA_public_encrypt(size, padded.data(), output, rsa.get(), RSA_NO_PADDING);
        break;
    }
    default:
        return ERR_INVALID_PARAMETER;
    }
    if (written <= 0)
        return ERR_OPERATION_FAILED;
    *outputLength = static_cast<unsigned int>(written);
    return OK;
}

// Checks a signature over a Hash object. ERR_SIGNATURE_INVALID reports a check that ran and did
// not match; ERR_OPERATION_FAILED reports that the key could not be built or the RSA step did not
// run.
int RsaPublicKey::Verify(Hash* hash, const unsigned char* signature, unsigned int signatureLength,
                         SignatureScheme scheme) {
    if (hash == nullptr || signature == nullptr || signatureLength == 0)
        return ERR_INVALID_PARAMETER;
    qelssl::Owner<RSA> rsa(
        OpenSsl::MakeRSAPublicKey(m_modulus.get(), m_modulusLength, m_exponent.get(), m_exponentLength));
    if (!rsa)
        return ERR_OPERATION_FAILED;
    switch (scheme) {
    case SignatureSchemePkcs1: {
        int verified = 0;
        // Two results come back: the return value says whether the check could be carried out,
        // verified says how it ended. Both are needed to tell the two error codes apart.
        if (!OpenSsl::RSA_verify(hash, signature, signatureLength, rsa.get(), &verified))
            return ERR_OPERATION_FAILED;
        return verified == 1 ? OK : ERR_SIGNATURE_INVALID;
    }
    case SignatureSchemePss: {
        const int size = RSA_size(rsa.get());
        // The signature length is compared with the modulus size before the raw RSA step, whose
        // result fills a buffer of exactly that size.
        if (signatureLength > static_cast<unsigned int>(size))
            return ERR_OPERATION_FAILED;
        std::vector<unsigned char> encoded(static_cast<size_t>(size));
        // Without padding removal this recovers the encoded PSS block, which RSA_verify_PKCS1_PSS
        // then checks against the digest.
        if (RSA_public_decrypt(static_cast<int>(signatureLength), signature, encoded.data(), rsa.get(),
                               RSA_NO_PADDING) == -1)
            return ERR_OPERATION_FAILED;
        // MD4 is found only with the legacy provider, which start-up loads.
        const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(hash->GetTypeNID()));
        // Fetching the digest finishes the hash if it is still open, so the caller cannot add more
        // data to it afterwards.
        const unsigned char* digest = hash->GetHash();
        if (md == nullptr)
            return ERR_SIGNATURE_INVALID;
        // The last argument is the expected salt length and equals the digest size, 32 bytes for
        // SHA-256. A signature made with another salt length is reported as invalid. MGF1 uses the
        // same digest as the message.
        return RSA_verify_PKCS1_PSS(rsa.get(), digest, md, encoded.data(), static_cast<int>(hash->GetSize())) == 1
                   ? OK
                   : ERR_SIGNATURE_INVALID;
    }
    default:
        return ERR_INVALID_PARAMETER;
    }
}

// Counterpart for callers without a Hash object: the bytes go to the RSA check as given, and the
// two error codes mean the same as in the overload above.
int RsaPublicKey::Verify(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
                         unsigned int signatureLength) {
    if (data == nullptr || dataLength == 0 || signature == nullptr || signatureLength == 0)
        return ERR_INVALID_PARAMETER;
    qelssl::Owner<RSA> rsa(
        OpenSsl::MakeRSAPublicKey(m_modulus.get(), m_modulusLength, m_exponent.get(), m_exponentLength));
    if (!rsa)
        return ERR_OPERATION_FAILED;
    int verified = 0;
    if (!OpenSsl::RSA_verify(data, dataLength, signature, signatureLength, rsa.get(), &verified))
        return ERR_OPERATION_FAILED;
    return verified == 1 ? OK : ERR_SIGNATURE_INVALID;
}

int RsaPublicKey::SetKeyTypeSpecificParameters(CardPublicKey* key) {
    // The cast gives null both for a null key and for a card key of another type, so one test
    // covers the two cases.
    auto* rsa = dynamic_cast<CardPublicKeyRSA*>(key);
    if (rsa == nullptr)
        return ERR_INVALID_PARAMETER;
    return SetPublicKey(rsa->GetModulus(), rsa->GetModulusSize(), rsa->GetExponent(), rsa->GetExponentSize());
}

// ---- EccPublicKey

EccPublicKey::EccPublicKey() : AsymPublicKey(KeyTypeEccPublic), m_curveNid(0), m_pointLength(0) {}

EccPublicKey::~EccPublicKey() = default;

// Translates the card core's curve type to an OpenSSL NID; a curve that CurveInfo does not list is
// refused before the stored key is touched.
int EccPublicKey::SetPublicKey(CurveType curve, const unsigned char* point, unsigned int length) {
    const CurveInfo* info = CurveInfo::GetByCurveType(curve);
    if (info == nullptr)
        return ERR_INVALID_PARAMETER;
    return SetPublicKey(info->m_nid, point, length);
}

// Stores curve and point as given. The EC_KEY is built from them later, in every Encrypt and
// Verify call, and those return ERR_OPERATION_FAILED if that cannot be done.
int EccPublicKey::SetPublicKey(int curveNid, const unsigned char* point, unsigned int length) {
    if (point == nullptr || length == 0)
        return ERR_INVALID_PARAMETER;
    // Emptied before copying, so a failed allocation leaves no old point paired with the new
    // curve.
    m_point.reset();
    m_pointLength = 0;
    m_curveNid = curveNid;
    std::unique_ptr<unsigned char[]> copy = CopyOf(point, length);
    if (!copy)
        return ERR_NO_MEMORY;
    m_point = std::move(copy);
    m_pointLength = length;
    ResetCoreParameters();
    return OK;
}

// The bool tells whether the stored NID is a listed curve; when it is false, CurveTypeNone is just
// a filler.
std::pair<bool, CurveType> EccPublicKey::GetCurveType() const {
    const CurveInfo* info = CurveInfo::GetByNID(m_curveNid);
    if (info == nullptr)
        return {false, CurveTypeNone};
    return {true, info->m_curveType};
}

// This is an ECDH key agreement, not a cipher. The stored point is the peer's public key, input is
// the caller's private key on the same curve, and output receives the raw shared secret. With
// output null it answers the size query and ignores input.
int EccPublicKey::Encrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                          unsigned int* outputLength, EncryptionScheme scheme) {
    if (scheme != EncryptionSchemeEcdh || outputLength == nullptr)
        return ERR_INVALID_PARAMETER;
    qelssl::Owner<EC_KEY> peer(OpenSsl::MakeECCPublicKey(m_curveNid, m_point.get(), m_pointLength));
    if (!peer)
        return ERR_OPERATION_FAILED;
    // Field size in bits rounded up to whole bytes: 384 bits give (384 + 7) / 8 = 48, and 521 bits
    // give 66. The shared secret is one coordinate of that length.
    const unsigned int fieldLength =
        static_cast<unsigned int>((EC_GROUP_get_degree(EC_KEY_get0_group(peer.get())) + 7) / 8);
    if (output == nullptr) {
        *outputLength = fieldLength;
        return OK;
    }
    if (input == nullptr || inputLength == 0)
        return ERR_INVALID_PARAMETER;
    if (*outputLength < fieldLength)
        return ERR_BUFFER_TOO_SMALL;
    // The private key comes from the caller, so failing to build it counts as a bad parameter,
    // whereas a failure with the stored point above counts as a failed operation.
    qelssl::Owner<EC_KEY> own(OpenSsl::MakeECCPrivateKey(m_curveNid, input, inputLength));
    if (!own)
        return ERR_INVALID_PARAMETER;
    // The null last argument means no key derivation function: the x coordinate of the shared
    // point is written as it is. A caller that needs a symmetric key has to derive it from these
    // bytes.
    const int written = ECDH_compute_key(output, *outputLength, EC_KEY_get0_public_key(peer.get()), own.get(), nullptr);
    if (written <= 0)
        return ERR_OPERATION_FAILED;
    *outputLength = static_cast<unsigned int>(written);
    return OK;
}

// Finishes the hash through GetHash and passes the digest on; a null signature or a zero length is
// caught by the overload it calls.
int EccPublicKey::Verify(Hash* hash, const unsigned char* signature, unsigned int signatureLength,
                         SignatureScheme scheme) {
    if (hash == nullptr || scheme != SignatureSchemeEcdsa)
        return ERR_INVALID_PARAMETER;
    const unsigned char* digest = hash->GetHash();
    return Verify(digest, hash->GetSize(), signature, signatureLength);
}

// The first argument must already be a digest, because no hashing is done on it here.
int EccPublicKey::Verify(const unsigned char* digest, unsigned int digestLength, const unsigned char* signature,
                         unsigned int signatureLength) {
    if (digest == nullptr || digestLength == 0 || signature == nullptr || signatureLength == 0)
        return ERR_INVALID_PARAMETER;
    qelssl::Owner<EC_KEY> key(OpenSsl::MakeECCPublicKey(m_curveNid, m_point.get(), m_pointLength));
    if (!key)
        return ERR_OPERATION_FAILED;
    int verified = 0;
    if (!OpenSsl::ECC_verify(digest, digestLength, signature, signatureLength, key.get(), &verified))
        return ERR_OPERATION_FAILED;
    return verified == 1 ? OK : ERR_SIGNATURE_INVALID;
}

// Card records are accepted for secp384r1 alone, while the direct setters take other curves too.
// The null test must stay first, since GetCurveId is called on the cast result.
int EccPublicKey::SetKeyTypeSpecificParameters(CardPublicKey* key) {
    auto* ecc = dynamic_cast<CardPublicKeyECC*>(key);
    if (ecc == nullptr || ecc->GetCurveId() != CurveTypeSecp384r1)
        return ERR_INVALID_PARAMETER;
    return SetPublicKey(CurveInfo::GetByCurveType(CurveTypeSecp384r1)->m_nid, ecc->GetECPoint(), ecc->GetECPointSize());
}

// ---- AsymPrivateKey

AsymPrivateKey::AsymPrivateKey(KeyType type) : Key(type) {
    std::memset(m_label, 0, sizeof m_label);
}

AsymPrivateKey::~AsymPrivateKey() = default;

// Copies no key material: the object takes just the card object id and the flags from the record,
// and signing and decrypting need a reader/card pair.
int AsymPrivateKey::SetPrivateKey(CardPrivateKeyRecord* record) {
    if (record == nullptr)
        return ERR_INVALID_PARAMETER;
    BindToRecord(record->m_attr.GetObjectId(), record->m_attr.m_flags);
    return OK;
}

// Same scheme as for public keys, with flag 5 as the usage flag that an eSign record (0x80) or a
// 0x50 client record withdraws.
void AsymPrivateKey::BindToRecord(unsigned int objectId, uint32_t recordFlags) {
    ResetFlags(m_flags, {0, 1, 5, 6});
    ApplyRecordFlags(m_flags, recordFlags, {&m_flags.m_flag5});
    SetCardObjectId(objectId);
}

RsaPrivateKey::RsaPrivateKey() : AsymPrivateKey(KeyTypeRsaPrivate) {}

// Gives back an empty public key of the matching type, to be filled with SetPublicKey. It comes
// from a plain new, so the caller must take ownership.
AsymPublicKey* RsaPrivateKey::CreateNewPublicKey() const {
    return new RsaPublicKey();
}

EccPrivateKey::EccPrivateKey() : AsymPrivateKey(KeyTypeEccPrivate) {}

AsymPublicKey* EccPrivateKey::CreateNewPublicKey() const {
    return new EccPublicKey();
}

// ---- AsymKeyPair

AsymKeyPair::~AsymKeyPair() = default;

// Fills both halves and then the pair itself. The public material can be refused, so it goes
// first; on that failure the private half and the pair's own flags and id stay unchanged.
int AsymKeyPair::SetKeyPair(CardPublicKeyRecord* publicRecord, CardPublicKey* publicKey,
                            CardPrivateKeyRecord* privateRecord) {
    if (publicRecord == nullptr || publicKey == nullptr || privateRecord == nullptr)
        return ERR_INVALID_PARAMETER;
    const int result = GetPublicKey()->SetKeyTypeSpecificParameters(publicKey);
    if (result != OK)
        return result;
    // Must follow the type-specific setter, which resets the public half's object id and flags.
    GetPublicKey()->BindToRecord(publicRecord->m_attr.GetObjectId(), publicRecord->m_attr.m_flags);
    GetPrivateKey()->BindToRecord(privateRecord->m_attr.GetObjectId(), privateRecord->m_attr.m_flags);
    ResetFlags(m_flags, {0, 1, 4, 5, 6, 7});
    // The pair follows the private record for both usage flags and for its id. With private flags
    // 0x50 and public flags 0, the pair loses flags 4 and 5 and the private half loses flag 5, yet
    // the public half keeps flag 4.
    ApplyRecordFlags(m_flags, privateRecord->m_attr.m_flags, {&m_flags.m_flag4, &m_flags.m_flag5});
    SetCardObjectId(privateRecord->m_attr.GetObjectId());
    return OK;
}

// The pair holds no key bytes of its own: encrypting and verifying go to the public half, with its
// size query and error codes unchanged.
int AsymKeyPair::Encrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                         unsigned int* outputLength, EncryptionScheme scheme) {
    return GetPublicKey()->Encrypt(input, inputLength, output, outputLength, scheme);
}

int AsymKeyPair::Verify(Hash* hash, const unsigned char* signature, unsigned int signatureLength,
                        SignatureScheme scheme) {
    return GetPublicKey()->Verify(hash, signature, signatureLength, scheme);
}

int AsymKeyPair::Verify(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
                        unsigned int signatureLength) {
    return GetPublicKey()->Verify(data, dataLength, signature, signatureLength);
}

// The signature marking is kept in the public half, so the pair and its public key cannot disagree
// about it.
void AsymKeyPair::SetSignatureType() {
    GetPublicKey()->SetSignatureType();
}

bool AsymKeyPair::IsSignatureType() {
    return GetPublicKey()->IsSignatureType();
}

CardPublicKeyRecord* AsymKeyPair::GetCardPublicKeyRecord(ReaderCardPair* pair) {
    return GetPublicKey()->GetCardPublicKeyRecord(pair);
}

CardPrivateKeyRecord* AsymKeyPair::GetCardPrivateKeyRecord(ReaderCardPair* pair) {
    return GetPrivateKey()->GetCardPrivateKeyRecord(pair);
}

// Signing and decrypting go to the private half and therefore need the reader/card pair, unlike
// the public operations above.
int AsymKeyPair::Sign(ReaderCardPair* pair, Hash* hash, unsigned char* output, unsigned int* outputLength,
                      SignatureScheme scheme) {
    return GetPrivateKey()->Sign(pair, hash, output, outputLength, scheme);
}

int AsymKeyPair::Sign(ReaderCardPair* pair, const unsigned char* data, unsigned int dataLength, unsigned char* output,
                      unsigned int* outputLength, SignatureScheme scheme) {
    return GetPrivateKey()->Sign(pair, data, dataLength, output, outputLength, scheme);
}

// The input is passed on as a writable buffer, so callers should not count on its contents staying
// the same.
int AsymKeyPair::Decrypt(ReaderCardPair* pair, unsigned char* input, unsigned int inputLength, unsigned char* output,
                         unsigned int* outputLength, EncryptionScheme scheme) {
    return GetPrivateKey()->Decrypt(pair, input, inputLength, output, outputLength, scheme);
}

RsaKeyPair::RsaKeyPair() : AsymKeyPair(KeyTypeRsaKeyPair) {}
EccKeyPair::EccKeyPair() : AsymKeyPair(KeyTypeEccKeyPair) {}

}  // namespace Cardloft::Core
