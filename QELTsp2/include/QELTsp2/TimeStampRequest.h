#pragma once
// An RFC 3161 TimeStampReq built from a hash and DER-encoded.
#include <string>

#include "QELTsp2/QELTsp2Export.h"
#include "QELTsp2/TspTypes.h"

namespace QELTsp2Lib {

class QELTSP2_EXPORT TimeStampRequest {
public:
    TimeStampRequest();
    virtual ~TimeStampRequest();

    // The defaults: no algorithm, no hash, no nonce, no policy, certReq true.
    void Reset();
    // The DER TimeStampReq (version 1, imprint algorithm without parameters).
    // No hash or no algorithm: 102; any other failure: 113.
    qelstd::QELArray<unsigned char> Encode() const;
    // A fresh random nonce of 8 bytes whose first byte is not zero. A random
    // source that keeps failing gives 101.
    void SetNonceWeak();

    TspHash::tspHashAlgorithm m_eHashAlg;
    qelstd::QELArray<unsigned char> m_aHash;
    TspBigNumber m_nonce;
    std::string m_sPolicyId;  // dotted OID; empty: none
    bool m_bCertReq;
};

}  // namespace QELTsp2Lib
