#pragma once
// The RFC 3161 time-stamp client. The host derives from it and implements
// SendRequest, the transport to its time-stamping authority.
#include <string>

#include "QELTsp2/QELTsp2Export.h"
#include "QELTsp2/TspCertificate.h"
#include "QELTsp2/TspTimeStamp.h"
#include "QELTsp2/TspTypes.h"

namespace QELTsp2Lib {

class TspLogger;

class QELTSP2_EXPORT TspClient {
public:
    TspClient();
    TspClient(const TspClient&) = delete;
    TspClient& operator=(const TspClient&) = delete;
    virtual ~TspClient();

    // Policy, hash algorithm, use-nonce and CA certificates back to their
    // defaults; a preset nonce stays.
    virtual void Reset();
    // Carries one DER TimeStampReq to the TSA and returns its DER
    // TimeStampResp as received.
    virtual qelstd::QELArray<unsigned char> SendRequest(const qelstd::QELArray<unsigned char>& request) = 0;

    // Requests a time stamp for the hash (made with the client's algorithm).
    // The token must always answer this request (imprint and nonce); with
    // `verify` also its policy, time, TSA certificate and signature.
    TspTimeStamp TimeStamp(const unsigned char* hash, unsigned int length, bool verify);
    TspTimeStamp TimeStamp(const qelstd::QELArray<unsigned char>& hash, bool verify);

    TspHash::tspHashAlgorithm GetHashAlgorithm() const { return m_eHashAlg; }

private:
    TspLogger* m_pLogger;

public:
    // The host's settings.
    std::string m_sPolicyId;                               // empty: none
    TspHash::tspHashAlgorithm m_eHashAlg;                  // must be set
    bool m_bUseNonce;                                      // draw a nonce when none is preset
    TspBigNumber m_nonce;                                  // preset nonce; length 0: none
    qelstd::QELVector<TspCertificate>* m_pCACertificates;  // not owned; null: no chain check
};

}  // namespace QELTsp2Lib
