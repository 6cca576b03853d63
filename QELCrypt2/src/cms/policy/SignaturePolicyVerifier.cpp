// The rules of a signature policy (RFC 3125, section 6) applied to one
// CAdES signer, and the policy's conditions moved into a chain policy.
#include "QELCrypt2/SignaturePolicyVerifier.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/SignaturePolicy.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Store.h"
#include "QELTsp2/TspCertificate.h"
#include "cms/CmsInternal.h"
#include "cms/policy/PolicyInternal.h"

namespace QELCrypt2Lib {

namespace {

using OidText = qelstd::QELBasicString<char>;

// RFC 3125 EnuRevReq.
enum RevocationRequirement { clrCheck = 0, ocspCheck = 1, bothCheck = 2, eitherCheck = 3, noCheck = 4 };
// RFC 3125 CertRefReq and CertInfoReq.
enum CertificateRule { kSignerOnly = 1, kFullPath = 2 };

// Starts the search at -1 so that the first entry is included. A missing name and a missing entry
// both give false, since OpenSSL reports "not found" with a negative index. The value of the entry
// is not read, so a common name that is present but empty still counts. The cast serves OpenSSL
// headers that declare the parameter non-const; the lookup does not change the name.
bool HasNameEntry(const X509Name& name, int nid) {
    const X509_NAME* value = name.GetX509Name();
    return value && X509_NAME_get_index_by_NID(const_cast<X509_NAME*>(value), nid, -1) >= 0;
}

bool Contains(const qelstd::QELVector<OidText>& list, const OidText& oid) {
    return std::find(list.begin(), list.end(), oid) != list.end();
}

}  // namespace

// Keeps the three pointers as given and never frees them, so the signer, validator and overrides
// must outlive this object; only the logger is owned. Each pointer may be null: a method that
// needs a missing signer or validator raises code 101, and missing overrides mean that no check is
// skipped.
SignaturePolicyVerifier::SignaturePolicyVerifier(const SignedCades::SignerInfo* signer,
                                                 const SignatureValidationPolicy* validator,
                                                 const SignaturePolicyOverrides* overrides)
    : _validator(validator),
      _sign(signer),
      m_pOverrides(overrides),
      m_pLogger(new CryptLogger(L"SignaturePolicyVerifier")) {}

SignaturePolicyVerifier::~SignaturePolicyVerifier() {
    delete m_pLogger;
}

// Ends in CryptException::Throw, which does not return, and the callers rely on this: after a
// failed null check they go straight on to use the pointer. The log level decides only whether
// logText is written, not whether the exception is raised. A null message is turned into an empty
// string.
void SignaturePolicyVerifier::VerifyError(const char* logText, int code, const wchar_t* message) const {
    if (m_pLogger->IsError())
        m_pLogger->Error(QELCrypt2Privat::Widen(logText).c_str());
    CryptException::Throw(code, message ? message : L"");
}

// The methods that apply the common rules of _validator all come through here, so none of them
// tests the pointer itself.
const CommonRules& SignaturePolicyVerifier::GetCommonRules() const {
    if (!_validator)
        VerifyError("GetCommonRules: Validator is not set.", 101, L"_validator=NULL");
    return _validator->GetCommonRules();
}

const qelstd::QELVector<CommitmentRule>& SignaturePolicyVerifier::GetCommitmentRules() const {
    if (!_validator)
        VerifyError("GetCommitmentRules: Validator is not set.", 101, L"_validator=NULL");
    return _validator->GetCommitmentRules();
}

void SignaturePolicyVerifier::RequireSigner(const char* operation) const {
    if (!_sign)
        VerifyError((std::string(operation) + ": Sign is not set.").c_str(), 101, L"_sign=NULL");
}

// Tests the signer first, so a call that lacks both reports the signer. The three Load methods
// begin with this check and therefore need a signer, although they read nothing from it.
void SignaturePolicyVerifier::RequireChainPolicy(const char* operation, const X509ChainPolicy* chainPolicy) const {
    RequireSigner(operation);
    if (!chainPolicy)
        VerifyError((std::string(operation) + ": ChainPolicy is not set.").c_str(), 101, L"chainPolicy=NULL");
}

// ---- format and time ---------------------------------------------------------------------

void SignaturePolicyVerifier::VerifyFormat(const SignaturePolicy* policy) const {
    // Checks the policy passed in, not _validator, and stops at the first part found missing. A
    // null policy is a bad parameter, code 102, while a gap inside the policy gives 175.
    if (!policy)
        VerifyError("VerifyFormat: Bad parameter - policy is null", 102, L"policy=NULL");
    const auto fail = [this](const char* log, const wchar_t* message) { VerifyError(log, 175, message); };
    if (policy->GetHashAlgorithmNID() == NID_undef)
        fail("VerifyFormat: HashAlgorithm is not set.", L"GetHashAlgorithmNID() = NID_undef");
    if (policy->GetOID().empty())
        fail("VerifyFormat: Policy OID is not set.", L"GetOID() is empty");
    if (policy->GetDateOfIssue() == 0)
        fail("VerifyFormat: Date of issue is not set.", L"GetDateOfIssue() = 0");
    // Either name is enough: this fails only when the issuer has neither a common name nor an
    // organization.
    if (!HasNameEntry(policy->GetIssuerName(), NID_commonName) &&
        !HasNameEntry(policy->GetIssuerName(), NID_organizationName))
        fail("VerifyFormat: Issuer name CN or O is not set.",
             L"GetIssuerName().GetCommonName() or GetIssuerName().GetOrganization() is empty");
    if (policy->GetURI().empty())
        fail("VerifyFormat: URL address is not set.", L"GetURI() is empty");
    if (policy->GetFieldOfApplication().empty())
        fail("VerifyFormat: FieldofApplication is not set.", L"GetFieldOfApplication() is empty");
    const SignatureValidationPolicy& validation = policy->GetSignatureValidationPolicy();
    if (validation.GetNotBefore() == 0)
        fail("VerifyFormat: Validation - GetNotBefore is not set.", L"validator.GetNotBefore() = 0");
    if (validation.GetNotAfter() == 0)
        fail("VerifyFormat: Validation - GetNotAfter is not set.", L"validator.GetNotAfter() = 0");
    const CommonRules& rules = validation.GetCommonRules();
    if (!rules.GetSignerRules())
        fail("VerifyFormat: Validation - SignerRules are not set.", L"commonSignerRules = NULL");
    if (!rules.GetVerifierRules())
        fail("VerifyFormat: Validation - VerifierRules are not set.", L"commonVerifierRules = NULL");
    // This condition may be absent, unlike the time-stamp condition below, but if present it must
    // be complete. The test for an empty list has to come before element 0 is read. That first
    // tree is also the one LoadChainConditionExtension applies.
    if (const SigningCertTrustCondition* trust = rules.GetSigningCertTrustCondition()) {
        if (trust->GetTrustTrees().IsEmpty())
            fail("VerifyFormat: Validation (TrustCondition) - TrustTrees are not set.", L"GetTrustTrees() is empty");
        const CertificateTrustPoint& point = trust->GetTrustTrees()[0];
        if (point.GetAcceptablePolicySet().IsEmpty())
            fail("VerifyFormat: Validation (TrustCondition) - Acceptable policies are not set.",
                 L"GetAcceptablePolicySet() is empty");
        if (!point.GetRequireExplicitPolicy())
            fail("VerifyFormat: Validation (TrustCondition) - Explicit policy is not set.",
                 L"GetRequireExplicitPolicy() = NULL");
        if (!trust->GetRevocationRequirements())
            fail("VerifyFormat: Validation (RevocationRequirements) - Requirements are not set.",
                 L"GetRevocationRequirements() = NULL");
    }
    if (!rules.GetTimeStampTrustCondition())
        fail("VerifyFormat: Validation - TimeStampCondition is not set.", L"GetTimeStampTrustCondition() = NULL");
    if (!rules.GetAlgorithmConstraintSet())
        fail("VerifyFormat: Validation - AlgorithmConstraints are not set.", L"GetAlgorithmConstraintSet() = NULL");
    if (policy->GetHashValue().IsEmpty())
        fail("VerifyFormat: Policy hash is not set.", L"GetHashValue() is empty");
}

// A time of 0 asks for the current time. Both ends belong to the period: with notBefore 1000 and
// notAfter 2000, the times 1000 and 2000 pass, while 999 and 2001 raise 168. With notBefore 1000
// and notAfter 0, a time of 5000 passes as well.
void SignaturePolicyVerifier::VerifyTimeValidity(const time_t& time) const {
    const time_t t = time ? time : static_cast<time_t>(CryptUtils::GetCurrentTimeUTC());
    if (!_validator)
        VerifyError("VerifyTimeValidity: Validator is not set.", 101, L"_validator=NULL");
    const time_t notBefore = _validator->GetNotBefore();
    const time_t notAfter = _validator->GetNotAfter();
    if (t < notBefore)
        VerifyError("VerifyTimeValidity: Sign is not yet valid.", 168, L"Signature policy is not yet valid.");
    // An absent notAfter (0, before notBefore) sets no end.
    if (notAfter >= notBefore && notAfter < t)
        VerifyError("VerifyTimeValidity: Sign has expired.", 168, L"Signature policy has expired.");
}

// ---- algorithms --------------------------------------------------------------------------

void SignaturePolicyVerifier::VerifyAlgorithmConstraints(const X509Chain* chain) const {
    // The chain is read as running from the signer's certificate at index 0 up to the CA at the
    // last index. In a chain of one certificate both indexes are 0, so that certificate has to
    // satisfy the CA list and the end-entity list.
    RequireSigner("VerifyAlgorithmConstraints");
    if (!chain)
        VerifyError("VerifyAlgorithmConstraints: Chain is not set.", 101, L"chain=NULL");
    const qelstd::QELVector<X509Certificate> certificates = chain->EnumCertificates();
    if (certificates.IsEmpty())
        VerifyError("VerifyAlgorithmConstraints: Chain is empty.", 101, L"");
    const AlgorithmConstraintSet* constraints = GetCommonRules().GetAlgorithmConstraintSet();
    if (!constraints)
        return;
    // The signer's list is matched on the digest OID, but the two certificate lists below on the
    // OID of the certificate's signature algorithm, so the lists of one policy hold different
    // kinds of OID.
    CheckAlgorithmConstraints(constraints->GetSignerAlgorithmConstraints(), _sign->GetHashAlgorithmOID());
    CheckAlgorithmConstraints(constraints->GetCACertAlgorithmConstraints(),
                              certificates[certificates.GetSize() - 1].GetSignatureAlgorithmOID());
    CheckAlgorithmConstraints(constraints->GetEECertAlgorithmConstraints(), certificates[0].GetSignatureAlgorithmOID());
    // The TSA certificates are matched by their signature's digest, as the
    // time-stamp library names it (RFC 3125 leaves the form to the policy).
    for (const TimeStampAttribute& timeStamp : _sign->GetSignatureTimeStamps()) {
        const QELTsp2Lib::TspCertificate* tsa = timeStamp.m_TimeStamp.GetTsaCertificate();
        if (!tsa)
            continue;
        CheckAlgorithmConstraints(constraints->GetTSACertAlgorithmConstraints(),
                                  HashAlgorithmNameToOID(tsa->GetHashAlgorithmName().c_str(), true));
    }
}

// Passes at the first entry with this OID. An empty list has no such entry, so it refuses every
// algorithm with 172. An empty OID is raised as 101 before the search, which keeps an algorithm
// that could not be identified apart from one that the policy does not list.
void SignaturePolicyVerifier::CheckAlgorithmConstraints(const AlgAndLengthList& constraints, const OidText& oid) const {
    if (oid.empty()) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"CheckAlgorithmConstraints: Search hash OID is not set, unknown algorithm.");
        CryptException::Throw(101, L"hashOID is empty");
    }
    for (const AlgAndLength& entry : constraints)
        if (entry.GetAlgID() == oid)
            return;
    VerifyError("CheckAlgorithmConstraints: Signature or certificate algorithm mistmatch.", 172, nullptr);
}

// The flag must suit the form of the name: OpenSSL knows SHA-256 by the long name "sha256" and the
// short name "SHA256". A name it does not know gives NID_undef, and PolicyOidText is then handed a
// null object.
OidText SignaturePolicyVerifier::HashAlgorithmNameToOID(const OidText& name, bool longName) const {
    const int nid = longName ? OBJ_ln2nid(name.c_str()) : OBJ_sn2nid(name.c_str());
    const ASN1_OBJECT* object = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
    return QELCrypt2Privat::PolicyOidText(object);
}

// ---- signer, verifier and commitment rules -----------------------------------------------

void SignaturePolicyVerifier::CheckCertificateCount(int rule, size_t count, const char* onlySigner,
                                                    const char* fullPath) const {
    // Rule 1 wants exactly one certificate, rule 2 takes two or more as a path, and other values
    // set no limit. A count of 1 thus meets rule 1 and fails rule 2, and a count of 0 fails both
    // with 171.
    if (rule == kSignerOnly && count != 1)
        VerifyError(onlySigner, 171, nullptr);
    if (rule == kFullPath && count < 2)
        VerifyError(fullPath, 171, nullptr);
}

void SignaturePolicyVerifier::VerifySignerRules(const SignedCades* container) const {
    RequireSigner("VerifySignerRules");
    if (!container)
        VerifyError("VerifySignerRules: Bad parameter - container is null", 102, L"signedCades=NULL");
    const SignerRules* rules = GetCommonRules().GetSignerRules();
    if (!rules)
        return;
    // A null pointer means that the policy leaves the choice open. Otherwise the value must equal
    // IsDetached: false with a detached container raises 169 and logs that the signature should be
    // internal.
    if (const bool* external = rules->GetExternalSignedData()) {
        if (*external != container->IsDetached())
            VerifyError(*external ? "VerifySignerRules: Signature should be external."
                                  : "VerifySignerRules: Signature should be internal.",
                        169, nullptr);
    }
    for (const OidText& oid : rules->GetMandatedSignedAttr()) {
        // The overrides can excuse signed attributes only; the unsigned ones in the next loop are
        // required whatever they say.
        if (m_pOverrides && Contains(m_pOverrides->skippedSignedAttributes, oid))
            continue;
        if (!_sign->HasSignedAttribute(oid.c_str()))
            VerifyError("VerifySignerRules: Required signed attribute is missing.", 170, nullptr);
    }
    for (const OidText& oid : rules->GetMandatedUnsignedAttr())
        if (!_sign->HasUnsignedAttribute(oid.c_str()))
            VerifyError("VerifySignerRules: Required unsigned attribute is missing.", 170, nullptr);
    // This counts the references carried by the signer, while the last check of the method counts
    // the certificates held in the container.
    CheckCertificateCount(rules->GetMandatedCertificateRef(),
                          _sign->GetSigningCertificate().GetCertificateIdentifiers().GetSize(),
                          "VerifySignerRules: Signature should contain only end signer certificate.",
                          "VerifySignerRules: Signature should contain full certification path.");
    // Leaves the method, so a check added below this point would be switched off by the same
    // override.
    if (m_pOverrides && !m_pOverrides->checkCertificateInfo)
        return;
    CheckCertificateCount(rules->GetMandatedCertificateInfo(), container->GetCertificates().GetSize(),
                          "VerifySignerRules: CMS should contain only end signer certificate.",
                          "VerifySignerRules: CMS should contain full certification path.");
}

// Does not consult the overrides, so an unsigned attribute named by the verifier rules cannot be
// excused.
void SignaturePolicyVerifier::VerifyVerifierRules() const {
    RequireSigner("VerifyVerifierRules");
    const VerifierRules* rules = GetCommonRules().GetVerifierRules();
    if (!rules)
        return;
    for (const OidText& oid : rules->GetMandatedUnsignedAttr())
        if (!_sign->HasUnsignedAttribute(oid.c_str()))
            VerifyError("VerifyVerifierRules: Required unsigned attribute is missing.", 170, nullptr);
}

// Accepts only rules that demand nothing: no rule at all, or a single rule whose selection list is
// empty or holds one empty item. Two rules fail on their number even if both are empty, and so
// does one rule with two empty selections; both cases give 173.
void SignaturePolicyVerifier::VerifyCommitmentRules() const {
    const qelstd::QELVector<CommitmentRule>& rules = GetCommitmentRules();
    if (rules.IsEmpty())
        return;
    if (rules.GetSize() > 1)
        VerifyError("VerifyCommitmentRules: Commitment rules vector has more than 1 item.", 173,
                    L"Commitment rules are not supported.");
    const qelstd::QELVector<SelectedCommitmentType>& selections = rules[0].GetSelCommitmentTypes();
    if (selections.IsEmpty() || (selections.GetSize() == 1 && selections[0].IsEmpty()))
        return;
    VerifyError("VerifyCommitmentRules: Commitment rules vector has more than 1 item or an item is not empty.", 173,
                L"Commitment rules are not supported.");
}

// ---- conditions into the chain policy ---------------------------------------------------

void SignaturePolicyVerifier::LoadChainConditionExtension(X509ChainPolicy* chainPolicy, X509MemoryStore* store) const {
    // Values that the policy leaves out keep what the caller has set in chainPolicy, and the two
    // flags at the end are only ever turned on, so a stricter setting made earlier remains.
    RequireChainPolicy("LoadChainConditionExtension", chainPolicy);
    const SigningCertTrustCondition* trust = GetCommonRules().GetSigningCertTrustCondition();
    if (!trust || trust->GetTrustTrees().IsEmpty())
        return;
    const CertificateTrustPoint& point = trust->GetTrustTrees()[0];
    const bool hasCertificate = point.GetTrustpoint().GetX509() != nullptr;
    // The trust point joins the certificates already in the store, and a store filled by the
    // caller is used even if the policy names no certificate. A store that is still empty is not
    // set. Without a store, a trust point has nowhere to go and raises 101, before anything in
    // chainPolicy has changed.
    if (store) {
        if (hasCertificate)
            store->AddCertificate(point.GetTrustpoint());
        if (!store->GetCertificates().IsEmpty())
            chainPolicy->SetTrustStore(store);
    } else if (hasCertificate) {
        VerifyError("LoadChainConditionExtension: ChainPolicy trust store is not set.", 101, L"trustStore=NULL");
    }
    // The pointer tells a limit of 0 from no limit: 0 sets the depth to 0, null leaves it alone.
    if (const int* pathLength = point.GetPathLenConstraint())
        chainPolicy->SetDepth(*pathLength);
    if (!point.GetAcceptablePolicySet().IsEmpty())
        chainPolicy->SetPolicies(point.GetAcceptablePolicySet());
    if (point.GetRequireExplicitPolicy())
        chainPolicy->SetRequireExplicitPolicy(true);
    if (point.GetInhibitPolicyMapping())
        chainPolicy->SetInhibitPolicyMapping(true);
}

void SignaturePolicyVerifier::LoadRevocationConditionExtension(X509ChainPolicy* chainPolicy) const {
    RequireChainPolicy("LoadRevocationConditionExtension", chainPolicy);
    const SigningCertTrustCondition* trust = GetCommonRules().GetSigningCertTrustCondition();
    const CertRevReq* requirements = trust ? trust->GetRevocationRequirements() : nullptr;
    if (!requirements)
        return;
    const int endCert = requirements->GetEndCertRevReq().GetEnuRevReq();
    const int caCerts = requirements->GetCACerts().GetEnuRevReq();
    const auto unsupported = [this](const wchar_t* message) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"LoadRevocationConditionExtension: Not supported revocation mode.");
        CryptException::Throw(174, message);
    };
    // Chooses which certificates are checked. Only one mode is set for the whole chain, so two
    // different kinds of check cannot be combined. End 0 with CA 4 checks the end certificate
    // only, 1 with 1 checks all but self-signed ones, and 0 with 1 or 4 with 0 raises 174.
    if (endCert != noCheck && caCerts == noCheck)
        chainPolicy->SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    else if (endCert == caCerts)
        chainPolicy->SetRevocationOption(X509ChainPolicy::revCheckAllButSelfSigned);
    else
        unsupported(L"Not supported revocation check of chain.");
    // Looking at endCert alone is enough, because caCerts is by now either equal to it or noCheck.
    switch (endCert) {
    case clrCheck:
        chainPolicy->SetRevocationMode(X509ChainPolicy::revCrl);
        break;
    case ocspCheck:
        chainPolicy->SetRevocationMode(X509ChainPolicy::revOcsp);
        break;
    case eitherCheck:
        chainPolicy->SetRevocationMode(X509ChainPolicy::revOcspOrCrl);
        break;
    case noCheck:
        // Reached only when both values are noCheck, where the equality branch above has just set
        // revCheckAllButSelfSigned. This call replaces that option, so the switch must stay after
        // it.
        chainPolicy->SetRevocationOption(X509ChainPolicy::revCheckNone);
        break;
    // A requirement of bothCheck ends here, as no mode is chosen for demanding CRL and OCSP
    // together; the exception then reads "Revocation mode: 2".
    default: {
        char text[48];
        std::snprintf(text, sizeof text, "Revocation mode: %i", endCert);
        unsupported(QELCrypt2Privat::Widen(text).c_str());
    }
    }
}

void SignaturePolicyVerifier::LoadTimestampConditionExtension(X509ChainPolicy* chainPolicy) const {
    RequireChainPolicy("LoadTimestampConditionExtension", chainPolicy);
    const TimeStampTrustCondition* condition = GetCommonRules().GetTimeStampTrustCondition();
    // Without a condition or a caution period, the default already held by chainPolicy stays in
    // force.
    const DeltaTime* caution = condition ? condition->GetCautionPeriod() : nullptr;
    if (!caution)
        return;
    // The parts go over unconverted and in rising order, seconds first and days last; swapping two
    // of them would still compile.
    chainPolicy->SetDefaultCautionPeriod(CautionPeriod(caution->GetDeltaSeconds(), caution->GetDeltaMinutes(),
                                                       caution->GetDeltaHours(), caution->GetDeltaDays()));
}

}  // namespace QELCrypt2Lib
