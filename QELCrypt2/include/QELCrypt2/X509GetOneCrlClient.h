#pragma once
// The client of the single-CRL service: the host registers one request
// object per issuer certificate, keyed by that certificate's SHA-1 digest in
// hexadecimal (X509Certificate::GetSHA1HashHex; either case), and the client
// fills the request with the wanted time and the issuer's name, lets the
// host perform it and turns the answer into an X509Crl.
//
//   class MyRequest : public GetOneCrlRequest {
//       void SendRequest(QELGetOneCrlLib::CrlResponse& response) override { ... }
//   };
//   MyRequest request;
//   X509GetOneCrlClient service;
//   service.m_Requests.emplace_back(issuer.GetSHA1HashHex(), &request);
//   X509Crl crl = service.GetCrlAfterTime(cert, time, &issuer);
//
// The transport, address, credentials and protocol of the service are the
// host's. The client never deletes a request object and writes only its
// time and issuer-name members; a request object is used by one thread at
// a time.
#include <memory>
#include <utility>
#include <vector>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509CrlClient.h"
#include "qelstd/QELString.h"

namespace QELGetOneCrlLib {
class CrlResponse;
}

namespace QELCrypt2Lib {

class CryptLogger;

// The host's request to the single-CRL service.
class QELCRYPT2_EXPORT GetOneCrlRequest {
public:
    GetOneCrlRequest();
    virtual ~GetOneCrlRequest();

    // Performs the request and fills `response` (error code, message, CRL);
    // may throw.
    virtual void SendRequest(QELGetOneCrlLib::CrlResponse& response) = 0;

    // Seconds since 1970 UTC after which the wanted CRL must have been
    // issued; written by the client before a request with a time other than 0.
    long m_tTime;
    // Base64 (no line breaks) of the DER of the issuer certificate's subject
    // name; written by the client before every request.
    qelstd::QELBasicString<char> m_strIssuerName;
};

class QELCRYPT2_EXPORT X509GetOneCrlClient : public X509CrlClient {
public:
    X509GetOneCrlClient();
    ~X509GetOneCrlClient() override;
    X509GetOneCrlClient(const X509GetOneCrlClient&) = delete;
    X509GetOneCrlClient& operator=(const X509GetOneCrlClient&) = delete;

    // The service is asked only with a time and an issuer: a warning line
    // and an empty CRL.
    X509Crl GetCrl(const X509Certificate& cert) override;
    // The CRL of the request registered for the issuer's digest (the first
    // entry whose key equals it, case-insensitively). No issuer, no entry or
    // a null request: a warning line and an empty CRL. A response with an
    // error code is logged as a warning and its CRL, if any, still taken;
    // the CRL's times are not compared with `time` (the service honours it).
    // Exceptions of the request or of the import (CrlException,
    // CryptException, other QELException) are logged and give an empty CRL.
    X509Crl GetCrlAfterTime(const X509Certificate& cert, const long& time, const X509Certificate* issuer) override;

    // Whether a request is registered for the digest (compared as above).
    bool HasRequest(const qelstd::QELBasicString<char>& issuerSha1Hex) const;

    // {issuer certificate's SHA-1 in hexadecimal, request (not owned)}; the
    // owner fills it.
    std::vector<std::pair<qelstd::QELBasicString<char>, GetOneCrlRequest*>> m_Requests;

private:
    GetOneCrlRequest* FindRequest(const qelstd::QELBasicString<char>& issuerSha1Hex) const;
    X509Crl Ask(GetOneCrlRequest& request) const;

    std::unique_ptr<CryptLogger> m_pLogger;
};

}  // namespace QELCrypt2Lib
