#pragma once
// The options of a signed-data verification, passed by constant reference
// to Verify, VerifyDigest and VerifySignerCertificate and kept alive by the
// caller for the call. They hold no state of a verification. Pointers are
// borrowed, never deleted.
//
//   VerifierCms verifier;                          // option 2, now
//   X509ChainPolicy policy;                        // trust store, revocation ...
//   verifier.SetChainPolicy(&policy);
//   cms.Verify(verifier, SignedCms::cptCmsTypeCms);
#include <ctime>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Certificate.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class SignaturePolicy;
class SignaturePolicyOverrides;
class SignedCades;
class X509ChainPolicy;
class X509MemoryStore;

class QELCRYPT2_EXPORT VerifierCms {
public:
    enum cptVerifyOption {
        cptVerifyNone = 0,         // no certificate check
        cptVerifyCertificate = 1,  // the signer certificate alone (validity, issuer's signature)
        cptVerifyWholeChain = 2,   // the whole chain under the chain policy
    };

    // Option 2, verify time 0 (now), no certificates, no chain policy,
    // time-stamp times compared.
    VerifierCms();
    virtual ~VerifierCms();
    virtual void Reset();

    cptVerifyOption GetVerifyOption() const { return m_eVerifyOption; }
    void SetVerifyOption(cptVerifyOption option) { m_eVerifyOption = option; }
    // UTC seconds; 0 means the current time, taken when the check runs.
    time_t GetVerifyTime() const { return m_tVerifyTime; }
    void SetVerifyTime(time_t time) { m_tVerifyTime = time; }
    // Searched for the signer certificate when the message does not carry it.
    const qelstd::QELVector<X509Certificate>& GetSignerCertificates() const { return m_vSignerCertificates; }
    void SetSignerCertificates(const qelstd::QELVector<X509Certificate>& certificates) {
        m_vSignerCertificates = certificates;
    }
    X509ChainPolicy* GetChainPolicy() const { return m_pChainPolicy; }
    void SetChainPolicy(X509ChainPolicy* policy) { m_pChainPolicy = policy; }
    // True: a time-stamp token whose time is later than the verify time is
    // rejected (158).
    bool GetCompareTimeStampTime() const { return m_bCompareTimeStampTime; }
    void SetCompareTimeStampTime(bool compare) { m_bCompareTimeStampTime = compare; }

private:
    cptVerifyOption m_eVerifyOption;
    time_t m_tVerifyTime;
    qelstd::QELVector<X509Certificate> m_vSignerCertificates;
    X509ChainPolicy* m_pChainPolicy;
    bool m_bCompareTimeStampTime;
};

// The host's source of signature policies for CAdES verification.
class QELCRYPT2_EXPORT SignaturePolicyProvider {
public:
    virtual ~SignaturePolicyProvider();
    // The policy named by `policyOid` (dotted text), or null when the host
    // has none; `store` holds the signature's certificates.
    virtual SignaturePolicy* GetPolicy(const qelstd::QELBasicString<char>& policyOid, X509MemoryStore* store) = 0;
};

class QELCRYPT2_EXPORT VerifierCades : public VerifierCms {
public:
    VerifierCades();
    // The CMS options copied (certificates as element copies), the CAdES
    // ones at their defaults.
    explicit VerifierCades(const VerifierCms& other);
    ~VerifierCades() override;
    void Reset() override;
    // A new, empty CAdES container owned by the caller, into which the
    // time-stamp token verifier decodes a token.
    virtual SignedCades* CreateSignatureObject() const;

    bool GetVerifySignaturePolicy() const { return m_bVerifySignaturePolicy; }
    void SetVerifySignaturePolicy(bool verify) { m_bVerifySignaturePolicy = verify; }
    SignaturePolicy* GetSignaturePolicy() const { return m_pSignaturePolicy; }
    void SetSignaturePolicy(SignaturePolicy* policy) { m_pSignaturePolicy = policy; }
    SignaturePolicyProvider* GetSignaturePolicyProvider() const { return m_pSignaturePolicyProvider; }
    void SetSignaturePolicyProvider(SignaturePolicyProvider* provider) { m_pSignaturePolicyProvider = provider; }
    SignaturePolicyOverrides* GetSignaturePolicyOverrides() const { return m_pSignaturePolicyOverrides; }
    void SetSignaturePolicyOverrides(SignaturePolicyOverrides* overrides) { m_pSignaturePolicyOverrides = overrides; }

private:
    void ResetCades();

    bool m_bVerifySignaturePolicy;
    SignaturePolicy* m_pSignaturePolicy;
    SignaturePolicyProvider* m_pSignaturePolicyProvider;
    SignaturePolicyOverrides* m_pSignaturePolicyOverrides;
};

}  // namespace QELCrypt2Lib
