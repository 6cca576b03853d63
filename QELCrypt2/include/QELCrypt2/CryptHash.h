#pragma once
// Streaming message digest for SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512,
// and the mappings between the algorithm values and OpenSSL digests, names,
// NIDs and dotted OIDs.
//
// The running digest can be saved (GetInternalState) and resumed in another
// object (CryptHash(const InternalState&)). OpenSSL 3.0's provider digests
// keep their state out of reach, so the object computes on OpenSSL's
// low-level SHA contexts, whose bytes are the state.
#include <openssl/types.h>

#include <memory>

#include "QELCrypt2/QELCrypt2Export.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Privat {
struct HashContext;
}

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT CryptHash {
public:
    enum cptHashAlgorithm {
        cptHashNone = 0,
        cptHashSHA1 = 1,
        cptHashSHA224 = 2,
        cptHashSHA256 = 3,
        cptHashSHA384 = 4,
        cptHashSHA512 = 5,
    };

    // A saved running digest: the algorithm and the bytes of its context.
    struct InternalState {
        cptHashAlgorithm algorithm = cptHashNone;
        qelstd::QELArray<unsigned char> state;
    };

    // A started digest. CryptException 116 "CryptHash - Error loading
    // Message Digest" for a value outside 1-5 (or SHA-1 missing from
    // OpenSSL); 113 from GetHashEVP passes through.
    explicit CryptHash(cptHashAlgorithm algorithm);
    // Continues a saved digest. The state is accepted only for its own
    // algorithm: a length other than that algorithm's context size, or bytes
    // that are no context of it, give 116 "CryptHash - Invalid Message Digest
    // state".
    explicit CryptHash(const InternalState& state);
    CryptHash(const CryptHash&) = delete;
    CryptHash& operator=(const CryptHash&) = delete;
    virtual ~CryptHash();

    // The algorithm and a copy of the running digest's context. 116
    // "CryptHash - Message Digest is finished" after Finish (a finished
    // context holds no state to resume).
    InternalState GetInternalState() const;
    // Feed bytes (an empty array or length 0 feeds nothing). 116 "CryptHash -
    // Error updating Message Digest" on a finished digest.
    void Update(const qelstd::QELArray<unsigned char>& data);
    void Update(const unsigned char* data, unsigned long length);
    // Replaces `out` by the digest and returns its length (20, 28, 32, 48 or
    // 64). 116 "CryptHash - Error finalizing Message Digest" on a finished
    // digest. Reset starts again.
    int Finish(qelstd::QELArray<unsigned char>& out);
    // Drops the running computation and starts a new one.
    void Reset();

    cptHashAlgorithm GetAlgorithm() const { return m_algorithm; }

    // OpenSSL's digest for the value ("SHA1" ... "SHA512" in its digest
    // table); null for values outside 1-5. A SHA-2 digest missing from
    // OpenSSL is 113 "CryptHash - SHA256 not supported by this version of
    // OpenSSL" (and so on); a missing SHA-1 gives null.
    static const EVP_MD* GetHashEVP(cptHashAlgorithm algorithm);
    static const EVP_MD* GetHashEVPByName(const char* name);
    // "sha256" and "SHA256" give 3 (upper-cased first). Null: 102 "CryptHash
    // - pszName == NULL"; a name outside the table (also "SHA-256"): 113.
    static cptHashAlgorithm GetHashAlgorithmByName(const char* name);
    // Exact dotted OID. Null: 102 "CryptHash - pszOID == NULL"; other: 113.
    static cptHashAlgorithm GetHashAlgorithmByOID(const char* oid);
    // NID_sha1 ... NID_sha512. NID_undef: 102 "CryptHash - nid == NID_undef";
    // other: 113.
    static cptHashAlgorithm GetHashAlgorithmByNID(int nid);
    // "SHA1" ... "SHA512" / the dotted OID; empty outside 1-5.
    static qelstd::QELBasicString<char> GetHashAlgorithmName(cptHashAlgorithm algorithm);
    static qelstd::QELBasicString<char> GetHashAlgorithmOID(cptHashAlgorithm algorithm);

private:
    std::unique_ptr<QELCrypt2Privat::HashContext> m_context;
    const EVP_MD* m_pDigest;
    cptHashAlgorithm m_algorithm;
    bool m_finished;
};

}  // namespace QELCrypt2Lib
