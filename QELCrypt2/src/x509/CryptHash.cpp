/*
 * Computes SHA-1 and SHA-2 digests step by step, and can save a running digest and resume it
 * later. A table row per algorithm supplies the low-level OpenSSL functions, and each operation on
 * the hash looks up its row through Find. A hash starts fresh or from a saved state, takes any
 * number of Update calls and gives its digest once in Finish; after that, updating, finishing or
 * saving the state throws until Reset. The remaining functions translate between algorithm values,
 * names, OIDs, NIDs and OpenSSL digests.
 */
#include "QELCrypt2/CryptHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cstring>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/Utils.h"
#include "QELValidationCommon/HashImpl.h"
#include "internal/CryptFailure.h"
#include "internal/Der.h"

namespace QELCrypt2Privat {

// The running digest: one of OpenSSL's low-level SHA contexts. Their bytes
// are the whole state, which is what makes saving and resuming possible.
struct HashContext {
    union {
        SHA_CTX sha1;
        SHA256_CTX sha256;  // also SHA-224
        SHA512_CTX sha512;  // also SHA-384
    } u;

    // Clears the whole union, not one member, because the algorithm is not known at this point.
    HashContext() { std::memset(&u, 0, sizeof u); }
    // The state holds the last partial block of the hashed data.
    ~HashContext() { OPENSSL_cleanse(&u, sizeof u); }
};

}  // namespace QELCrypt2Privat

namespace QELCrypt2Lib {
namespace {

namespace H = QELValidationPrivat::HashImpl;
using QELCrypt2Privat::HashContext;

const wchar_t kPrefix[] = L"CryptHash - ";

// What one algorithm needs of the low-level interface.
struct Algorithm {
    int nid;
    size_t stateSize;    // bytes of its context
    unsigned int mdLen;  // the context's md_len (0: SHA-1, which has none)
    // These three return 1 on success, as OpenSSL's functions do; callers treat any other value as
    // failure.
    int (*init)(HashContext&);
    int (*update)(HashContext&, const void*, size_t);
    int (*final)(unsigned char*, HashContext&);
    bool (*plausible)(const HashContext&, unsigned int mdLen);
};

// `num` counts the bytes waiting in the block buffer and is the offset where the next update
// writes. A full block is processed at once, so a genuine state stays below 64: after 70 bytes, 64
// are processed and `num` is 6.
bool PlausibleSha1(const HashContext& c, unsigned int) {
    return c.u.sha1.num < SHA_CBLOCK;
}
// SHA-224 and SHA-256 share one context type, so the size check cannot tell them apart; `md_len`
// can, being 28 or 32.
bool PlausibleSha256(const HashContext& c, unsigned int mdLen) {
    return c.u.sha256.num < SHA_CBLOCK && c.u.sha256.md_len == mdLen;
}
bool PlausibleSha512(const HashContext& c, unsigned int mdLen) {
    return c.u.sha512.num < SHA512_CBLOCK && c.u.sha512.md_len == mdLen;
}

// The rows must stay in the order of the algorithm values, with SHA-1 at value 1, since Find uses
// the value minus one as the index.
const Algorithm kAlgorithms[] = {
    {NID_sha1, sizeof(SHA_CTX), 0, [](HashContext& c) { return SHA1_Init(&c.u.sha1); },
     [](HashContext& c, const void* d, size_t n) { return SHA1_Update(&c.u.sha1, d, n); },
     [](unsigned char* md, HashContext& c) { return SHA1_Final(md, &c.u.sha1); }, PlausibleSha1},
    {NID_sha224, sizeof(SHA256_CTX), SHA224_DIGEST_LENGTH, [](HashContext& c) { return SHA224_Init(&c.u.sha256); },
     [](HashContext& c, const void* d, size_t n) { return SHA224_Update(&c.u.sha256, d, n); },
     [](unsigned char* md, HashContext& c) { return SHA224_Final(md, &c.u.sha256); }, PlausibleSha256},
    {NID_sha256, sizeof(SHA256_CTX), SHA256_DIGEST_LENGTH, [](HashContext& c) { return SHA256_Init(&c.u.sha256); },
     [](HashContext& c, const void* d, size_t n) { return SHA256_Update(&c.u.sha256, d, n); },
     [](unsigned char* md, HashContext& c) { return SHA256_Final(md, &c.u.sha256); }, PlausibleSha256},
    {NID_sha384, sizeof(SHA512_CTX), SHA384_DIGEST_LENGTH, [](HashContext& c) { return SHA384_Init(&c.u.sha512); },
     [](HashContext& c, const void* d, size_t n) { return SHA384_Update(&c.u.sha512, d, n); },
     [](unsigned char* md, HashContext& c) { return SHA384_Final(md, &c.u.sha512); }, PlausibleSha512},
    {NID_sha512, sizeof(SHA512_CTX), SHA512_DIGEST_LENGTH, [](HashContext& c) { return SHA512_Init(&c.u.sha512); },
     [](HashContext& c, const void* d, size_t n) { return SHA512_Update(&c.u.sha512, d, n); },
     [](unsigned char* md, HashContext& c) { return SHA512_Final(md, &c.u.sha512); }, PlausibleSha512},
};

// Null for a value outside the table. The members dereference the result unchecked, relying on
// LoadDigest having thrown in the constructor for such a value.
const Algorithm* Find(int algorithm) {
    if (algorithm < CryptHash::cptHashSHA1 || algorithm > CryptHash::cptHashSHA512)
        return nullptr;
    return &kAlgorithms[algorithm - 1];
}

[[noreturn]] void Fail(const wchar_t* what) {
    CryptException::Throw(116, std::wstring(kPrefix) + what);
}

// The digest of the algorithm, or 116 (113 of the lookup passes through).
const EVP_MD* LoadDigest(CryptHash::cptHashAlgorithm algorithm) {
    const EVP_MD* md = CryptHash::GetHashEVP(algorithm);
    if (!md || !Find(algorithm))
        Fail(L"Error loading Message Digest");
    return md;
}

void Start(const Algorithm& a, HashContext& context) {
    if (a.init(context) != 1)
        Fail(L"Error loading Message Digest");
}

}  // namespace

CryptHash::CryptHash(cptHashAlgorithm algorithm)
    : m_context(new HashContext), m_pDigest(LoadDigest(algorithm)), m_algorithm(algorithm), m_finished(false) {
    Start(*Find(algorithm), *m_context);
}

// Resumes a saved digest. Start is not called, since initialising would wipe the restored bytes.
CryptHash::CryptHash(const InternalState& state)
    : m_context(new HashContext),
      m_pDigest(LoadDigest(state.algorithm)),
      m_algorithm(state.algorithm),
      m_finished(false) {
    const Algorithm& a = *Find(state.algorithm);
    // Only a context of this very algorithm is taken: bytes of another
    // algorithm's context would make the low-level code read and write
    // outside its block buffer.
    if (state.state.GetSize() != a.stateSize)
        Fail(L"Invalid Message Digest state");
    // The copy comes before the plausibility check because that check reads the context's fields;
    // if it throws, no object comes into being that could use them.
    std::memcpy(&m_context->u, state.state.GetData(), a.stateSize);
    if (!a.plausible(*m_context, a.mdLen))
        Fail(L"Invalid Message Digest state");
}

CryptHash::~CryptHash() = default;

CryptHash::InternalState CryptHash::GetInternalState() const {
    if (m_finished)
        Fail(L"Message Digest is finished");
    InternalState state;
    state.algorithm = m_algorithm;
    // Every union member begins at the union's address, so the first `stateSize` bytes are the
    // active context. They are the raw structure in memory, so resuming needs the same layout and
    // byte order.
    state.state = qelstd::QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(&m_context->u),
                                                  Find(m_algorithm)->stateSize);
    return state;
}

void CryptHash::Update(const qelstd::QELArray<unsigned char>& data) {
    // Empty data changes nothing, but a finished hash still refuses it, as it does any other
    // update.
    if (data.IsEmpty()) {
        if (m_finished)
            Fail(L"Error updating Message Digest");
        return;
    }
    Update(data.GetData(), static_cast<unsigned long>(data.GetSize()));
}

// The finished test comes first, so a finalised context is not touched. A null pointer is accepted
// only with length 0.
void CryptHash::Update(const unsigned char* data, unsigned long length) {
    if (m_finished || (length && !data) || Find(m_algorithm)->update(*m_context, data, length) != 1)
        Fail(L"Error updating Message Digest");
}

int CryptHash::Finish(qelstd::QELArray<unsigned char>& out) {
    unsigned char digest[SHA512_DIGEST_LENGTH];
    if (m_finished)
        Fail(L"Error finalizing Message Digest");
    // Set before finalising, so that a failed attempt also leaves the hash unusable until Reset.
    m_finished = true;
    if (Find(m_algorithm)->final(digest, *m_context) != 1)
        Fail(L"Error finalizing Message Digest");
    // The buffer fits the longest digest, 64 bytes; only the algorithm's own length is copied out,
    // for example 20 for SHA-1.
    const int length = EVP_MD_get_size(m_pDigest);
    out = qelstd::QELArray<unsigned char>(digest, static_cast<size_t>(length));
    return length;
}

// Drops whatever was hashed so far, finished or not, and starts again with the same algorithm.
void CryptHash::Reset() {
    OPENSSL_cleanse(&m_context->u, sizeof m_context->u);
    m_finished = false;
    Start(*Find(m_algorithm), *m_context);
}

const EVP_MD* CryptHash::GetHashEVP(cptHashAlgorithm algorithm) {
    return H::GetHashEVP(QELCrypt2Privat::CryptFailure(), kPrefix, algorithm);
}

const EVP_MD* CryptHash::GetHashEVPByName(const char* name) {
    return GetHashEVP(GetHashAlgorithmByName(name));
}

CryptHash::cptHashAlgorithm CryptHash::GetHashAlgorithmByName(const char* name) {
    if (!name)
        CryptException::Throw(102, std::wstring(kPrefix) + L"pszName == NULL");
    // Upper-casing makes the lookup ignore case: "sha256" is searched as "SHA256".
    const std::string upper = Utils::ToUpper(name);
    return static_cast<cptHashAlgorithm>(H::AlgorithmByName(QELCrypt2Privat::CryptFailure(), kPrefix, upper.c_str()));
}

CryptHash::cptHashAlgorithm CryptHash::GetHashAlgorithmByOID(const char* oid) {
    return static_cast<cptHashAlgorithm>(H::AlgorithmByOID(QELCrypt2Privat::CryptFailure(), kPrefix, oid));
}

CryptHash::cptHashAlgorithm CryptHash::GetHashAlgorithmByNID(int nid) {
    if (nid == NID_undef)
        CryptException::Throw(102, std::wstring(kPrefix) + L"nid == NID_undef");
    // Find cannot return null here, because the loop has the same bounds that it tests. A NID
    // without a row, such as that of MD5, ends in 113.
    for (int i = cptHashSHA1; i <= cptHashSHA512; ++i)
        if (Find(i)->nid == nid)
            return static_cast<cptHashAlgorithm>(i);
    CryptException::Throw(113, L"");
}

qelstd::QELBasicString<char> CryptHash::GetHashAlgorithmName(cptHashAlgorithm algorithm) {
    return H::AlgorithmName(algorithm);
}

qelstd::QELBasicString<char> CryptHash::GetHashAlgorithmOID(cptHashAlgorithm algorithm) {
    return H::AlgorithmOid(algorithm);
}

}  // namespace QELCrypt2Lib

namespace QELCrypt2Privat {

// Empty input is valid and gives the 20-byte SHA-1 digest of zero bytes.
qelstd::QELArray<unsigned char> Sha1Of(const qelstd::QELArray<unsigned char>& bytes) {
    QELCrypt2Lib::CryptHash hash(QELCrypt2Lib::CryptHash::cptHashSHA1);
    hash.Update(bytes);
    qelstd::QELArray<unsigned char> digest;
    hash.Finish(digest);
    return digest;
}

}  // namespace QELCrypt2Privat
