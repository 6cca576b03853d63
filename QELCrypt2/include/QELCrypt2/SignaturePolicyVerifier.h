#pragma once
// Applies one signature policy (RFC 3125 / ETSI TR 102 272) to one CAdES
// signer. Before the signer's chain is validated, the Load... operations
// move the policy's trust point, path constraints, revocation requirements
// and caution period into the chain policy of that validation; afterwards
// the Verify... operations check the document's completeness, its validity
// period, the signer and verifier rules, the algorithm constraints and the
// commitment rules.
//
//   SignaturePolicyVerifier verifier(signer, &policy.GetSignatureValidationPolicy(), overrides);
//   verifier.VerifyFormat(&policy);
//   verifier.VerifyTimeValidity(now);
//
// Not enforced (documented, not failed): minKeyLength of an algorithm entry,
// the attribute-authority constraints, the time-stamp trust condition beyond
// its caution period (trust trees, revocation, signatureTimestampDelay) and
// the content of a commitment rule; a commitment rule that selects a
// commitment type is refused with 173.
//
// Failures are CryptException written at error level through the
// "SignaturePolicyVerifier" logger first: 101 a missing argument or
// validation policy, 168 time validity, 169 internal/external, 170 a
// mandated attribute missing, 171 certificate reference or info count, 172
// algorithm, 173 commitment rules, 174 revocation mode, 175 format, 102 a
// null policy or container.
#include <ctime>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/SignaturePolicyModel.h"
#include "QELCrypt2/SignedCades.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class CryptLogger;
class SignaturePolicy;
class X509Chain;
class X509ChainPolicy;
class X509MemoryStore;

// Relaxations the host chooses for the signer rules, handed in through the
// CAdES verification options.
class QELCRYPT2_EXPORT SignaturePolicyOverrides {
public:
    // Mandated signed attributes (dotted OIDs) not required of the signer;
    // mandated unsigned attributes stay required.
    qelstd::QELVector<qelstd::QELBasicString<char>> skippedSignedAttributes;
    // False: the mandatedCertificateInfo rule (certificates carried in the
    // signed data) is not applied. True by default, as without overrides.
    bool checkCertificateInfo = true;
};

class QELCRYPT2_EXPORT SignaturePolicyVerifier {
public:
    // All three borrowed; `overrides` may be null.
    SignaturePolicyVerifier(const SignedCades::SignerInfo* signer, const SignatureValidationPolicy* validator,
                            const SignaturePolicyOverrides* overrides);
    SignaturePolicyVerifier(const SignaturePolicyVerifier&) = delete;
    SignaturePolicyVerifier& operator=(const SignaturePolicyVerifier&) = delete;
    ~SignaturePolicyVerifier();

    // Logs `logText`, throws CryptException(code, message or empty).
    [[noreturn]] void VerifyError(const char* logText, int code, const wchar_t* message) const;

    const CommonRules& GetCommonRules() const;
    const qelstd::QELVector<CommitmentRule>& GetCommitmentRules() const;

    // The fields every check relies on are present (175; 102 null policy).
    void VerifyFormat(const SignaturePolicy* policy) const;
    // notBefore <= time <= notAfter (an absent notAfter never ends); 0: now.
    void VerifyTimeValidity(const time_t& time) const;
    // Signer digest, end-entity and CA certificate signature algorithms and
    // the TSA certificates' digests against the constraint lists (172).
    void VerifyAlgorithmConstraints(const X509Chain* chain) const;
    void CheckAlgorithmConstraints(const AlgAndLengthList& constraints, const qelstd::QELBasicString<char>& oid) const;
    // The dotted OID of a digest name (long name when `longName`), empty
    // when unknown.
    qelstd::QELBasicString<char> HashAlgorithmNameToOID(const qelstd::QELBasicString<char>& name, bool longName) const;
    void VerifySignerRules(const SignedCades* container) const;
    void VerifyVerifierRules() const;
    void VerifyCommitmentRules() const;

    // Trust point into `store` (which then becomes the trust store), path
    // length, acceptable policies, explicit-policy and mapping flags.
    void LoadChainConditionExtension(X509ChainPolicy* chainPolicy, X509MemoryStore* store) const;
    // The revocation option and mode of the end-certificate and CA
    // requirements (174 for combinations the chain cannot express).
    void LoadRevocationConditionExtension(X509ChainPolicy* chainPolicy) const;
    // The time-stamp trust condition's caution period.
    void LoadTimestampConditionExtension(X509ChainPolicy* chainPolicy) const;

private:
    void RequireSigner(const char* operation) const;
    void RequireChainPolicy(const char* operation, const X509ChainPolicy* chainPolicy) const;
    void CheckCertificateCount(int rule, size_t count, const char* onlySigner, const char* fullPath) const;

    const SignatureValidationPolicy* _validator;
    const SignedCades::SignerInfo* _sign;
    const SignaturePolicyOverrides* m_pOverrides;
    CryptLogger* m_pLogger;
};

}  // namespace QELCrypt2Lib
