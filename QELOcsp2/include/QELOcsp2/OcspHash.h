#pragma once
// SHA-1 and SHA-2 digests of the QELOcsp2Lib library, computed incrementally, and
// the mapping between its algorithm values, names, OIDs and OpenSSL digests.
// Failures throw QELOcsp2Lib::OcspException.
#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "QELOcsp2/QELOcsp2Export.h"
#include "qelstd/QELVector.h"

namespace QELOcsp2Lib {

class QELOCSP2_EXPORT OcspHash {
public:
    enum ocspHashAlgorithm {
        ocspHashNone = 0,
        ocspHashSHA1 = 1,
        ocspHashSHA224 = 2,
        ocspHashSHA256 = 3,
        ocspHashSHA384 = 4,
        ocspHashSHA512 = 5,
    };

    // Starts a digest; an algorithm outside 1-5 fails ("Error loading Message Digest").
    explicit OcspHash(ocspHashAlgorithm algorithm);
    virtual ~OcspHash();
    OcspHash(const OcspHash&) = delete;
    OcspHash& operator=(const OcspHash&) = delete;

    // Starts the same digest again.
    void Reset();
    void Update(const qelstd::QELArray<unsigned char>& data);
    void Update(const unsigned char* data, size_t size);
    // Replaces `out` with the digest and returns its size; a further digest
    // needs Reset().
    int Finish(qelstd::QELArray<unsigned char>& out);

    // The OpenSSL digest of 1-5, null otherwise.
    static const EVP_MD* GetHashEVP(ocspHashAlgorithm algorithm);
    static const EVP_MD* GetHashEVPByName(const char* name);
    // Exact lookups of "SHA1" ... "SHA512" and of the dotted OIDs.
    static ocspHashAlgorithm GetHashAlgorithmByName(const char* name);
    static ocspHashAlgorithm GetHashAlgorithmByOID(const char* oid);
    // The name of an algorithm; empty outside 1-5.
    static std::string GetHashAlgorithmName(ocspHashAlgorithm algorithm);

private:
    EVP_MD_CTX* m_pCtx;
    const EVP_MD* m_pMd;
    ocspHashAlgorithm m_algorithm;
};

}  // namespace QELOcsp2Lib
