#pragma once
// The DigestInfo headers of PKCS #1 v1.5 signatures (RFC 8017 section 9.2)
// with the PSS parameters of each hash, shared by every card-backed RSA key
// (which puts one in front of a digest) and the private-encrypt callbacks
// (which take one apart).
#include <cstddef>

#include "QELCertMgrc/MechanismType.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

struct DigestInfoHash {
    const char* name;  // as QELCrypt2Lib::CryptHash::GetHashAlgorithmName gives it
    const unsigned char* prefix;
    size_t prefixLength;
    size_t digestLength;
    bool pss;                                  // whether PSS is offered with this hash
    QELCertMgrc::MechanismType::Type pssHash;  // the PSS parameter's hash
    int pssMgf;                                // its CKG_MGF1_ value
    int nid;                                   // OpenSSL's NID of the hash
};

// The row of the hash name (exact, case-sensitive), among the rows offered
// for PSS when `forPss`; null when unknown.
const DigestInfoHash* FindDigestInfoHash(const qelstd::QELBasicString<char>& name, bool forPss);

// Splits a DER DigestInfo of one of the hashes above into the hash's row
// and the digest; null when the bytes are no such DigestInfo.
const DigestInfoHash* SplitDigestInfo(const unsigned char* data, size_t length,
                                      qelstd::QELArray<unsigned char>& digest);

}  // namespace QELCrypt2Lib
