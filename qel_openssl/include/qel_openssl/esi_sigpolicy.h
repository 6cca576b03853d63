#pragma once
/* ASN.1 types of an ETSI TR 102 272 signature-policy document. Every type
 * has an exported item (ESI_..._it); ESI_SIGNATURE_POLICY also has its DER,
 * stream and BIO functions. Other types are handled through OpenSSL's
 * generic item functions (ASN1_item_d2i, ASN1_item_i2d, ASN1_item_free).
 * BOOLEAN fields are OpenSSL's int boolean (-1 when absent); ENUMERATED
 * fields keep their numbers as ASN1_ENUMERATED. */
#include <stdio.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ESI_SignPolExtn {
    ASN1_OBJECT* extnID;
    ASN1_OCTET_STRING* extnValue;
} ESI_SIGN_POL_EXTN;
DEFINE_STACK_OF(ESI_SIGN_POL_EXTN)

typedef struct ESI_DeltaTime {
    ASN1_INTEGER* deltaSeconds;
    ASN1_INTEGER* deltaMinutes;
    ASN1_INTEGER* deltaHours;
    ASN1_INTEGER* deltaDays;
} ESI_DELTA_TIME;

typedef struct ESI_RevReq {
    ASN1_ENUMERATED* enuRevReq;
    STACK_OF(ESI_SIGN_POL_EXTN) * exRevReq; /* OPTIONAL */
} ESI_REV_REQ;

typedef struct ESI_CertRevReq {
    ESI_REV_REQ* endCertRevReq;
    ESI_REV_REQ* caCerts; /* [0] EXPLICIT */
} ESI_CERT_REV_REQ;

/* pathLenConstraint, the PolicyConstraints fields and the GeneralSubtree
 * bounds are read with an explicit tag (RFC 3125 Annex A.1: EXPLICIT TAGS)
 * or an implicit one (RFC 5280's forms of these types, which older writers
 * took) and always written with the explicit tag. */
typedef struct ESI_PolicyConstraints {
    ASN1_INTEGER* requireExplicitPolicy; /* [0] OPTIONAL, either tag form */
    ASN1_INTEGER* inhibitPolicyMapping;  /* [1] OPTIONAL, either tag form */
} ESI_POLICY_CONSTRAINTS;

typedef struct ESI_GeneralSubtree {
    GENERAL_NAME* base;
    ASN1_INTEGER* minimum; /* [0] OPTIONAL, either tag form */
    ASN1_INTEGER* maximum; /* [1] OPTIONAL, either tag form */
} ESI_GENERAL_SUBTREE;
DEFINE_STACK_OF(ESI_GENERAL_SUBTREE)

typedef struct ESI_NameConstraints {
    STACK_OF(ESI_GENERAL_SUBTREE) * permittedSubtrees; /* [0] EXPLICIT OPTIONAL */
    STACK_OF(ESI_GENERAL_SUBTREE) * excludedSubtrees;  /* [1] EXPLICIT OPTIONAL */
} ESI_NAME_CONSTRAINTS;

typedef struct ESI_CertificateTrustPoint {
    X509* trustpoint;
    ASN1_INTEGER* pathLenConstraint;             /* [0] OPTIONAL, either tag form */
    STACK_OF(ASN1_OBJECT) * acceptablePolicySet; /* [1] EXPLICIT OPTIONAL */
    ESI_NAME_CONSTRAINTS* nameConstraints;       /* [2] EXPLICIT OPTIONAL */
    ESI_POLICY_CONSTRAINTS* policyConstraints;   /* [3] EXPLICIT OPTIONAL */
} ESI_CERTIFICATE_TRUST_POINT;
DEFINE_STACK_OF(ESI_CERTIFICATE_TRUST_POINT)

typedef struct ESI_AlgAndLength {
    ASN1_OBJECT* algID;
    ASN1_INTEGER* minKeyLength;          /* OPTIONAL */
    STACK_OF(ESI_SIGN_POL_EXTN) * other; /* OPTIONAL */
} ESI_ALG_AND_LENGTH;
DEFINE_STACK_OF(ESI_ALG_AND_LENGTH)

typedef struct ESI_AlgorithmConstraintSet {
    STACK_OF(ESI_ALG_AND_LENGTH) * signerAlgorithmConstraints;  /* [0] EXPLICIT OPTIONAL */
    STACK_OF(ESI_ALG_AND_LENGTH) * eeCertAlgorithmConstraints;  /* [1] */
    STACK_OF(ESI_ALG_AND_LENGTH) * caCertAlgorithmConstraints;  /* [2] */
    STACK_OF(ESI_ALG_AND_LENGTH) * aaCertAlgorithmConstraints;  /* [3] */
    STACK_OF(ESI_ALG_AND_LENGTH) * tsaCertAlgorithmConstraints; /* [4] */
} ESI_ALGORITHM_CONSTRAINT_SET;

typedef struct ESI_AttributeConstraints {
    STACK_OF(ASN1_OBJECT) * attributeTypeConstraints;     /* [0] EXPLICIT OPTIONAL */
    STACK_OF(X509_ATTRIBUTE) * attributeValueConstraints; /* [1] EXPLICIT OPTIONAL */
} ESI_ATTRIBUTE_CONSTRAINTS;

typedef struct ESI_AttributeTrustCondition {
    ASN1_BOOLEAN attributeMandated;
    ASN1_ENUMERATED* howCertAttribute;
    STACK_OF(ESI_CERTIFICATE_TRUST_POINT) * attrCertificateTrustTrees; /* [0] EXPLICIT OPTIONAL */
    ESI_CERT_REV_REQ* attrRevReq;                                      /* [1] EXPLICIT OPTIONAL */
    ESI_ATTRIBUTE_CONSTRAINTS* attributeConstraints;                   /* [2] EXPLICIT OPTIONAL */
} ESI_ATTRIBUTE_TRUST_CONDITION;

typedef struct ESI_TimestampTrustCondition {
    STACK_OF(ESI_CERTIFICATE_TRUST_POINT) * ttsCertificateTrustTrees; /* [0] EXPLICIT OPTIONAL */
    ESI_CERT_REV_REQ* ttsRevReq;                                      /* [1] EXPLICIT OPTIONAL */
    ESI_NAME_CONSTRAINTS* ttsNameConstraints;                         /* [2] EXPLICIT OPTIONAL */
    ESI_DELTA_TIME* cautionPeriod;                                    /* [3] EXPLICIT OPTIONAL */
    ESI_DELTA_TIME* signatureTimestampDelay;                          /* [4] EXPLICIT OPTIONAL */
} ESI_TIMESTAMP_TRUST_CONDITION;

typedef struct ESI_SigningCertTrustCondition {
    STACK_OF(ESI_CERTIFICATE_TRUST_POINT) * signerTrustTrees;
    ESI_CERT_REV_REQ* signerRevReq;
} ESI_SIGNING_CERT_TRUST_CONDITION;

typedef struct ESI_VerifierRules {
    STACK_OF(ASN1_OBJECT) * mandatedUnsignedAttr;
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions; /* OPTIONAL */
} ESI_VERIFIER_RULES;

typedef struct ESI_SignerRules {
    ASN1_BOOLEAN externalSignedData; /* OPTIONAL (-1 when absent) */
    STACK_OF(ASN1_OBJECT) * mandatedSignedAttr;
    STACK_OF(ASN1_OBJECT) * mandatedUnsignedAttr;
    ASN1_ENUMERATED* mandatedCertificateRef;         /* [0] EXPLICIT OPTIONAL */
    ASN1_ENUMERATED* mandatedCertificateInfo;        /* [1] EXPLICIT OPTIONAL */
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions; /* [2] EXPLICIT OPTIONAL */
} ESI_SIGNER_RULES;

typedef struct ESI_SignerAndVerifierRules {
    ESI_SIGNER_RULES* signerRules;
    ESI_VERIFIER_RULES* verifierRules;
} ESI_SIGNER_AND_VERIFIER_RULES;

/* fieldOfApplication and semantics are DirectoryString, a CHOICE, whose
 * context tags are always explicit in the encoding. */
typedef struct ESI_CommitmentType {
    ASN1_OBJECT* identifier;
    ASN1_STRING* fieldOfApplication; /* [0] OPTIONAL */
    ASN1_STRING* semantics;          /* [1] OPTIONAL */
} ESI_COMMITMENT_TYPE;

#define ESI_SELECTED_COMMITMENT_TYPE_EMPTY 0
#define ESI_SELECTED_COMMITMENT_TYPE_RECOGNIZED 1
typedef struct ESI_SelectedCommitmentType {
    int type;
    union {
        ASN1_NULL* empty;
        ESI_COMMITMENT_TYPE* recognizedCommitmentType;
    } value;
} ESI_SELECTED_COMMITMENT_TYPE;
DEFINE_STACK_OF(ESI_SELECTED_COMMITMENT_TYPE)

typedef struct ESI_CommonRules {
    ESI_SIGNER_AND_VERIFIER_RULES* signerAndVeriferRules;        /* [0] EXPLICIT OPTIONAL */
    ESI_SIGNING_CERT_TRUST_CONDITION* signingCertTrustCondition; /* [1] */
    ESI_TIMESTAMP_TRUST_CONDITION* timeStampTrustCondition;      /* [2] */
    ESI_ATTRIBUTE_TRUST_CONDITION* attributeTrustCondition;      /* [3] */
    ESI_ALGORITHM_CONSTRAINT_SET* algorithmConstraintSet;        /* [4] */
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions;             /* [5] */
} ESI_COMMON_RULES;

typedef struct ESI_CommitmentRule {
    STACK_OF(ESI_SELECTED_COMMITMENT_TYPE) * selCommitmentTypes;
    ESI_SIGNER_AND_VERIFIER_RULES* signerAndVeriferRules;        /* [0] EXPLICIT OPTIONAL */
    ESI_SIGNING_CERT_TRUST_CONDITION* signingCertTrustCondition; /* [1] */
    ESI_TIMESTAMP_TRUST_CONDITION* timeStampTrustCondition;      /* [2] */
    ESI_ATTRIBUTE_TRUST_CONDITION* attributeTrustCondition;      /* [3] */
    ESI_ALGORITHM_CONSTRAINT_SET* algorithmConstraintSet;        /* [4] */
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions;             /* [5] */
} ESI_COMMITMENT_RULE;
DEFINE_STACK_OF(ESI_COMMITMENT_RULE)

typedef struct ESI_SigningPeriod {
    ASN1_GENERALIZEDTIME* notBefore;
    ASN1_GENERALIZEDTIME* notAfter; /* OPTIONAL */
} ESI_SIGNING_PERIOD;

typedef struct ESI_SignatureValidationPolicy {
    ESI_SIGNING_PERIOD* signingPeriod;
    ESI_COMMON_RULES* commonRules;
    STACK_OF(ESI_COMMITMENT_RULE) * commitmentRules;
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions; /* OPTIONAL */
} ESI_SIGNATURE_VALIDATION_POLICY;

typedef struct ESI_SignPolicyInfo {
    ASN1_OBJECT* signPolicyIdentifier;
    ASN1_GENERALIZEDTIME* dateOfIssue;
    GENERAL_NAMES* policyIssuerName;
    ASN1_STRING* fieldOfApplication; /* DirectoryString */
    ESI_SIGNATURE_VALIDATION_POLICY* signatureValidationPolicy;
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions; /* OPTIONAL */
} ESI_SIGN_POLICY_INFO;

typedef struct ESI_SignaturePolicy {
    X509_ALGOR* signPolicyHashAlg;
    ESI_SIGN_POLICY_INFO* signPolicyInfo;
    ASN1_OCTET_STRING* signPolicyHash; /* OPTIONAL */
} ESI_SIGNATURE_POLICY;

#define ESI_DECLARE_ITEM(type) QEL_OPENSSL_EXPORT const ASN1_ITEM* type##_it(void)
ESI_DECLARE_ITEM(ESI_SIGN_POL_EXTN);
ESI_DECLARE_ITEM(ESI_DELTA_TIME);
ESI_DECLARE_ITEM(ESI_REV_REQ);
ESI_DECLARE_ITEM(ESI_CERT_REV_REQ);
ESI_DECLARE_ITEM(ESI_POLICY_CONSTRAINTS);
ESI_DECLARE_ITEM(ESI_GENERAL_SUBTREE);
ESI_DECLARE_ITEM(ESI_NAME_CONSTRAINTS);
ESI_DECLARE_ITEM(ESI_CERTIFICATE_TRUST_POINT);
ESI_DECLARE_ITEM(ESI_ALG_AND_LENGTH);
ESI_DECLARE_ITEM(ESI_ALGORITHM_CONSTRAINT_SET);
ESI_DECLARE_ITEM(ESI_ATTRIBUTE_CONSTRAINTS);
ESI_DECLARE_ITEM(ESI_ATTRIBUTE_TRUST_CONDITION);
ESI_DECLARE_ITEM(ESI_TIMESTAMP_TRUST_CONDITION);
ESI_DECLARE_ITEM(ESI_SIGNING_CERT_TRUST_CONDITION);
ESI_DECLARE_ITEM(ESI_VERIFIER_RULES);
ESI_DECLARE_ITEM(ESI_SIGNER_RULES);
ESI_DECLARE_ITEM(ESI_SIGNER_AND_VERIFIER_RULES);
ESI_DECLARE_ITEM(ESI_COMMITMENT_TYPE);
ESI_DECLARE_ITEM(ESI_SELECTED_COMMITMENT_TYPE);
ESI_DECLARE_ITEM(ESI_COMMON_RULES);
ESI_DECLARE_ITEM(ESI_COMMITMENT_RULE);
ESI_DECLARE_ITEM(ESI_SIGNING_PERIOD);
ESI_DECLARE_ITEM(ESI_SIGNATURE_VALIDATION_POLICY);
ESI_DECLARE_ITEM(ESI_SIGN_POLICY_INFO);
ESI_DECLARE_ITEM(ESI_SIGNATURE_POLICY);

QEL_OPENSSL_EXPORT ESI_SIGNATURE_POLICY* ESI_SIGNATURE_POLICY_new(void);
QEL_OPENSSL_EXPORT void ESI_SIGNATURE_POLICY_free(ESI_SIGNATURE_POLICY* a);
QEL_OPENSSL_EXPORT ESI_SIGNATURE_POLICY* d2i_ESI_SIGNATURE_POLICY(ESI_SIGNATURE_POLICY** a, const unsigned char** in,
                                                                  long len);
QEL_OPENSSL_EXPORT int i2d_ESI_SIGNATURE_POLICY(const ESI_SIGNATURE_POLICY* a, unsigned char** out);
QEL_OPENSSL_EXPORT ESI_SIGNATURE_POLICY* d2i_ESI_SIGNATURE_POLICY_fp(FILE* fp, ESI_SIGNATURE_POLICY** a);
QEL_OPENSSL_EXPORT int i2d_ESI_SIGNATURE_POLICY_fp(FILE* fp, const ESI_SIGNATURE_POLICY* a);
QEL_OPENSSL_EXPORT ESI_SIGNATURE_POLICY* d2i_ESI_SIGNATURE_POLICY_bio(BIO* bp, ESI_SIGNATURE_POLICY** a);
QEL_OPENSSL_EXPORT int i2d_ESI_SIGNATURE_POLICY_bio(BIO* bp, const ESI_SIGNATURE_POLICY* a);

#ifdef __cplusplus
}
#endif
