/*
 * Copies a decoded ESI validation policy, level by level, into C++ objects. A constructor that
 * takes a structure passes it to a parse method, which refuses null and builds the nested parts
 * through their own constructors, so a fault deep inside ends the whole read with an exception.
 * The path runs from SignatureValidationPolicy through the common rules and commitment rules down
 * to trust points, revocation requirements and algorithm limits. Optional parts that are absent
 * are skipped or end as null pointers. Lists are added to, not replaced, so a second parse into
 * the same object extends them.
 */
#include "QELCrypt2/SignaturePolicyModel.h"

#include <utility>

#include "PolicyInternal.h"
#include "QELCrypt2/CryptException.h"

namespace QELCrypt2Lib {

using QELCrypt2Privat::AppendPolicyExtensions;
using QELCrypt2Privat::PolicyEnumerated;
using QELCrypt2Privat::PolicyInteger;
using QELCrypt2Privat::PolicyOidText;
using QELCrypt2Privat::PolicyOidTexts;

namespace {

// Guards the parts that have to be present. It must run before the first access to the structure,
// and the text becomes the message of error 102.
void Require(const void* structure, const wchar_t* text) {
    if (!structure)
        CryptException::Throw(102, text);
}

// For optional structures: null gives an empty pointer instead of the exception T's constructor
// would throw. Source is deduced, so callers name only T.
template <class T, class Source>
std::unique_ptr<T> MakeIf(const Source* source) {
    return source ? std::unique_ptr<T>(new T(source)) : nullptr;
}

// Keeps absent apart from zero: no INTEGER gives a null pointer, while an INTEGER of 0 gives a
// pointer to 0.
std::unique_ptr<int> OptionalInteger(const ASN1_INTEGER* value, const char* field) {
    return value ? std::unique_ptr<int>(new int(PolicyInteger(value, field))) : nullptr;
}

}  // namespace

// ---- SignaturePolicyExtension ------------------------------------------------------------

SignaturePolicyExtension::SignaturePolicyExtension(const ESI_SignPolExtn* extension) {
    ParseESISignPolExtn(extension);
}

void SignaturePolicyExtension::ParseESISignPolExtn(const ESI_SignPolExtn* extension) {
    Require(extension, L"pSignExt = NULL");
    m_extnID = PolicyOidText(extension->extnID);
    // The content octets are copied without being interpreted, so their meaning is left to whoever
    // knows the extnID. An absent value leaves m_extnValue as it was.
    const ASN1_OCTET_STRING* value = extension->extnValue;
    if (value)
        m_extnValue = qelstd::QELArray<unsigned char>(ASN1_STRING_get0_data(value),
                                                      static_cast<size_t>(ASN1_STRING_length(value)));
}

// ---- DeltaTime ---------------------------------------------------------------------------

DeltaTime::DeltaTime(const ESI_DeltaTime* deltaTime) {
    ParseESIDeltaTime(deltaTime);
}

// The four parts are stored as written and not carried over into each other: 90 minutes stay 90 in
// m_deltaMinutes and add nothing to m_deltaHours. Whoever needs a duration has to add them up.
void DeltaTime::ParseESIDeltaTime(const ESI_DeltaTime* deltaTime) {
    Require(deltaTime, L"pDeltaTime=NULL");
    m_deltaSeconds = PolicyInteger(deltaTime->deltaSeconds, "deltaSeconds");
    m_deltaMinutes = PolicyInteger(deltaTime->deltaMinutes, "deltaMinutes");
    m_deltaHours = PolicyInteger(deltaTime->deltaHours, "deltaHours");
    m_deltaDays = PolicyInteger(deltaTime->deltaDays, "deltaDays");
}

// ---- AlgAndLength, AlgorithmConstraintSet ------------------------------------------------

AlgAndLength::AlgAndLength(const ESI_AlgAndLength* algAndLength) {
    ParseESIAlgAndLength(algAndLength);
}

AlgAndLength::~AlgAndLength() = default;

void AlgAndLength::ParseESIAlgAndLength(const ESI_AlgAndLength* algAndLength) {
    Require(algAndLength, L"pAlgAndLength = NULL");
    m_algID = PolicyOidText(algAndLength->algID);
    // A null pointer here means that the policy sets no minimum, which differs from a minimum of
    // 0.
    m_minKeyLength.Reset(OptionalInteger(algAndLength->minKeyLength, "minKeyLength"));
    AppendPolicyExtensions(m_other, algAndLength->other);
}

AlgorithmConstraintSet::AlgorithmConstraintSet(const ESI_AlgorithmConstraintSet* constraints) {
    ParseESIAlgorithmConstraintSet(constraints);
}

// Refuses a null list, so callers have to sort out absent ones first. A list that is present but
// empty adds nothing and is no error.
void AlgorithmConstraintSet::FillAlgorithmConstraintsVector(AlgAndLengthList& target,
                                                            const stack_st_ESI_ALG_AND_LENGTH* list) {
    Require(list, L"pConstraints = NULL");
    for (int i = 0; i < sk_ESI_ALG_AND_LENGTH_num(list); ++i)
        if (const ESI_ALG_AND_LENGTH* entry = sk_ESI_ALG_AND_LENGTH_value(list, i))
            target.Add(AlgAndLength(entry));
}

void AlgorithmConstraintSet::ParseESIAlgorithmConstraintSet(const ESI_AlgorithmConstraintSet* constraints) {
    Require(constraints, L"pConstraints = NULL");
    // Pairs each optional list with the member that receives it, so that one loop handles all
    // five. The pairing alone decides where the entries go; a mix-up would compile, because the
    // types are the same.
    const std::pair<const STACK_OF(ESI_ALG_AND_LENGTH)*, AlgAndLengthList*> lists[] = {
        {constraints->signerAlgorithmConstraints, &m_signerAlgorithmConstraints},
        {constraints->eeCertAlgorithmConstraints, &m_eeCertAlgorithmConstraints},
        {constraints->caCertAlgorithmConstraints, &m_caCertAlgorithmConstraints},
        {constraints->aaCertAlgorithmConstraints, &m_aaCertAlgorithmConstraints},
        {constraints->tsaCertAlgorithmConstraints, &m_tsaCertAlgorithmConstraints},
    };
    // An absent list is skipped, because FillAlgorithmConstraintsVector would throw for it. Its
    // member then cannot be told from one whose list was empty.
    for (const auto& list : lists)
        if (list.first)
            FillAlgorithmConstraintsVector(*list.second, list.first);
}

// ---- CertificateTrustPoint ---------------------------------------------------------------

CertificateTrustPoint::CertificateTrustPoint() = default;

CertificateTrustPoint::CertificateTrustPoint(const ESI_CertificateTrustPoint* trustPoint) {
    ParseESICertificateTrustPoint(trustPoint);
}

CertificateTrustPoint::~CertificateTrustPoint() = default;

void CertificateTrustPoint::ParseESICertificateTrustPoint(const ESI_CertificateTrustPoint* trustPoint) {
    Require(trustPoint, L"pTrustPoint = NULL");
    // The certificate is shared by its reference count, not duplicated: a
    // duplicate is encoded and decoded again, and decoding the public key
    // through OpenSSL 3.0's provider decoders is most of the cost of reading
    // a document. A decoded certificate is not changed afterwards (OpenSSL's
    // stores share certificates the same way); copies of the model duplicate it.
    m_trustpoint = X509Certificate(trustPoint->trustpoint, cptPointerUpRef);
    // The pointer matters here: a path length of 0 allows no further CA certificate below the
    // trust point, while an absent one sets no limit.
    m_pathLenConstraint.Reset(OptionalInteger(trustPoint->pathLenConstraint, "pathLenConstraint"));
    m_acceptablePolicySet = PolicyOidTexts(trustPoint->acceptablePolicySet);
    // Both limits are optional inside an optional structure. Without the structure the two
    // pointers are not touched and so stay null in a new object.
    if (const ESI_POLICY_CONSTRAINTS* constraints = trustPoint->policyConstraints) {
        m_requireExplicitPolicy.Reset(OptionalInteger(constraints->requireExplicitPolicy, "requireExplicitPolicy"));
        m_inhibitPolicyMapping.Reset(OptionalInteger(constraints->inhibitPolicyMapping, "inhibitPolicyMapping"));
    }
}

// ---- RevReq, CertRevReq ------------------------------------------------------------------

RevReq::RevReq(const ESI_RevReq* revReq) {
    ParseESIRevReq(revReq);
}

void RevReq::ParseESIRevReq(const ESI_RevReq* revReq) {
    Require(revReq, L"pRevReq = NULL");
    m_enuRevReq = PolicyEnumerated(revReq->enuRevReq, "enuRevReq");
    AppendPolicyExtensions(m_exRevReq, revReq->exRevReq);
}

// Both members are built in the initializer list, before the constructor body runs, so the null
// check sits in RequiredRevReq, which is called for each of them.
CertRevReq::CertRevReq(const ESI_CertRevReq* revReq)
    : m_endCertRevReq(RequiredRevReq(revReq, true)), m_caCerts(RequiredRevReq(revReq, false)) {}

// Checks the outer structure before picking one of its halves. A missing half is refused by the
// RevReq constructor, with the same text as a missing outer structure.
RevReq CertRevReq::RequiredRevReq(const ESI_CertRevReq* revReq, bool endCert) {
    Require(revReq, L"pRevReq = NULL");
    return RevReq(endCert ? revReq->endCertRevReq : revReq->caCerts);
}

// ---- trust conditions --------------------------------------------------------------------

TrustCondition::~TrustCondition() = default;

// Appends the trust points in document order. A null list throws, and null entries are skipped.
void TrustCondition::ParseCertificateTrustTrees(const stack_st_ESI_CERTIFICATE_TRUST_POINT* trustTrees) {
    Require(trustTrees, L"pTrustTrees = NULL");
    for (int i = 0; i < sk_ESI_CERTIFICATE_TRUST_POINT_num(trustTrees); ++i)
        if (const ESI_CERTIFICATE_TRUST_POINT* point = sk_ESI_CERTIFICATE_TRUST_POINT_value(trustTrees, i))
            m_trustTrees.Add(CertificateTrustPoint(point));
}

// The new object is complete before Reset takes it, so a throw while it is read keeps the
// requirements held before.
void TrustCondition::ParseESICertRevReq(const ESI_CertRevReq* revReq) {
    Require(revReq, L"pCertRevReq = NULL");
    m_revocationRequirements.Reset(std::unique_ptr<CertRevReq>(new CertRevReq(revReq)));
}

SigningCertTrustCondition::SigningCertTrustCondition(const ESI_SigningCertTrustCondition* condition) {
    ParseESISigningCertTrustCondition(condition);
}

SigningCertTrustCondition::~SigningCertTrustCondition() = default;

// For a signing certificate both the trust points and the revocation requirements have to be
// present, since the two methods called here throw on null. The time-stamp condition treats both
// as optional.
void SigningCertTrustCondition::ParseESISigningCertTrustCondition(const ESI_SigningCertTrustCondition* condition) {
    Require(condition, L"pTrustCond = NULL");
    ParseCertificateTrustTrees(condition->signerTrustTrees);
    ParseESICertRevReq(condition->signerRevReq);
}

TimeStampTrustCondition::TimeStampTrustCondition(const ESI_TimestampTrustCondition* condition) {
    ParseESITimestampTrustCondition(condition);
}

TimeStampTrustCondition::~TimeStampTrustCondition() = default;

void TimeStampTrustCondition::ParseESITimestampTrustCondition(const ESI_TimestampTrustCondition* condition) {
    Require(condition, L"pTrustCond = NULL");
    // Tested here because ParseCertificateTrustTrees and ParseESICertRevReq refuse null, whereas a
    // time-stamp condition may leave out either part.
    if (condition->ttsCertificateTrustTrees)
        ParseCertificateTrustTrees(condition->ttsCertificateTrustTrees);
    if (condition->ttsRevReq)
        ParseESICertRevReq(condition->ttsRevReq);
    // A delay that is not given becomes a null pointer, so it is not mistaken for a delay of zero.
    m_cautionPeriod.Reset(MakeIf<DeltaTime>(condition->cautionPeriod));
    m_signatureTimestampDelay.Reset(MakeIf<DeltaTime>(condition->signatureTimestampDelay));
}

// ---- signer and verifier rules -----------------------------------------------------------

SignerRules::SignerRules() = default;

SignerRules::SignerRules(const ESI_SignerRules* rules) {
    ParseESISignerRules(rules);
}

SignerRules::~SignerRules() = default;

// externalSignedData has three states: -1 leaves the pointer alone, 0 stores false, and another
// value, such as the 255 of a DER TRUE, stores true. Callers therefore have to test the pointer
// before the value.
void SignerRules::ParseESISignerRules(const ESI_SignerRules* rules) {
    Require(rules, L"pRules = NULL");
    // OpenSSL leaves -1 in an absent optional BOOLEAN.
    if (rules->externalSignedData != -1)
        m_externalSignedData.Reset(std::unique_ptr<bool>(new bool(rules->externalSignedData != 0)));
    m_mandatedSignedAttr = PolicyOidTexts(rules->mandatedSignedAttr);
    m_mandatedUnsignedAttr = PolicyOidTexts(rules->mandatedUnsignedAttr);
    // Both enumerated fields are optional. When one is missing, its member keeps the value it had,
    // so in a new object the initial value stands for it.
    if (rules->mandatedCertificateRef)
        m_mandatedCertificateRef = PolicyEnumerated(rules->mandatedCertificateRef, "mandatedCertificateRef");
    if (rules->mandatedCertificateInfo)
        m_mandatedCertificateInfo = PolicyEnumerated(rules->mandatedCertificateInfo, "mandatedCertificateInfo");
    AppendPolicyExtensions(m_signPolExtensions, rules->signPolExtensions);
}

VerifierRules::VerifierRules(const ESI_VerifierRules* rules) {
    ParseESIVerifierRules(rules);
}

// Reads the attributes the verifier has to add. Unlike the signer's rules, these name no signed
// attributes, because the verifier acts after the signature was made.
void VerifierRules::ParseESIVerifierRules(const ESI_VerifierRules* rules) {
    Require(rules, L"pRules = NULL");
    m_mandatedUnsignedAttr = PolicyOidTexts(rules->mandatedUnsignedAttr);
    AppendPolicyExtensions(m_signPolExtensions, rules->signPolExtensions);
}

// ---- CommonRules, commitment rules -------------------------------------------------------

CommonRules::CommonRules() = default;

CommonRules::CommonRules(const ESI_CommonRules* rules) {
    ParseESICommonRules(rules);
}

CommonRules::~CommonRules() = default;

void CommonRules::ParseESICommonRules(const ESI_CommonRules* rules) {
    Require(rules, L"pRules = NULL");
    // The structure is passed on field by field because CommitmentRule has the same five parts in
    // a structure of another type and uses the same method.
    ParseRuleFields(rules->signerAndVeriferRules, rules->signingCertTrustCondition, rules->timeStampTrustCondition,
                    rules->algorithmConstraintSet, rules->signPolExtensions);
}

void CommonRules::ParseRuleFields(const ESI_SignerAndVerifierRules* signerAndVerifierRules,
                                  const ESI_SigningCertTrustCondition* signingCertTrustCondition,
                                  const ESI_TimestampTrustCondition* timeStampTrustCondition,
                                  const ESI_AlgorithmConstraintSet* algorithmConstraintSet,
                                  const stack_st_ESI_SIGN_POL_EXTN* signPolExtensions) {
    // Signer and verifier rules come as a pair. If the pair is present, both halves have to be,
    // because the two constructors throw on null. If it is absent, neither pointer is touched.
    if (signerAndVerifierRules) {
        m_signerRules.Reset(std::unique_ptr<SignerRules>(new SignerRules(signerAndVerifierRules->signerRules)));
        m_verifierRules.Reset(std::unique_ptr<VerifierRules>(new VerifierRules(signerAndVerifierRules->verifierRules)));
    }
    // The three parts from here on are optional one by one, and MakeIf turns an absent one into a
    // null pointer. Readers have to expect null for any of them.
    m_signingCertTrustCondition.Reset(MakeIf<SigningCertTrustCondition>(signingCertTrustCondition));
    m_timeStampTrustCondition.Reset(MakeIf<TimeStampTrustCondition>(timeStampTrustCondition));
    m_algorithmConstraintSet.Reset(MakeIf<AlgorithmConstraintSet>(algorithmConstraintSet));
    AppendPolicyExtensions(m_signPolExtensions, signPolExtensions);
}

CommitmentType::CommitmentType(const ESI_CommitmentType* type) {
    ParseESICommitmentType(type);
}

// The two texts are optional and converted only when present, so a missing one leaves its member
// as it was.
void CommitmentType::ParseESICommitmentType(const ESI_CommitmentType* type) {
    Require(type, L"pType = NULL");
    m_identifier = PolicyOidText(type->identifier);
    if (type->fieldOfApplication)
        m_fieldOfApplication = QELCrypt2Privat::PolicyWideText(type->fieldOfApplication,
                                                               L"Failed to convert Field of Application to UTF8.");
    if (type->semantics)
        m_semantics = QELCrypt2Privat::PolicyWideText(type->semantics, L"Failed to convert Semantics to UTF8.");
}

SelectedCommitmentType::SelectedCommitmentType(const ESI_SelectedCommitmentType* type) {
    ParseESISelectedCommitmentType(type);
}

// The structure is a choice between an empty marker and a recognised type. m_empty records which
// one was read and has to agree with m_commitmentType.
void SelectedCommitmentType::ParseESISelectedCommitmentType(const ESI_SelectedCommitmentType* type) {
    Require(type, L"pType = NULL");
    if (type->type == ESI_SELECTED_COMMITMENT_TYPE_EMPTY) {
        // m_commitmentType is not cleared. GetCommitmentType tests m_empty first, so an older
        // value is not handed out.
        m_empty = true;
        return;
    }
    // Parsed into a local before m_empty changes: if the type is missing or malformed, the
    // exception leaves both fields as they were.
    CommitmentType recognized(type->value.recognizedCommitmentType);
    m_empty = false;
    m_commitmentType = std::move(recognized);
}

// Throws 152 for the empty choice instead of returning a blank type. The reference leads to a
// member, so it is valid no longer than this object.
const CommitmentType& SelectedCommitmentType::GetCommitmentType() const {
    if (m_empty)
        CryptException::Throw(152, L"Selected Commitment Type is empty");
    return m_commitmentType;
}

CommitmentRule::CommitmentRule(const ESI_CommitmentRule* rule) {
    ParseESICommitmetRule(rule);
}

CommitmentRule::~CommitmentRule() = default;

// Reads the commitment types the rule applies to, then the rule itself through the method shared
// with CommonRules. An absent list of types has the count -1 and gives no entries, without an
// error.
void CommitmentRule::ParseESICommitmetRule(const ESI_CommitmentRule* rule) {
    Require(rule, L"pRule = NULL");
    for (int i = 0; i < sk_ESI_SELECTED_COMMITMENT_TYPE_num(rule->selCommitmentTypes); ++i)
        if (const ESI_SELECTED_COMMITMENT_TYPE* type =
                sk_ESI_SELECTED_COMMITMENT_TYPE_value(rule->selCommitmentTypes, i))
            m_selCommitmentTypes.Add(SelectedCommitmentType(type));
    ParseRuleFields(rule->signerAndVeriferRules, rule->signingCertTrustCondition, rule->timeStampTrustCondition,
                    rule->algorithmConstraintSet, rule->signPolExtensions);
}

// ---- SignatureValidationPolicy -----------------------------------------------------------

SignatureValidationPolicy::SignatureValidationPolicy(const ESI_SignatureValidationPolicy* policy) {
    ParseESISignatureValidationPolicy(policy);
}

void SignatureValidationPolicy::ParseESISignatureValidationPolicy(const ESI_SignatureValidationPolicy* policy) {
    Require(policy, L"pValidationPolicy = NULL");
    // Has to be tested before notBefore is read through it. The code is 109, the one used for
    // content that cannot be decoded, while a null argument gives 102.
    if (!policy->signingPeriod)
        CryptException::Throw(109, L"pValidationPolicy->signingPeriod = NULL");
    m_notBefore = QELCrypt2Privat::PolicyTime(policy->signingPeriod->notBefore);
    // The end of the period is optional, and 0 stands for a period without one. Code that compares
    // times has to test for 0 first, or an open period would look long past.
    m_notAfter = policy->signingPeriod->notAfter ? QELCrypt2Privat::PolicyTime(policy->signingPeriod->notAfter) : 0;
    // commonRules is required, and its constructor throws on null. The new object replaces the
    // earlier rules, whereas the commitment rules below are added to those already held.
    m_commonRules = CommonRules(policy->commonRules);
    // commitmentRules may be absent: the count is then -1 and no rule is added. Rules keep the
    // order of the document.
    for (int i = 0; i < sk_ESI_COMMITMENT_RULE_num(policy->commitmentRules); ++i)
        if (const ESI_COMMITMENT_RULE* rule = sk_ESI_COMMITMENT_RULE_value(policy->commitmentRules, i))
            m_commitmentRules.Add(CommitmentRule(rule));
    AppendPolicyExtensions(m_signPolExtensions, policy->signPolExtensions);
}

}  // namespace QELCrypt2Lib
