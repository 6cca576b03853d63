/*
 * Maps the algorithm numbers 1 to 5 to digest names, OIDs and OpenSSL digests, and wraps the steps
 * of computing a hash. Start creates a context that the caller owns, Update feeds it, Finish
 * delivers the digest, Restart prepares the same context for another run and Free gives it up.
 * Errors go through the caller's Failure object, with its own codes and a message prefix, and do
 * not return.
 */
#include "QELValidationCommon/HashImpl.h"

#include <openssl/evp.h>

#include <cstring>

#include "qel_openssl/qel_owners.hpp"

namespace QELValidationPrivat {
namespace HashImpl {
namespace {

struct Algorithm {
    const char* name;  // also the name OpenSSL knows the digest by
    const char* oid;
};

// The position is the algorithm number minus one, so the order is part of the interface: 3 is
// index 2, SHA256.
const Algorithm kAlgorithms[] = {
    {"SHA1", "1.3.14.3.2.26"},
    {"SHA224", "2.16.840.1.101.3.4.2.4"},
    {"SHA256", "2.16.840.1.101.3.4.2.1"},
    {"SHA384", "2.16.840.1.101.3.4.2.2"},
    {"SHA512", "2.16.840.1.101.3.4.2.3"},
};

const Algorithm* Find(int algorithm) {
    if (algorithm < 1 || algorithm > 5)
        return nullptr;
    return &kAlgorithms[algorithm - 1];
}

[[noreturn]] void Raise(const Failure& fail, int code, const wchar_t* prefix, const std::wstring& text) {
    fail.Raise(code, (std::wstring(prefix) + text).c_str());
}

}  // namespace

// Null comes back for a number outside 1 to 5 and for a SHA1 that OpenSSL does not offer; the
// other digests raise an error when missing. Callers must therefore check the result, as Start
// does.
const EVP_MD* GetHashEVP(const Failure& fail, const wchar_t* prefix, int algorithm) {
    const Algorithm* a = Find(algorithm);
    if (!a)
        return nullptr;
    const EVP_MD* md = EVP_get_digestbyname(a->name);
    if (!md && algorithm != 1) {
        const std::string name = a->name;
        Raise(fail, fail.codes->algorithm, prefix,
              std::wstring(name.begin(), name.end()) + L" not supported by this version of OpenSSL");
    }
    return md;
}

int AlgorithmByName(const Failure& fail, const wchar_t* prefix, const char* name) {
    if (!name)
        Raise(fail, fail.codes->badParam, prefix, L"pszName == NULL");
    // The comparison is exact and case-sensitive: "SHA256" gives 3, while "sha256" matches nothing
    // and ends in the algorithm error.
    for (int i = 1; i <= 5; ++i)
        if (std::strcmp(name, Find(i)->name) == 0)
            return i;
    fail.Raise(fail.codes->algorithm);
}

int AlgorithmByOID(const Failure& fail, const wchar_t* prefix, const char* oid) {
    if (!oid)
        Raise(fail, fail.codes->badParam, prefix, L"pszOID == NULL");
    for (int i = 1; i <= 5; ++i)
        if (std::strcmp(oid, Find(i)->oid) == 0)
            return i;
    fail.Raise(fail.codes->algorithm);
}

std::string AlgorithmName(int algorithm) {
    const Algorithm* a = Find(algorithm);
    return a ? a->name : "";
}

std::string AlgorithmOid(int algorithm) {
    const Algorithm* a = Find(algorithm);
    return a ? a->oid : "";
}

EVP_MD_CTX* Start(const Failure& fail, const wchar_t* prefix, int algorithm, const EVP_MD** md) {
    *md = GetHashEVP(fail, prefix, algorithm);
    // Owned here so that the context is freed if the error below is raised; release() then passes
    // it to the caller.
    qelssl::Owner<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!*md || !ctx)
        Raise(fail, fail.codes->hash, prefix, L"Error loading Message Digest");
    EVP_DigestInit(ctx.get(), *md);
    return ctx.release();
}

void Restart(EVP_MD_CTX* ctx, const EVP_MD* md) {
    EVP_MD_CTX_reset(ctx);
    EVP_DigestInit(ctx, md);
}

void Update(const Failure& fail, const wchar_t* prefix, EVP_MD_CTX* ctx, const unsigned char* data, size_t size) {
    if (EVP_DigestUpdate(ctx, data, size) != 1)
        Raise(fail, fail.codes->hash, prefix, L"Error updating Message Digest");
}

// Replaces the content of out and returns the digest's length, for example 32 for SHA256. The
// context is finished afterwards and needs Restart before it takes more data.
int Finish(const Failure& fail, const wchar_t* prefix, EVP_MD_CTX* ctx, qelstd::QELArray<unsigned char>& out) {
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx, buffer, &size) != 1)
        Raise(fail, fail.codes->hash, prefix, L"Error finalizing Message Digest");
    out = qelstd::QELArray<unsigned char>(buffer, size);
    return static_cast<int>(size);
}

void Free(EVP_MD_CTX* ctx) {
    qelssl::Release(ctx);
}

}  // namespace HashImpl
}  // namespace QELValidationPrivat
