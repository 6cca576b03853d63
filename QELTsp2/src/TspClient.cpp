/*
 * Obtains a time stamp for a hash from a time-stamp authority. TimeStamp checks the input, builds
 * and encodes a request, passes it to SendRequest, and checks the status and the token of the
 * answer before returning the token as a TspTimeStamp. The hash algorithm must be set beforehand;
 * policy, nonce and CA certificates are optional. Failures found here are thrown as TspException.
 */
#include "QELTsp2/TspClient.h"

#include "QELTsp2/TimeStampRequest.h"
#include "QELTsp2/TimeStampResponse.h"
#include "QELTsp2/TimeStampToken.h"
#include "QELTsp2/TspException.h"
#include "QELTsp2/TspLogger.h"
#include "QELTsp2/Utils.h"

#include <openssl/evp.h>

namespace QELTsp2Lib {

namespace {
std::wstring Wide(const std::string& text) {
    return Utils::MultiByte2WideChar(text, "UTF-8");
}
}  // namespace

TspClient::TspClient()
    : m_pLogger(new TspLogger(L"TspClient")),
      m_eHashAlg(TspHash::tspHashNone),
      m_bUseNonce(true),
      m_pCACertificates(nullptr) {}

// The CA certificates are only pointed to and not freed here. The list must stay alive until
// TimeStamp has returned.
TspClient::~TspClient() {
    delete m_pLogger;
}

void TspClient::Reset() {
    m_sPolicyId.clear();
    m_eHashAlg = TspHash::tspHashNone;
    m_bUseNonce = true;
    m_pCACertificates = nullptr;
}

TspTimeStamp TspClient::TimeStamp(const qelstd::QELArray<unsigned char>& hash, bool verify) {
    return TimeStamp(hash.GetData(), static_cast<unsigned int>(hash.GetSize()), verify);
}

TspTimeStamp TspClient::TimeStamp(const unsigned char* hash, unsigned int length, bool verify) {
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"TimeStamp(verify:%ls)", verify ? L"true" : L"false");
    if (!hash) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"TimeStamp: Hashed data not set");
        TspException::Throw(102, L"pHashedData=NULL");
    }
    if (m_eHashAlg == TspHash::tspHashNone) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"TimeStamp: Hash algorithm not set");
        TspException::Throw(102, L"m_eHashAlg is none");
    }
    const EVP_MD* md = TspHash::GetHashEVP(m_eHashAlg);
    if (!md)
        TspException::Throw(112, nullptr);
    // The length has to fit the algorithm exactly: SHA-256 needs 32 bytes, so a 20-byte hash ends
    // with 138.
    if (static_cast<int>(length) != EVP_MD_get_size(md))
        TspException::Throw(138, nullptr);

    TimeStampRequest request;
    request.m_eHashAlg = m_eHashAlg;
    request.m_aHash = qelstd::QELArray<unsigned char>(hash, length);
    request.m_sPolicyId = m_sPolicyId;
    request.m_bCertReq = true;
    // A nonce set by the caller takes precedence and is sent even when m_bUseNonce is false. A
    // random one is drawn only when none is set and the flag is on.
    if (m_nonce.m_nLength)
        request.m_nonce = m_nonce;
    else if (m_bUseNonce)
        request.SetNonceWeak();

    if (m_pLogger->IsDebug()) {
        std::string name = TspHash::GetHashAlgorithmName(m_eHashAlg);
        std::string nonce = "None";
        if (m_bUseNonce && request.m_nonce.m_nLength)
            nonce = Utils::Bin2HexStr(request.m_nonce.m_data, request.m_nonce.m_nLength, 1, nullptr);
        m_pLogger->DebugFormat(L"Encode timestamp request (HashAlg:%ls CertReq:%d UseNonce:%d Nonce:%ls PolicyId:%ls)",
                               Wide(name.empty() ? "None" : name).c_str(), 1, m_bUseNonce ? 1 : 0, Wide(nonce).c_str(),
                               Wide(m_sPolicyId.empty() ? "None" : m_sPolicyId).c_str());
    }
    const qelstd::QELArray<unsigned char> encoded = request.Encode();
    qelstd::QELArray<unsigned char> received = SendRequest(encoded);

    TimeStampResponse response;
    response.Decode(received);
    // Relies on the order of the status values: 0 and 1 carry a token and go on, while 2 and above
    // throw 118. The log line below can therefore treat whatever is not 0 as granted with mods.
    if (response.m_statusInfo.m_eStatus >= TimeStampStatusInfo::tspStatusRejection) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"ResponseStatus: invalid (%ls)", Wide(response.m_sStatusDescription).c_str());
        TspException::Throw(118, nullptr);
    }
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"ResponseStatus: %ls",
                              response.m_statusInfo.m_eStatus == TimeStampStatusInfo::tspStatusGranted
                                  ? L"granted"
                                  : L"granted with mods");
    // The bytes are taken here but reach the caller only if the checks below do not throw.
    const qelstd::QELArray<unsigned char> token = response.m_token.Encode(false);

    // The authority is a peer: a token for other data or another request is
    // never accepted as this one's, whatever the caller asked to verify.
    if (verify) {
        response.m_token.Verify(request);
        response.m_token.VerifySignature(m_pCACertificates);
    } else {
        response.m_token.VerifyImprintAndNonce(request);
    }

    TspTimeStamp result;
    // Decoding the bytes anew gives the result its own token, independent of the local response.
    result.Decode(token);
    return result;
}

}  // namespace QELTsp2Lib
