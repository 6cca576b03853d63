#pragma once
// The rules of an ETSI signature-policy document (RFC 3125, ETSI TR 102 272)
// as plain value classes. Each class is built from the matching decoded
// ESI_* structure of the OpenSSL extension layer (qel_openssl/esi_sigpolicy.h)
// and then holds copies of everything it keeps: no OpenSSL pointer survives
// the constructor, copies are deep and independent.
//
// Conventions: an OBJECT IDENTIFIER is its dotted text; an optional INTEGER
// or BOOLEAN is read through a pointer that is null when the field is absent;
// an owned optional sub-object likewise; a SEQUENCE OF is a vector in
// document order; a DirectoryString is wide text; a GeneralizedTime is
// time_t (0 for an absent optional one). INTEGER and ENUMERATED values must
// fit an int: a larger one fails with 109. Parts of the syntax that no rule
// check reads (nameConstraints, ttsNameConstraints, attributeTrustCondition,
// notice numbers) are not kept.
//
// Failures are CryptException: 102 for a null structure (the text names the
// argument, "pRules = NULL"), 109 for a value that cannot be read.
#include <ctime>
#include <memory>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Certificate.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

struct ESI_SignPolExtn;
struct ESI_DeltaTime;
struct ESI_AlgAndLength;
struct ESI_AlgorithmConstraintSet;
struct ESI_CertificateTrustPoint;
struct ESI_RevReq;
struct ESI_CertRevReq;
struct ESI_SigningCertTrustCondition;
struct ESI_TimestampTrustCondition;
struct ESI_SignerRules;
struct ESI_VerifierRules;
struct ESI_SignerAndVerifierRules;
struct ESI_CommonRules;
struct ESI_CommitmentType;
struct ESI_SelectedCommitmentType;
struct ESI_CommitmentRule;
struct ESI_SignatureValidationPolicy;
struct stack_st_ESI_SIGN_POL_EXTN;
struct stack_st_ESI_ALG_AND_LENGTH;
struct stack_st_ESI_CERTIFICATE_TRUST_POINT;

namespace QELCrypt2Lib {

// An owned optional value that is copied with its owner (null when absent).
template <class T>
class PolicyOwned {
public:
    PolicyOwned() = default;
    explicit PolicyOwned(std::unique_ptr<T> value) : m_value(std::move(value)) {}
    PolicyOwned(const PolicyOwned& other) : m_value(other.m_value ? new T(*other.m_value) : nullptr) {}
    PolicyOwned(PolicyOwned&&) noexcept = default;
    PolicyOwned& operator=(const PolicyOwned& other) {
        PolicyOwned copy(other);
        m_value.swap(copy.m_value);
        return *this;
    }
    PolicyOwned& operator=(PolicyOwned&&) noexcept = default;

    const T* Get() const { return m_value.get(); }
    void Reset(std::unique_ptr<T> value) { m_value = std::move(value); }

private:
    std::unique_ptr<T> m_value;
};

using PolicyOidList = qelstd::QELVector<qelstd::QELBasicString<char>>;

// SignPolExtn { extnID, extnValue }: the content octets of the value.
class QELCRYPT2_EXPORT SignaturePolicyExtension {
public:
    explicit SignaturePolicyExtension(const ESI_SignPolExtn* extension);

    const qelstd::QELBasicString<char>& GetExtnID() const { return m_extnID; }
    const qelstd::QELArray<unsigned char>& GetExtnValue() const { return m_extnValue; }

private:
    void ParseESISignPolExtn(const ESI_SignPolExtn* extension);

    qelstd::QELBasicString<char> m_extnID;
    qelstd::QELArray<unsigned char> m_extnValue;
};
using PolicyExtensions = qelstd::QELVector<SignaturePolicyExtension>;

// DeltaTime: four integers in the order of a chain policy's caution period
// (seconds, minutes, hours, days).
class QELCRYPT2_EXPORT DeltaTime {
public:
    explicit DeltaTime(const ESI_DeltaTime* deltaTime);

    int GetDeltaSeconds() const { return m_deltaSeconds; }
    int GetDeltaMinutes() const { return m_deltaMinutes; }
    int GetDeltaHours() const { return m_deltaHours; }
    int GetDeltaDays() const { return m_deltaDays; }

private:
    void ParseESIDeltaTime(const ESI_DeltaTime* deltaTime);

    int m_deltaSeconds = 0;
    int m_deltaMinutes = 0;
    int m_deltaHours = 0;
    int m_deltaDays = 0;
};

// AlgAndLength { algID, minKeyLength OPTIONAL, other OPTIONAL }.
class QELCRYPT2_EXPORT AlgAndLength {
public:
    explicit AlgAndLength(const ESI_AlgAndLength* algAndLength);
    virtual ~AlgAndLength();
    AlgAndLength(const AlgAndLength&) = default;
    AlgAndLength& operator=(const AlgAndLength&) = default;
    AlgAndLength(AlgAndLength&&) noexcept = default;
    AlgAndLength& operator=(AlgAndLength&&) noexcept = default;

    const qelstd::QELBasicString<char>& GetAlgID() const { return m_algID; }
    const int* GetMinKeyLength() const { return m_minKeyLength.Get(); }
    const PolicyExtensions& GetOther() const { return m_other; }

private:
    void ParseESIAlgAndLength(const ESI_AlgAndLength* algAndLength);

    qelstd::QELBasicString<char> m_algID;
    PolicyOwned<int> m_minKeyLength;
    PolicyExtensions m_other;
};
using AlgAndLengthList = qelstd::QELVector<AlgAndLength>;

// AlgorithmConstraintSet: five lists; an absent list is empty.
class QELCRYPT2_EXPORT AlgorithmConstraintSet {
public:
    explicit AlgorithmConstraintSet(const ESI_AlgorithmConstraintSet* constraints);

    // Appends one AlgAndLength per entry of `list`; null: 102 "pConstraints = NULL".
    static void FillAlgorithmConstraintsVector(AlgAndLengthList& target, const stack_st_ESI_ALG_AND_LENGTH* list);

    const AlgAndLengthList& GetSignerAlgorithmConstraints() const { return m_signerAlgorithmConstraints; }
    const AlgAndLengthList& GetEECertAlgorithmConstraints() const { return m_eeCertAlgorithmConstraints; }
    const AlgAndLengthList& GetCACertAlgorithmConstraints() const { return m_caCertAlgorithmConstraints; }
    const AlgAndLengthList& GetAACertAlgorithmConstraints() const { return m_aaCertAlgorithmConstraints; }
    const AlgAndLengthList& GetTSACertAlgorithmConstraints() const { return m_tsaCertAlgorithmConstraints; }

private:
    void ParseESIAlgorithmConstraintSet(const ESI_AlgorithmConstraintSet* constraints);

    AlgAndLengthList m_signerAlgorithmConstraints;
    AlgAndLengthList m_eeCertAlgorithmConstraints;
    AlgAndLengthList m_caCertAlgorithmConstraints;
    AlgAndLengthList m_aaCertAlgorithmConstraints;
    AlgAndLengthList m_tsaCertAlgorithmConstraints;
};

// CertificateTrustPoint: the trust anchor (a copy of the certificate) and
// its path constraints.
class QELCRYPT2_EXPORT CertificateTrustPoint {
public:
    CertificateTrustPoint();
    explicit CertificateTrustPoint(const ESI_CertificateTrustPoint* trustPoint);
    virtual ~CertificateTrustPoint();
    CertificateTrustPoint(const CertificateTrustPoint&) = default;
    CertificateTrustPoint& operator=(const CertificateTrustPoint&) = default;
    CertificateTrustPoint(CertificateTrustPoint&&) noexcept = default;
    CertificateTrustPoint& operator=(CertificateTrustPoint&&) noexcept = default;

    const X509Certificate& GetTrustpoint() const { return m_trustpoint; }
    const int* GetPathLenConstraint() const { return m_pathLenConstraint.Get(); }
    const PolicyOidList& GetAcceptablePolicySet() const { return m_acceptablePolicySet; }
    const int* GetRequireExplicitPolicy() const { return m_requireExplicitPolicy.Get(); }
    const int* GetInhibitPolicyMapping() const { return m_inhibitPolicyMapping.Get(); }

private:
    void ParseESICertificateTrustPoint(const ESI_CertificateTrustPoint* trustPoint);

    X509Certificate m_trustpoint;
    PolicyOwned<int> m_pathLenConstraint;
    PolicyOidList m_acceptablePolicySet;
    PolicyOwned<int> m_requireExplicitPolicy;
    PolicyOwned<int> m_inhibitPolicyMapping;
};

// RevReq { enuRevReq, exRevReq }: 0 clrCheck, 1 ocspCheck, 2 bothCheck,
// 3 eitherCheck, 4 noCheck, 5 other; other numbers are kept as they are.
class QELCRYPT2_EXPORT RevReq {
public:
    explicit RevReq(const ESI_RevReq* revReq);

    int GetEnuRevReq() const { return m_enuRevReq; }
    const PolicyExtensions& GetExRevReq() const { return m_exRevReq; }

private:
    void ParseESIRevReq(const ESI_RevReq* revReq);

    int m_enuRevReq = 0;
    PolicyExtensions m_exRevReq;
};

// CertRevReq { endCertRevReq, [0] caCerts }.
class QELCRYPT2_EXPORT CertRevReq {
public:
    explicit CertRevReq(const ESI_CertRevReq* revReq);

    const RevReq& GetEndCertRevReq() const { return m_endCertRevReq; }
    const RevReq& GetCACerts() const { return m_caCerts; }

private:
    static RevReq RequiredRevReq(const ESI_CertRevReq* revReq, bool endCert);

    RevReq m_endCertRevReq;
    RevReq m_caCerts;
};

// What the signing-certificate and the time-stamp trust conditions share.
class QELCRYPT2_EXPORT TrustCondition {
public:
    TrustCondition() = default;
    virtual ~TrustCondition();
    TrustCondition(const TrustCondition&) = default;
    TrustCondition& operator=(const TrustCondition&) = default;
    TrustCondition(TrustCondition&&) noexcept = default;
    TrustCondition& operator=(TrustCondition&&) noexcept = default;

    const qelstd::QELVector<CertificateTrustPoint>& GetTrustTrees() const { return m_trustTrees; }
    // Null when the condition states none.
    const CertRevReq* GetRevocationRequirements() const { return m_revocationRequirements.Get(); }

    // Appends a trust point per entry; null: 102 "pTrustTrees = NULL".
    void ParseCertificateTrustTrees(const stack_st_ESI_CERTIFICATE_TRUST_POINT* trustTrees);
    // Replaces the revocation requirements; null: 102 "pCertRevReq = NULL".
    void ParseESICertRevReq(const ESI_CertRevReq* revReq);

private:
    qelstd::QELVector<CertificateTrustPoint> m_trustTrees;
    PolicyOwned<CertRevReq> m_revocationRequirements;
};

// SigningCertTrustCondition { signerTrustTrees, signerRevReq }.
class QELCRYPT2_EXPORT SigningCertTrustCondition : public TrustCondition {
public:
    explicit SigningCertTrustCondition(const ESI_SigningCertTrustCondition* condition);
    ~SigningCertTrustCondition() override;
    SigningCertTrustCondition(const SigningCertTrustCondition&) = default;
    SigningCertTrustCondition& operator=(const SigningCertTrustCondition&) = default;
    SigningCertTrustCondition(SigningCertTrustCondition&&) noexcept = default;
    SigningCertTrustCondition& operator=(SigningCertTrustCondition&&) noexcept = default;

private:
    void ParseESISigningCertTrustCondition(const ESI_SigningCertTrustCondition* condition);
};

// TimestampTrustCondition: trust trees [0], revocation [1], caution period
// [3], signature time-stamp delay [4], each optional.
class QELCRYPT2_EXPORT TimeStampTrustCondition : public TrustCondition {
public:
    explicit TimeStampTrustCondition(const ESI_TimestampTrustCondition* condition);
    ~TimeStampTrustCondition() override;
    TimeStampTrustCondition(const TimeStampTrustCondition&) = default;
    TimeStampTrustCondition& operator=(const TimeStampTrustCondition&) = default;
    TimeStampTrustCondition(TimeStampTrustCondition&&) noexcept = default;
    TimeStampTrustCondition& operator=(TimeStampTrustCondition&&) noexcept = default;

    const DeltaTime* GetCautionPeriod() const { return m_cautionPeriod.Get(); }
    const DeltaTime* GetSignatureTimestampDelay() const { return m_signatureTimestampDelay.Get(); }

private:
    void ParseESITimestampTrustCondition(const ESI_TimestampTrustCondition* condition);

    PolicyOwned<DeltaTime> m_cautionPeriod;
    PolicyOwned<DeltaTime> m_signatureTimestampDelay;
};

// SignerRules. mandatedCertificateRef is 1 signerOnly or 2 fullPath
// (default 1); mandatedCertificateInfo 0 none, 1 signerOnly, 2 fullPath
// (default 0).
class QELCRYPT2_EXPORT SignerRules {
public:
    SignerRules();
    explicit SignerRules(const ESI_SignerRules* rules);
    virtual ~SignerRules();
    SignerRules(const SignerRules&) = default;
    SignerRules& operator=(const SignerRules&) = default;
    SignerRules(SignerRules&&) noexcept = default;
    SignerRules& operator=(SignerRules&&) noexcept = default;

    const bool* GetExternalSignedData() const { return m_externalSignedData.Get(); }
    const PolicyOidList& GetMandatedSignedAttr() const { return m_mandatedSignedAttr; }
    const PolicyOidList& GetMandatedUnsignedAttr() const { return m_mandatedUnsignedAttr; }
    int GetMandatedCertificateRef() const { return m_mandatedCertificateRef; }
    int GetMandatedCertificateInfo() const { return m_mandatedCertificateInfo; }
    const PolicyExtensions& GetSignPolExtensions() const { return m_signPolExtensions; }

private:
    void ParseESISignerRules(const ESI_SignerRules* rules);

    PolicyOwned<bool> m_externalSignedData;
    PolicyOidList m_mandatedSignedAttr;
    PolicyOidList m_mandatedUnsignedAttr;
    int m_mandatedCertificateRef = 1;
    int m_mandatedCertificateInfo = 0;
    PolicyExtensions m_signPolExtensions;
};

// VerifierRules { mandatedUnsignedAttr, signPolExtensions OPTIONAL }.
class QELCRYPT2_EXPORT VerifierRules {
public:
    explicit VerifierRules(const ESI_VerifierRules* rules);

    const PolicyOidList& GetMandatedUnsignedAttr() const { return m_mandatedUnsignedAttr; }
    const PolicyExtensions& GetSignPolExtensions() const { return m_signPolExtensions; }

private:
    void ParseESIVerifierRules(const ESI_VerifierRules* rules);

    PolicyOidList m_mandatedUnsignedAttr;
    PolicyExtensions m_signPolExtensions;
};

// CommonRules: every part optional (null or empty when absent). The signer
// and verifier rules come from one SEQUENCE: both or neither.
class QELCRYPT2_EXPORT CommonRules {
public:
    CommonRules();
    explicit CommonRules(const ESI_CommonRules* rules);
    virtual ~CommonRules();
    CommonRules(const CommonRules&) = default;
    CommonRules& operator=(const CommonRules&) = default;
    CommonRules(CommonRules&&) noexcept = default;
    CommonRules& operator=(CommonRules&&) noexcept = default;

    const SignerRules* GetSignerRules() const { return m_signerRules.Get(); }
    const VerifierRules* GetVerifierRules() const { return m_verifierRules.Get(); }
    const SigningCertTrustCondition* GetSigningCertTrustCondition() const { return m_signingCertTrustCondition.Get(); }
    const TimeStampTrustCondition* GetTimeStampTrustCondition() const { return m_timeStampTrustCondition.Get(); }
    const AlgorithmConstraintSet* GetAlgorithmConstraintSet() const { return m_algorithmConstraintSet.Get(); }
    const PolicyExtensions& GetSignPolExtensions() const { return m_signPolExtensions; }

protected:
    // The fields that CommonRules and CommitmentRule share ([0], [1], [2],
    // [4], [5]; the attribute trust condition [3] is not kept).
    void ParseRuleFields(const ESI_SignerAndVerifierRules* signerAndVerifierRules,
                         const ESI_SigningCertTrustCondition* signingCertTrustCondition,
                         const ESI_TimestampTrustCondition* timeStampTrustCondition,
                         const ESI_AlgorithmConstraintSet* algorithmConstraintSet,
                         const stack_st_ESI_SIGN_POL_EXTN* signPolExtensions);

private:
    void ParseESICommonRules(const ESI_CommonRules* rules);

    PolicyOwned<SignerRules> m_signerRules;
    PolicyOwned<VerifierRules> m_verifierRules;
    PolicyOwned<SigningCertTrustCondition> m_signingCertTrustCondition;
    PolicyOwned<TimeStampTrustCondition> m_timeStampTrustCondition;
    PolicyOwned<AlgorithmConstraintSet> m_algorithmConstraintSet;
    PolicyExtensions m_signPolExtensions;
};

// CommitmentType { identifier, [0] fieldOfApplication, [1] semantics };
// absent texts are empty.
class QELCRYPT2_EXPORT CommitmentType {
public:
    CommitmentType() = default;
    explicit CommitmentType(const ESI_CommitmentType* type);
    CommitmentType(const CommitmentType&) = default;
    CommitmentType& operator=(const CommitmentType&) = default;
    CommitmentType& operator=(CommitmentType&&) noexcept = default;

    const qelstd::QELBasicString<char>& GetIdentifier() const { return m_identifier; }
    const qelstd::QELBasicString<wchar_t>& GetFieldOfApplication() const { return m_fieldOfApplication; }
    const qelstd::QELBasicString<wchar_t>& GetSemantics() const { return m_semantics; }

private:
    void ParseESICommitmentType(const ESI_CommitmentType* type);

    qelstd::QELBasicString<char> m_identifier;
    qelstd::QELBasicString<wchar_t> m_fieldOfApplication;
    qelstd::QELBasicString<wchar_t> m_semantics;
};

// SelectedCommitmentType: CHOICE { empty NULL, recognizedCommitmentType }.
class QELCRYPT2_EXPORT SelectedCommitmentType {
public:
    explicit SelectedCommitmentType(const ESI_SelectedCommitmentType* type);

    bool IsEmpty() const { return m_empty; }
    // The recognized commitment type; on the empty choice 152 "Selected
    // Commitment Type is empty".
    const CommitmentType& GetCommitmentType() const;

private:
    void ParseESISelectedCommitmentType(const ESI_SelectedCommitmentType* type);

    bool m_empty = true;
    CommitmentType m_commitmentType;
};

// CommitmentRule: the common-rule fields of the rule and its selected
// commitment types in document order.
class QELCRYPT2_EXPORT CommitmentRule : public CommonRules {
public:
    explicit CommitmentRule(const ESI_CommitmentRule* rule);
    ~CommitmentRule() override;
    CommitmentRule(const CommitmentRule&) = default;
    CommitmentRule& operator=(const CommitmentRule&) = default;
    CommitmentRule(CommitmentRule&&) noexcept = default;
    CommitmentRule& operator=(CommitmentRule&&) noexcept = default;

    const qelstd::QELVector<SelectedCommitmentType>& GetSelCommitmentTypes() const { return m_selCommitmentTypes; }

private:
    void ParseESICommitmetRule(const ESI_CommitmentRule* rule);

    qelstd::QELVector<SelectedCommitmentType> m_selCommitmentTypes;
};

// SignatureValidationPolicy { signingPeriod, commonRules, commitmentRules,
// signPolExtensions OPTIONAL }.
class QELCRYPT2_EXPORT SignatureValidationPolicy {
public:
    SignatureValidationPolicy() = default;
    explicit SignatureValidationPolicy(const ESI_SignatureValidationPolicy* policy);

    time_t GetNotBefore() const { return m_notBefore; }
    // 0 when the signing period has no end.
    time_t GetNotAfter() const { return m_notAfter; }
    const CommonRules& GetCommonRules() const { return m_commonRules; }
    const qelstd::QELVector<CommitmentRule>& GetCommitmentRules() const { return m_commitmentRules; }
    const PolicyExtensions& GetSignPolExtensions() const { return m_signPolExtensions; }

private:
    void ParseESISignatureValidationPolicy(const ESI_SignatureValidationPolicy* policy);

    time_t m_notBefore = 0;
    time_t m_notAfter = 0;
    CommonRules m_commonRules;
    qelstd::QELVector<CommitmentRule> m_commitmentRules;
    PolicyExtensions m_signPolExtensions;
};

}  // namespace QELCrypt2Lib
