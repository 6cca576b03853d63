#pragma once
// SHA-1 and SHA-2 digests of the QELTsp2Lib library, computed incrementally, and
// the mapping between its algorithm values, names, OIDs and OpenSSL digests.
// Failures throw QELTsp2Lib::TspException.
#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "QELTsp2/QELTsp2Export.h"
#include "qelstd/QELVector.h"

namespace QELTsp2Lib {

class QELTSP2_EXPORT TspHash {
public:
    enum tspHashAlgorithm {
        tspHashNone = 0,
        tspHashSHA1 = 1,
        tspHashSHA224 = 2,
        tspHashSHA256 = 3,
        tspHashSHA384 = 4,
        tspHashSHA512 = 5,
    };

    // Starts a digest; an algorithm outside 1-5 fails ("Error loading Message Digest").
    explicit TspHash(tspHashAlgorithm algorithm);
    virtual ~TspHash();
    TspHash(const TspHash&) = delete;
    TspHash& operator=(const TspHash&) = delete;

    // Starts the same digest again.
    void Reset();
    void Update(const qelstd::QELArray<unsigned char>& data);
    void Update(const unsigned char* data, size_t size);
    // Replaces `out` with the digest and returns its size; a further digest
    // needs Reset().
    int Finish(qelstd::QELArray<unsigned char>& out);

    // The OpenSSL digest of 1-5, null otherwise.
    static const EVP_MD* GetHashEVP(tspHashAlgorithm algorithm);
    static const EVP_MD* GetHashEVPByName(const char* name);
    // Exact lookups of "SHA1" ... "SHA512" and of the dotted OIDs.
    static tspHashAlgorithm GetHashAlgorithmByName(const char* name);
    static tspHashAlgorithm GetHashAlgorithmByOID(const char* oid);
    // The name of an algorithm; empty outside 1-5.
    static std::string GetHashAlgorithmName(tspHashAlgorithm algorithm);
    // The OID of an algorithm; empty outside 1-5.
    static std::string GetHashAlgorithmOid(tspHashAlgorithm algorithm);

private:
    EVP_MD_CTX* m_pCtx;
    const EVP_MD* m_pMd;
    tspHashAlgorithm m_algorithm;
};

}  // namespace QELTsp2Lib
