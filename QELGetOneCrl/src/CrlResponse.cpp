/*
 * Holds the outcome of a CRL request: a message, an error code and owned copies of the CRL and its
 * issuer certificate, each replaced through its setter and freed on reset or destruction.
 */
#include "QELGetOneCrl/CrlResponse.h"

namespace QELGetOneCrlLib {

CrlResponse::CrlResponse() : m_nErrorCode(0), m_pCrl(nullptr), m_pIssuerCert(nullptr) {}

CrlResponse::~CrlResponse() {
    delete m_pCrl;
    delete m_pIssuerCert;
}

void CrlResponse::Reset() {
    m_sMessage.clear();
    m_nErrorCode = 0;
    SetCrl(nullptr);
    SetIssuerCert(nullptr);
}

void CrlResponse::SetCrl(const X509Crl* crl) {
    // The copy is made first: `crl` may be the CRL held now.
    X509Crl* copy = crl ? new X509Crl(*crl) : nullptr;
    delete m_pCrl;
    m_pCrl = copy;
}

void CrlResponse::SetIssuerCert(const X509CrlCertificate* cert) {
    // Copied before the delete, since `cert` may be the certificate held now.
    X509CrlCertificate* copy = cert ? new X509CrlCertificate(*cert) : nullptr;
    delete m_pIssuerCert;
    m_pIssuerCert = copy;
}

}  // namespace QELGetOneCrlLib
