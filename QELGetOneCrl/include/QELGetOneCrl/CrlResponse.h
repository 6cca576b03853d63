#pragma once
// The result record that a host's one-CRL request fills: message, error
// code, the CRL and the issuer's certificate.
#include <string>

#include "QELGetOneCrl/QELGetOneCrlExport.h"
#include "QELGetOneCrl/X509Crl.h"
#include "QELGetOneCrl/X509CrlCertificate.h"

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT CrlResponse {
public:
    CrlResponse();
    CrlResponse(const CrlResponse&) = delete;
    CrlResponse& operator=(const CrlResponse&) = delete;
    virtual ~CrlResponse();

    // Empty message, code 0, no CRL, no issuer certificate.
    void Reset();
    // The response's CRL becomes a copy of `crl` (null: none).
    void SetCrl(const X509Crl* crl);
    // The response's issuer certificate becomes a copy of `cert` (null: none).
    void SetIssuerCert(const X509CrlCertificate* cert);

    const X509Crl* GetCrl() const { return m_pCrl; }
    const X509CrlCertificate* GetIssuerCert() const { return m_pIssuerCert; }

    // Written by the host directly.
    std::wstring m_sMessage;
    int m_nErrorCode;

private:
    X509Crl* m_pCrl;
    X509CrlCertificate* m_pIssuerCert;
};

}  // namespace QELGetOneCrlLib
