/*
 * Computes message digests and maps hash algorithms between enum value, name, OID and EVP_MD. The
 * work is done by the shared HashImpl functions; those given kFailure report errors as
 * TspException. Data goes in through Update, and Finish delivers the digest.
 */
#include "QELTsp2/TspHash.h"

#include "QELTsp2/TspException.h"
#include "QELValidationCommon/HashImpl.h"

namespace QELTsp2Lib {

namespace H = QELValidationPrivat::HashImpl;

namespace {

[[noreturn]] void Raise(int code, const wchar_t* message) {
    TspException::Throw(code, message);
}

const QELValidationPrivat::Failure kFailure{&QELValidationPrivat::kTspCodes, Raise};
const wchar_t* const kPrefix = L"TspHash - ";

}  // namespace

TspHash::TspHash(tspHashAlgorithm algorithm) : m_pCtx(nullptr), m_pMd(nullptr), m_algorithm(tspHashNone) {
    // If Start throws, the destructor does not run, so nothing may be left allocated by then.
    m_pCtx = H::Start(kFailure, kPrefix, algorithm, &m_pMd);
    m_algorithm = algorithm;
}

TspHash::~TspHash() {
    H::Free(m_pCtx);
}

void TspHash::Reset() {
    // Uses the digest remembered at construction, so the algorithm stays the same.
    H::Restart(m_pCtx, m_pMd);
}

void TspHash::Update(const qelstd::QELArray<unsigned char>& data) {
    H::Update(kFailure, kPrefix, m_pCtx, data.GetData(), data.GetSize());
}

void TspHash::Update(const unsigned char* data, size_t size) {
    H::Update(kFailure, kPrefix, m_pCtx, data, size);
}

int TspHash::Finish(qelstd::QELArray<unsigned char>& out) {
    return H::Finish(kFailure, kPrefix, m_pCtx, out);
}

const EVP_MD* TspHash::GetHashEVP(tspHashAlgorithm algorithm) {
    return H::GetHashEVP(kFailure, kPrefix, algorithm);
}

// Goes through the enum, so only algorithms listed there can be found, not every name OpenSSL
// knows.
const EVP_MD* TspHash::GetHashEVPByName(const char* name) {
    return GetHashEVP(GetHashAlgorithmByName(name));
}

TspHash::tspHashAlgorithm TspHash::GetHashAlgorithmByName(const char* name) {
    // The cast needs the enum's values to agree with the numbers of the shared table.
    return static_cast<tspHashAlgorithm>(H::AlgorithmByName(kFailure, kPrefix, name));
}

TspHash::tspHashAlgorithm TspHash::GetHashAlgorithmByOID(const char* oid) {
    return static_cast<tspHashAlgorithm>(H::AlgorithmByOID(kFailure, kPrefix, oid));
}

std::string TspHash::GetHashAlgorithmName(tspHashAlgorithm algorithm) {
    return H::AlgorithmName(algorithm);
}

std::string TspHash::GetHashAlgorithmOid(tspHashAlgorithm algorithm) {
    return H::AlgorithmOid(algorithm);
}

}  // namespace QELTsp2Lib
