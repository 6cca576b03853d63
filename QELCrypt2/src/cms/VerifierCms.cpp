// The options of a signed-data verification.
#include "QELCrypt2/VerifierCms.h"

#include "QELCrypt2/SignedCades.h"

namespace QELCrypt2Lib {

VerifierCms::VerifierCms()
    : m_eVerifyOption(cptVerifyWholeChain), m_tVerifyTime(0), m_pChainPolicy(nullptr), m_bCompareTimeStampTime(true) {}

VerifierCms::~VerifierCms() = default;

// Must stay in step with the constructor's defaults. A verify time of 0 stands for the current
// time in the time-stamp check. The policy pointer is dropped without a delete here.
void VerifierCms::Reset() {
    m_eVerifyOption = cptVerifyWholeChain;
    m_tVerifyTime = 0;
    m_vSignerCertificates.RemoveAll();
    m_pChainPolicy = nullptr;
    m_bCompareTimeStampTime = true;
}

SignaturePolicyProvider::~SignaturePolicyProvider() = default;

VerifierCades::VerifierCades() {
    ResetCades();
}

// Calls ResetCades and not Reset, which would wipe the options just copied from `other`.
VerifierCades::VerifierCades(const VerifierCms& other) : VerifierCms(other) {
    ResetCades();
}

VerifierCades::~VerifierCades() = default;

void VerifierCades::Reset() {
    VerifierCms::Reset();
    ResetCades();
}

void VerifierCades::ResetCades() {
    m_bVerifySignaturePolicy = false;
    m_pSignaturePolicy = nullptr;
    m_pSignaturePolicyProvider = nullptr;
    m_pSignaturePolicyOverrides = nullptr;
}

// The caller owns the new object; VerifyDigest puts it straight into a unique_ptr.
SignedCades* VerifierCades::CreateSignatureObject() const {
    return new SignedCades();
}

}  // namespace QELCrypt2Lib
