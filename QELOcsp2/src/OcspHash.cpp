/*
 * Gives the module its own digest class by passing each call on to the shared hash code. The
 * constructor starts a context there, Update feeds it, Finish delivers the digest and the
 * destructor frees the context. The static lookups turn a name or OID into an algorithm.
 */
#include "QELOcsp2/OcspHash.h"

#include "QELOcsp2/OcspException.h"
#include "QELValidationCommon/HashImpl.h"

namespace QELOcsp2Lib {

namespace H = QELValidationPrivat::HashImpl;

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) {
    OcspException::Throw(code, message);
}

// Errors met in the shared code come back through Raise and leave as OcspException, with kPrefix
// given for the text.
const QELValidationPrivat::Failure kFailure{&QELValidationPrivat::kServiceCodes, Raise};
const wchar_t* const kPrefix = L"OcspHash - ";

}  // namespace

OcspHash::OcspHash(ocspHashAlgorithm algorithm) : m_pCtx(nullptr), m_pMd(nullptr), m_algorithm(ocspHashNone) {
    // Start also fills m_pMd, which Reset hands back to Restart. If it throws, the destructor does
    // not run.
    m_pCtx = H::Start(kFailure, kPrefix, algorithm, &m_pMd);
    m_algorithm = algorithm;
}

OcspHash::~OcspHash() {
    H::Free(m_pCtx);
}

void OcspHash::Reset() {
    H::Restart(m_pCtx, m_pMd);
}

void OcspHash::Update(const qelstd::QELArray<unsigned char>& data) {
    H::Update(kFailure, kPrefix, m_pCtx, data.GetData(), data.GetSize());
}

void OcspHash::Update(const unsigned char* data, size_t size) {
    H::Update(kFailure, kPrefix, m_pCtx, data, size);
}

int OcspHash::Finish(qelstd::QELArray<unsigned char>& out) {
    return H::Finish(kFailure, kPrefix, m_pCtx, out);
}

const EVP_MD* OcspHash::GetHashEVP(ocspHashAlgorithm algorithm) {
    return H::GetHashEVP(kFailure, kPrefix, algorithm);
}

const EVP_MD* OcspHash::GetHashEVPByName(const char* name) {
    // An unknown name is left to the two lookups it passes through.
    return GetHashEVP(GetHashAlgorithmByName(name));
}

OcspHash::ocspHashAlgorithm OcspHash::GetHashAlgorithmByName(const char* name) {
    return static_cast<ocspHashAlgorithm>(H::AlgorithmByName(kFailure, kPrefix, name));
}

OcspHash::ocspHashAlgorithm OcspHash::GetHashAlgorithmByOID(const char* oid) {
    return static_cast<ocspHashAlgorithm>(H::AlgorithmByOID(kFailure, kPrefix, oid));
}

std::string OcspHash::GetHashAlgorithmName(ocspHashAlgorithm algorithm) {
    return H::AlgorithmName(algorithm);
}

}  // namespace QELOcsp2Lib
