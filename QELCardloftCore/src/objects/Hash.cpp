// The hash family on OpenSSL's per-algorithm digest functions: their
// contexts are plain structures whose bytes are the running state, which
// the provider digests of OpenSSL 3.0 do not expose. MD4, MD5, SHA-1 and
// the SHA-2 low-level calls are deprecated in 3.0, so this source alone
// switches the deprecation warnings off.
#include "QELCardloftCore/Hash.h"

#include <openssl/crypto.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cstring>

#include "QELCardloftCore/Log.h"

namespace Cardloft::Core {

const unsigned char HashInfoMd4[18] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
const unsigned char HashInfoMd5[18] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char HashInfoSha1[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char HashInfoSha224[19] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
const unsigned char HashInfoSha256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char HashInfoSha384[19] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char HashInfoSha512[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

namespace {

// Keeps the length beside the pointer, since sizeof no longer works once the arrays are reached
// through a table.
struct Prefix {
    const unsigned char* bytes;
    unsigned int length;
};

// Indexed by HashType 0-6.
const Prefix kPrefixes[] = {
    {HashInfoMd4, sizeof HashInfoMd4},       {HashInfoMd5, sizeof HashInfoMd5},
    {HashInfoSha1, sizeof HashInfoSha1},     {HashInfoSha224, sizeof HashInfoSha224},
    {HashInfoSha256, sizeof HashInfoSha256}, {HashInfoSha384, sizeof HashInfoSha384},
    {HashInfoSha512, sizeof HashInfoSha512},
};

// Also indexed by HashType, with one entry more than kPrefixes: the last type has a NID but no
// prefix, so the two tables need different upper bounds.
const int kTypeNids[8] = {NID_md4, NID_md5, NID_sha1, NID_sha224, NID_sha256, NID_sha384, NID_sha512, NID_md5_sha1};

void LogOpensslHash() {
    gLog.Info("Hash - OpenSSL");
}

}  // namespace

// Sets up two zeroed buffers: the bare digest, and the digest info made of the constant prefix
// followed by room for the digest. SHA-256 gets 19 + 32 = 51 bytes. A type without a prefix gets a
// digest info as long as the digest.
Hash::Hash(HashType type, unsigned int digestLength)
    : CoreObject(CoreObjectTypeNone),
      m_hashType(type),
      m_size(digestLength),
      m_digestInfoSize(digestLength),
      m_final(false) {
    const bool prefixed = type >= HashTypeMd4 && type <= HashTypeSha512;
    if (prefixed)
        m_digestInfoSize += kPrefixes[type].length;
    m_digest.reset(new unsigned char[m_size]());
    m_digestInfo.reset(new unsigned char[m_digestInfoSize]());
    if (prefixed)
        std::memcpy(m_digestInfo.get(), kPrefixes[type].bytes, kPrefixes[type].length);
}

Hash::~Hash() = default;

// Returns 0, OpenSSL's undefined NID, for a type outside the table.
int Hash::GetTypeNID() const {
    if (m_hashType < HashTypeMd4 || m_hashType > HashTypeSsl3)
        return 0;
    return kTypeNids[m_hashType];
}

void Hash::CopyDigestIntoInfo() {
    // The difference of the two sizes is the prefix length, so the digest lands right behind it:
    // 51 - 32 = 19 for SHA-256, and offset 0 for a type without a prefix.
    std::memcpy(m_digestInfo.get() + (m_digestInfoSize - m_size), m_digest.get(), m_size);
}

// Finishes the hash on first use; later Update calls are then ignored. The pointer belongs to this
// object and is valid no longer than it.
const unsigned char* Hash::GetHash() {
    if (!m_final) {
        Final();
        CopyDigestIntoInfo();
    }
    return m_digest.get();
}

const unsigned char* Hash::GetDigestInfo() {
    if (!m_final)
        Final();
    // Copied on every call, because Final by itself marks the hash finished without filling the
    // digest info. Repeating the copy does no harm.
    CopyDigestIntoInfo();
    return m_digestInfo.get();
}

// Takes a digest computed elsewhere. Exactly m_size bytes are read, so the caller must supply that
// many. A digest already present is replaced.
void Hash::SetHash(const unsigned char* digest) {
    if (digest == nullptr)
        return;
    std::memcpy(m_digest.get(), digest, m_size);
    CopyDigestIntoInfo();
    // Marking it final keeps GetHash from running Final, which would overwrite the given digest
    // with that of the context.
    m_final = true;
}

// Rebuilds a finished hash from prefix plus digest. The total length picks the candidate type and
// the prefix bytes must then confirm it; otherwise the result is null. The caller owns the
// returned object.
Hash* Hash::FromDigestInfo(const unsigned char* digestInfo, unsigned int length) {
    if (digestInfo == nullptr)
        return nullptr;
    // Safe to call only after length has been matched to a case, since it reads the whole prefix
    // without looking at length.
    auto matches = [&](HashType type) {
        const Prefix& prefix = kPrefixes[type];
        return std::memcmp(digestInfo, prefix.bytes, prefix.length) == 0;
    };
    HashType type;
    switch (length) {
    // MD4 and MD5 both come to 18 + 16 = 34 bytes, so the prefix has to decide between them. The
    // other lengths belong to one type each, such as 15 + 20 = 35 for SHA-1 and 19 + 64 = 83 for
    // SHA-512.
    case 34:
        if (matches(HashTypeMd4))
            type = HashTypeMd4;
        else if (matches(HashTypeMd5))
            type = HashTypeMd5;
        else
            return nullptr;
        break;
    case 35:
        type = HashTypeSha1;
        break;
    case 47:
        type = HashTypeSha224;
        break;
    case 51:
        type = HashTypeSha256;
        break;
    case 67:
        type = HashTypeSha384;
        break;
    case 83:
        type = HashTypeSha512;
        break;
    default:
        return nullptr;
    }
    if (!matches(type))
        return nullptr;
    std::unique_ptr<Hash> hash;
    switch (type) {
    case HashTypeMd4:
        hash = std::make_unique<HashMd4>();
        break;
    case HashTypeMd5:
        hash = std::make_unique<HashMd5>();
        break;
    case HashTypeSha1:
        hash = std::make_unique<HashSha1>();
        break;
    case HashTypeSha224:
        hash = std::make_unique<HashSha224>();
        break;
    case HashTypeSha256:
        hash = std::make_unique<HashSha256>();
        break;
    case HashTypeSha384:
        hash = std::make_unique<HashSha384>();
        break;
    // Only SHA-512 can arrive here, as the length switch has returned for anything else.
    default:
        hash = std::make_unique<HashSha512>();
        break;
    }
    // The digest starts behind the prefix. For SHA-256 that is offset 19, and the 32 bytes SetHash
    // reads end exactly at length 51.
    hash->SetHash(digestInfo + kPrefixes[type].length);
    return hash.release();
}

// One concrete class per algorithm over its OpenSSL context and functions.
#define CARDLOFT_HASH_CLASS(Class, Ctx, Init, UpdateFn, FinalFn, digestLength, logs) \
    struct Class::Context {                                                          \
        Ctx ctx;                                                                     \
    };                                                                               \
    Class::Class() : Hash(type_of_##Class, digestLength), m_context(new Context()) { \
        if (logs)                                                                    \
            LogOpensslHash();                                                        \
        Init(&m_context->ctx);                                                       \
    }                                                                                \
    Class::Class(const void* data, unsigned int length) : Class() {                  \
        Class::Update(data, length);                                                 \
    }                                                                                \
    Class::~Class() {                                                                \
        OPENSSL_cleanse(m_context.get(), sizeof(Context));                           \
    }                                                                                \
    void Class::Update(const void* data, unsigned int length) {                      \
        if (IsFinal() || (data == nullptr && length != 0))                           \
            return;                                                                  \
        UpdateFn(&m_context->ctx, data, length);                                     \
    }                                                                                \
    void Class::Final() {                                                            \
        if (IsFinal())                                                               \
            return;                                                                  \
        FinalFn(DigestBuffer(), &m_context->ctx);                                    \
        MarkFinal();                                                                 \
    }

namespace {
// The macro builds these names by pasting the class name onto type_of_, so a new hash class needs
// its constant here before it is expanded.
constexpr HashType type_of_HashMd4 = HashTypeMd4;
constexpr HashType type_of_HashMd5 = HashTypeMd5;
constexpr HashType type_of_HashSha1 = HashTypeSha1;
constexpr HashType type_of_HashSha224 = HashTypeSha224;
constexpr HashType type_of_HashSha256 = HashTypeSha256;
constexpr HashType type_of_HashSha384 = HashTypeSha384;
constexpr HashType type_of_HashSha512 = HashTypeSha512;
}  // namespace

// The digest length must match what the Final function writes, because it writes straight into the
// digest buffer. SHA-224 and SHA-384 run on the SHA-256 and SHA-512 contexts, as OpenSSL defines
// them. The destructor wipes the context, since the running state depends on the hashed data.
CARDLOFT_HASH_CLASS(HashMd4, MD4_CTX, MD4_Init, MD4_Update, MD4_Final, 16, true)
CARDLOFT_HASH_CLASS(HashMd5, MD5_CTX, MD5_Init, MD5_Update, MD5_Final, 16, false)
CARDLOFT_HASH_CLASS(HashSha1, SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, 20, false)
CARDLOFT_HASH_CLASS(HashSha224, SHA256_CTX, SHA224_Init, SHA224_Update, SHA224_Final, 28, true)
CARDLOFT_HASH_CLASS(HashSha256, SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, 32, false)
CARDLOFT_HASH_CLASS(HashSha384, SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final, 48, false)
CARDLOFT_HASH_CLASS(HashSha512, SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, 64, false)

#undef CARDLOFT_HASH_CLASS

HashSsl3::HashSsl3() : Hash(HashTypeSsl3, 36) {}
// Ignores the data, as this class computes nothing. Its 36 bytes, the size of an MD5 and a SHA-1
// digest together (16 + 20), are meant to come in through SetHash.
HashSsl3::HashSsl3(const void*, unsigned int) : Hash(HashTypeSsl3, 36) {}
HashSsl3::~HashSsl3() = default;
void HashSsl3::Update(const void*, unsigned int) {}
// Marks the hash finished without writing a digest; until SetHash is called the buffer keeps the
// zeros from construction.
void HashSsl3::Final() {
    MarkFinal();
}

}  // namespace Cardloft::Core
