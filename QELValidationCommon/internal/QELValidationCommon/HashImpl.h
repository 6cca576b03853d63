#pragma once
// One implementation of the time-stamp and OCSP libraries' hash classes:
// algorithm values 1-5 (SHA-1, SHA-224, SHA-256, SHA-384, SHA-512), their
// names, OIDs and OpenSSL digests, and the digest context operations.
// `prefix` starts every message ("TspHash - ").
#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "QELValidationCommon/Failure.h"
#include "qelstd/QELVector.h"

namespace QELValidationPrivat {
namespace HashImpl {

// The digest for 1-5, null for other values; a missing SHA-2 digest fails
// with the algorithm code.
const EVP_MD* GetHashEVP(const Failure& fail, const wchar_t* prefix, int algorithm);
// Exact (case-sensitive) lookups; null fails with badParam, an unknown text
// with the algorithm code and no message.
int AlgorithmByName(const Failure& fail, const wchar_t* prefix, const char* name);
int AlgorithmByOID(const Failure& fail, const wchar_t* prefix, const char* oid);
// Empty outside 1-5.
std::string AlgorithmName(int algorithm);
std::string AlgorithmOid(int algorithm);

// A started context for `algorithm`; fails with the hash code.
EVP_MD_CTX* Start(const Failure& fail, const wchar_t* prefix, int algorithm, const EVP_MD** md);
void Restart(EVP_MD_CTX* ctx, const EVP_MD* md);
void Update(const Failure& fail, const wchar_t* prefix, EVP_MD_CTX* ctx, const unsigned char* data, size_t size);
int Finish(const Failure& fail, const wchar_t* prefix, EVP_MD_CTX* ctx, qelstd::QELArray<unsigned char>& out);
void Free(EVP_MD_CTX* ctx);

}  // namespace HashImpl
}  // namespace QELValidationPrivat
