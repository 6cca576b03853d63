// The options record of one CMS signer.
#include "QELCrypt2/SignerCms.h"

namespace QELCrypt2Lib {

SignerCms::SignerCms() {
    SignerCms::Reset();
}

SignerCms::SignerCms(const X509Certificate& certificate) {
    // Reset has to run before the assignment, since it also clears m_certificate.
    SignerCms::Reset();
    m_certificate = X509Certificate(certificate, true);
}

SignerCms::~SignerCms() = default;

// Both constructors take their starting values from here, so a new option needs its default in
// this list; otherwise a reused record keeps the previous signer's value.
void SignerCms::Reset() {
    m_tSigningTime = 0;
    m_certificate.Reset();
    m_vCertificates.RemoveAll();
    m_pTrustStore = nullptr;
    m_pExtraStore = nullptr;
    m_eHashAlgorithm = CryptHash::cptHashNone;
    m_eIncludeCertificates = cptIncludeNone;
    m_bSignedAttributes = 0;
    m_eVerifyOption = 0;
    m_pTspClient = nullptr;
    m_bRsaPss = false;
}

}  // namespace QELCrypt2Lib
