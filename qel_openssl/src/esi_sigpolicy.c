/* Item templates of the ETSI signature-policy types (esi_sigpolicy.h). */
#include "qel_openssl/esi_sigpolicy.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qel_asn1_exact.h"

/* Describes a signature policy to OpenSSL's ASN.1 engine as nested template tables, so that its
   generic decoder and encoder handle the whole structure. The tables build up from extensions,
   time deltas and revocation requirements through trust conditions and rules to
   ESI_SIGNATURE_POLICY, the root that the generated functions and the stream wrappers at the end
   work on. The order of entries in a SEQUENCE table is the order on the wire. Three structures
   pass INTEGER fields with context tags through a set of callbacks, which choose the tag form when
   reading and fix it when writing. The tables are constant, so calls share no changing state. */
ASN1_SEQUENCE(ESI_SIGN_POL_EXTN) = {
    ASN1_SIMPLE(ESI_SIGN_POL_EXTN, extnID, ASN1_OBJECT),
    ASN1_SIMPLE(ESI_SIGN_POL_EXTN, extnValue, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ESI_SIGN_POL_EXTN)

ASN1_SEQUENCE(ESI_DELTA_TIME) = {
    ASN1_SIMPLE(ESI_DELTA_TIME, deltaSeconds, ASN1_INTEGER),
    ASN1_SIMPLE(ESI_DELTA_TIME, deltaMinutes, ASN1_INTEGER),
    ASN1_SIMPLE(ESI_DELTA_TIME, deltaHours, ASN1_INTEGER),
    ASN1_SIMPLE(ESI_DELTA_TIME, deltaDays, ASN1_INTEGER),
} ASN1_SEQUENCE_END(ESI_DELTA_TIME)

ASN1_SEQUENCE(ESI_REV_REQ) = {
    ASN1_SIMPLE(ESI_REV_REQ, enuRevReq, ASN1_ENUMERATED),
    ASN1_SEQUENCE_OF_OPT(ESI_REV_REQ, exRevReq, ESI_SIGN_POL_EXTN),
} ASN1_SEQUENCE_END(ESI_REV_REQ)

ASN1_SEQUENCE(ESI_CERT_REV_REQ) = {
    ASN1_SIMPLE(ESI_CERT_REV_REQ, endCertRevReq, ESI_REV_REQ),
    ASN1_EXP(ESI_CERT_REV_REQ, caCerts, ESI_REV_REQ, 0),
} ASN1_SEQUENCE_END(ESI_CERT_REV_REQ)

/* The module of RFC 3125 (and ETSI TR 102 272) declares EXPLICIT TAGS and
 * defines PolicyConstraints, GeneralSubtree and the trust point itself: their
 * context tags are explicit (Annex A.1 takes precedence over the text),
 * unlike the RFC 5280 (IMPLICIT TAGS) types of the same names that OpenSSL's
 * own templates read. Older writers took the RFC 5280 forms for the INTEGER
 * fields among them, so those read both forms: an explicit tag wraps the
 * INTEGER and is constructed (A0 03 02 01 05), an implicit one replaces the
 * INTEGER's tag and is primitive (80 01 05). They are written explicitly.
 * The item is used with an implicit tag in the template only to pass the
 * tag number here; the field stays an ASN1_INTEGER*. */
ASN1_ITEM_TEMPLATE(ESI_EXPLICIT0_INTEGER) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_EXPLICIT, 0, ESI_EXPLICIT0_INTEGER,
                                                                  ASN1_INTEGER)
    static_ASN1_ITEM_TEMPLATE_END(ESI_EXPLICIT0_INTEGER)

ASN1_ITEM_TEMPLATE(ESI_EXPLICIT1_INTEGER) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_EXPLICIT, 1, ESI_EXPLICIT1_INTEGER,
                                                                  ASN1_INTEGER)
    static_ASN1_ITEM_TEMPLATE_END(ESI_EXPLICIT1_INTEGER)

/* The explicitly tagged INTEGER item of a context tag, NULL for other tags. */
static const ASN1_ITEM* explicit_integer_item(int tag, int aclass) {
    /* ASN1_IMP_OPT passes its tag with the context-specific class. A template that used
       ESI_TAGGED_INTEGER without a tag would arrive here with tag -1 and class 0 and get NULL,
       which both callers turn into an error. */
    if (aclass != V_ASN1_CONTEXT_SPECIFIC)
        return NULL;
    /* The tag of an item template is fixed at compile time, so each tag number needs an item of
       its own. A field tagged [2] would need a third item and a third branch here. */
    if (tag == 0)
        return ASN1_ITEM_rptr(ESI_EXPLICIT0_INTEGER);
    if (tag == 1)
        return ASN1_ITEM_rptr(ESI_EXPLICIT1_INTEGER);
    return NULL;
}

/* The value behind such a field is a plain ASN1_INTEGER, so its creation is left to OpenSSL's
   INTEGER item. An optional field skips this call when its parent is created: it starts as NULL,
   and the decoder allocates the INTEGER when the field is present. */
static int tagged_integer_new(ASN1_VALUE** pval, const ASN1_ITEM* it) {
    (void)it;
    return ASN1_item_ex_new(pval, ASN1_ITEM_rptr(ASN1_INTEGER));
}

/* Creation and both decoding branches leave the same kind of object in the field, so one free
   serves values read from either tag form. */
static void tagged_integer_free(ASN1_VALUE** pval, const ASN1_ITEM* it) {
    (void)it;
    ASN1_item_ex_free(pval, ASN1_ITEM_rptr(ASN1_INTEGER));
}

/* Resets the pointer and frees nothing. OpenSSL calls it to give a field its starting value while
   the field owns no object yet; a value that is owned goes through tagged_integer_free. */
static void tagged_integer_clear(ASN1_VALUE** pval, const ASN1_ITEM* it) {
    (void)it;
    *pval = NULL;
}

/* Reads a field whose form shows only in its first octet. For tag 0, A0 03 02 01 05 takes the
   explicit branch and 80 01 05 the implicit one, and both give the INTEGER 5. 81 01 05 also takes
   the implicit branch, which finds another tag and, with opt set, returns -1 without moving *in,
   so the next template entry can try the same bytes. A result above 0 means a value was read, 0 an
   error. */
static int tagged_integer_d2i(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM* it, int tag,
                              int aclass, char opt, ASN1_TLC* ctx) {
    (void)it;
    /* 0 is the decoder's error result, so the jump for an unsupported tag reports a failure and
       not the -1 of an absent field. */
    int ret = 0;
    const ASN1_ITEM* explicit_item = explicit_integer_item(tag, aclass);
    /* This must come before the tag is used to build an octet below: only 0 and 1 get past it, so
       the OR cannot spill into the class and constructed bits. */
    if (explicit_item == NULL) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_BAD_TEMPLATE);
        goto err;
    }
    /* Tag numbers 0 and 1 fit the identifier octet (X.690 8.1.2.2). The
     * explicit form goes to OpenSSL's explicit template, which takes no
     * OPTIONAL flag: only a constructed octet of this tag goes there. Every
     * other octet goes to the implicit decoder, which reports an absent
     * optional field (-1) or the error. Both keep the caller's header cache
     * (ctx) consistent. */
    const unsigned char constructed = (unsigned char)(V_ASN1_CONTEXT_SPECIFIC | V_ASN1_CONSTRUCTED | tag);
    /* The length is tested first because **in must not be read when no bytes are left. For tag 1
       the octet compared is 0x80 | 0x20 | 1 = 0xA1. */
    if (len > 0 && **in == constructed)
        ret = ASN1_item_ex_d2i(pval, in, len, explicit_item, -1, 0, 0, ctx);
    else
        ret = ASN1_item_ex_d2i(pval, in, len, ASN1_ITEM_rptr(ASN1_INTEGER), tag, aclass, opt, ctx);
err:
    return ret;
}

/* Writes the explicit form whatever form was read. A field decoded from 80 01 05 (3 octets) is
   encoded as A0 03 02 01 05 (5 octets), and the lengths of the enclosing SEQUENCEs grow with it,
   so a hash over the received bytes need not match one over a new encoding. With out NULL the call
   only measures, which OpenSSL uses to work out the enclosing lengths first. */
static int tagged_integer_i2d(const ASN1_VALUE** pval, unsigned char** out, const ASN1_ITEM* it, int tag, int aclass) {
    (void)it;
    /* An encoder reports failure with a negative value. A 0 would mean that the field adds no
       octets, and the error would pass for an omitted optional field. */
    int ret = -1;
    const ASN1_ITEM* explicit_item = explicit_integer_item(tag, aclass);
    if (explicit_item == NULL) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_BAD_TEMPLATE);
        goto err;
    }
    /* The tag is -1 because the item already holds an explicit tag, and OpenSSL refuses to lay a
       second one over it. */
    ret = ASN1_item_ex_i2d(pval, out, explicit_item, -1, 0);
err:
    return ret;
}

/* OpenSSL's template code calls these for each ESI_TAGGED_INTEGER field. The members not named are
   NULL; without a print callback the generic printer can show only the item's name. */
static const ASN1_EXTERN_FUNCS esi_tagged_integer_ef = {.asn1_ex_new = tagged_integer_new,
                                                        .asn1_ex_free = tagged_integer_free,
                                                        .asn1_ex_clear = tagged_integer_clear,
                                                        .asn1_ex_d2i = tagged_integer_d2i,
                                                        .asn1_ex_i2d = tagged_integer_i2d};

/* The _it ending is required: the template macros append it to the type name they are given, so
   ASN1_IMP_OPT(..., ESI_TAGGED_INTEGER, 0) refers to this function. */
static const ASN1_ITEM* ESI_TAGGED_INTEGER_it(void) {
    /* ASN1_ITYPE_EXTERN makes OpenSSL hand the field to funcs instead of walking a template table.
       The item is static because the returned pointer is used after this function has ended. */
    static const ASN1_ITEM item = {.itype = ASN1_ITYPE_EXTERN,
                                   .utype = V_ASN1_INTEGER,
                                   .funcs = &esi_tagged_integer_ef,
                                   .sname = "ESI_TAGGED_INTEGER"};
    return &item;
}

/* Both fields are optional, but their order is fixed. In 30 03 81 01 05 the first entry sees tag
   1, reports itself absent and stays NULL, and the second reads 5. In 30 06 81 01 05 80 01 03 the
   second entry takes the first three content octets, no entry is left for 80 01 03, and the
   decoding fails. */
ASN1_SEQUENCE(ESI_POLICY_CONSTRAINTS) = {
    ASN1_IMP_OPT(ESI_POLICY_CONSTRAINTS, requireExplicitPolicy, ESI_TAGGED_INTEGER, 0),
    ASN1_IMP_OPT(ESI_POLICY_CONSTRAINTS, inhibitPolicyMapping, ESI_TAGGED_INTEGER, 1),
} ASN1_SEQUENCE_END(ESI_POLICY_CONSTRAINTS)

ASN1_SEQUENCE(ESI_GENERAL_SUBTREE) = {
    ASN1_SIMPLE(ESI_GENERAL_SUBTREE, base, GENERAL_NAME),
    ASN1_IMP_OPT(ESI_GENERAL_SUBTREE, minimum, ESI_TAGGED_INTEGER, 0),
    ASN1_IMP_OPT(ESI_GENERAL_SUBTREE, maximum, ESI_TAGGED_INTEGER, 1),
} ASN1_SEQUENCE_END(ESI_GENERAL_SUBTREE)

ASN1_SEQUENCE(ESI_NAME_CONSTRAINTS) = {
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_NAME_CONSTRAINTS, permittedSubtrees, ESI_GENERAL_SUBTREE, 0),
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_NAME_CONSTRAINTS, excludedSubtrees, ESI_GENERAL_SUBTREE, 1),
} ASN1_SEQUENCE_END(ESI_NAME_CONSTRAINTS)

ASN1_SEQUENCE(ESI_CERTIFICATE_TRUST_POINT) = {
    ASN1_SIMPLE(ESI_CERTIFICATE_TRUST_POINT, trustpoint, X509),
    ASN1_IMP_OPT(ESI_CERTIFICATE_TRUST_POINT, pathLenConstraint, ESI_TAGGED_INTEGER, 0),
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_CERTIFICATE_TRUST_POINT, acceptablePolicySet, ASN1_OBJECT, 1),
    ASN1_EXP_OPT(ESI_CERTIFICATE_TRUST_POINT, nameConstraints, ESI_NAME_CONSTRAINTS, 2),
    ASN1_EXP_OPT(ESI_CERTIFICATE_TRUST_POINT, policyConstraints, ESI_POLICY_CONSTRAINTS, 3),
} ASN1_SEQUENCE_END(ESI_CERTIFICATE_TRUST_POINT)

ASN1_SEQUENCE(ESI_ALG_AND_LENGTH) = {
    ASN1_SIMPLE(ESI_ALG_AND_LENGTH, algID, ASN1_OBJECT),
    ASN1_OPT(ESI_ALG_AND_LENGTH, minKeyLength, ASN1_INTEGER),
    ASN1_SEQUENCE_OF_OPT(ESI_ALG_AND_LENGTH, other, ESI_SIGN_POL_EXTN),
} ASN1_SEQUENCE_END(ESI_ALG_AND_LENGTH)

ASN1_SEQUENCE(ESI_ALGORITHM_CONSTRAINT_SET) = {
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_ALGORITHM_CONSTRAINT_SET, signerAlgorithmConstraints, ESI_ALG_AND_LENGTH, 0),
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_ALGORITHM_CONSTRAINT_SET, eeCertAlgorithmConstraints, ESI_ALG_AND_LENGTH, 1),
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_ALGORITHM_CONSTRAINT_SET, caCertAlgorithmConstraints, ESI_ALG_AND_LENGTH, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_ALGORITHM_CONSTRAINT_SET, aaCertAlgorithmConstraints, ESI_ALG_AND_LENGTH, 3),
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_ALGORITHM_CONSTRAINT_SET, tsaCertAlgorithmConstraints, ESI_ALG_AND_LENGTH, 4),
} ASN1_SEQUENCE_END(ESI_ALGORITHM_CONSTRAINT_SET)

ASN1_SEQUENCE(ESI_ATTRIBUTE_CONSTRAINTS) = {
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_ATTRIBUTE_CONSTRAINTS, attributeTypeConstraints, ASN1_OBJECT, 0),
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_ATTRIBUTE_CONSTRAINTS, attributeValueConstraints, X509_ATTRIBUTE, 1),
} ASN1_SEQUENCE_END(ESI_ATTRIBUTE_CONSTRAINTS)

ASN1_SEQUENCE(ESI_ATTRIBUTE_TRUST_CONDITION) = {
    ASN1_SIMPLE(ESI_ATTRIBUTE_TRUST_CONDITION, attributeMandated, ASN1_BOOLEAN),
    ASN1_SIMPLE(ESI_ATTRIBUTE_TRUST_CONDITION, howCertAttribute, ASN1_ENUMERATED),
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_ATTRIBUTE_TRUST_CONDITION, attrCertificateTrustTrees, ESI_CERTIFICATE_TRUST_POINT, 0),
    ASN1_EXP_OPT(ESI_ATTRIBUTE_TRUST_CONDITION, attrRevReq, ESI_CERT_REV_REQ, 1),
    ASN1_EXP_OPT(ESI_ATTRIBUTE_TRUST_CONDITION, attributeConstraints, ESI_ATTRIBUTE_CONSTRAINTS, 2),
} ASN1_SEQUENCE_END(ESI_ATTRIBUTE_TRUST_CONDITION)

ASN1_SEQUENCE(ESI_TIMESTAMP_TRUST_CONDITION) = {
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_TIMESTAMP_TRUST_CONDITION, ttsCertificateTrustTrees, ESI_CERTIFICATE_TRUST_POINT, 0),
    ASN1_EXP_OPT(ESI_TIMESTAMP_TRUST_CONDITION, ttsRevReq, ESI_CERT_REV_REQ, 1),
    ASN1_EXP_OPT(ESI_TIMESTAMP_TRUST_CONDITION, ttsNameConstraints, ESI_NAME_CONSTRAINTS, 2),
    ASN1_EXP_OPT(ESI_TIMESTAMP_TRUST_CONDITION, cautionPeriod, ESI_DELTA_TIME, 3),
    ASN1_EXP_OPT(ESI_TIMESTAMP_TRUST_CONDITION, signatureTimestampDelay, ESI_DELTA_TIME, 4),
} ASN1_SEQUENCE_END(ESI_TIMESTAMP_TRUST_CONDITION)

ASN1_SEQUENCE(ESI_SIGNING_CERT_TRUST_CONDITION) = {
    ASN1_SEQUENCE_OF(ESI_SIGNING_CERT_TRUST_CONDITION, signerTrustTrees, ESI_CERTIFICATE_TRUST_POINT),
    ASN1_SIMPLE(ESI_SIGNING_CERT_TRUST_CONDITION, signerRevReq, ESI_CERT_REV_REQ),
} ASN1_SEQUENCE_END(ESI_SIGNING_CERT_TRUST_CONDITION)

ASN1_SEQUENCE(ESI_VERIFIER_RULES) = {
    ASN1_SEQUENCE_OF(ESI_VERIFIER_RULES, mandatedUnsignedAttr, ASN1_OBJECT),
    ASN1_SEQUENCE_OF_OPT(ESI_VERIFIER_RULES, signPolExtensions, ESI_SIGN_POL_EXTN),
} ASN1_SEQUENCE_END(ESI_VERIFIER_RULES)

ASN1_SEQUENCE(ESI_SIGNER_RULES) = {
    ASN1_OPT(ESI_SIGNER_RULES, externalSignedData, ASN1_BOOLEAN),
    ASN1_SEQUENCE_OF(ESI_SIGNER_RULES, mandatedSignedAttr, ASN1_OBJECT),
    ASN1_SEQUENCE_OF(ESI_SIGNER_RULES, mandatedUnsignedAttr, ASN1_OBJECT),
    ASN1_EXP_OPT(ESI_SIGNER_RULES, mandatedCertificateRef, ASN1_ENUMERATED, 0),
    ASN1_EXP_OPT(ESI_SIGNER_RULES, mandatedCertificateInfo, ASN1_ENUMERATED, 1),
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_SIGNER_RULES, signPolExtensions, ESI_SIGN_POL_EXTN, 2),
} ASN1_SEQUENCE_END(ESI_SIGNER_RULES)

ASN1_SEQUENCE(ESI_SIGNER_AND_VERIFIER_RULES) = {
    ASN1_SIMPLE(ESI_SIGNER_AND_VERIFIER_RULES, signerRules, ESI_SIGNER_RULES),
    ASN1_SIMPLE(ESI_SIGNER_AND_VERIFIER_RULES, verifierRules, ESI_VERIFIER_RULES),
} ASN1_SEQUENCE_END(ESI_SIGNER_AND_VERIFIER_RULES)

/* DirectoryString is a CHOICE: its context tags can only be explicit. */
ASN1_SEQUENCE(ESI_COMMITMENT_TYPE) = {
    ASN1_SIMPLE(ESI_COMMITMENT_TYPE, identifier, ASN1_OBJECT),
    ASN1_EXP_OPT(ESI_COMMITMENT_TYPE, fieldOfApplication, DIRECTORYSTRING, 0),
    ASN1_EXP_OPT(ESI_COMMITMENT_TYPE, semantics, DIRECTORYSTRING, 1),
} ASN1_SEQUENCE_END(ESI_COMMITMENT_TYPE)

ASN1_CHOICE(ESI_SELECTED_COMMITMENT_TYPE) = {
    ASN1_SIMPLE(ESI_SELECTED_COMMITMENT_TYPE, value.empty, ASN1_NULL),
    ASN1_SIMPLE(ESI_SELECTED_COMMITMENT_TYPE, value.recognizedCommitmentType, ESI_COMMITMENT_TYPE),
} ASN1_CHOICE_END(ESI_SELECTED_COMMITMENT_TYPE)
#define ESI_COMMON_RULE_FIELDS(type)                                                        \
    ASN1_EXP_OPT(type, signerAndVeriferRules, ESI_SIGNER_AND_VERIFIER_RULES, 0),            \
        ASN1_EXP_OPT(type, signingCertTrustCondition, ESI_SIGNING_CERT_TRUST_CONDITION, 1), \
        ASN1_EXP_OPT(type, timeStampTrustCondition, ESI_TIMESTAMP_TRUST_CONDITION, 2),      \
        ASN1_EXP_OPT(type, attributeTrustCondition, ESI_ATTRIBUTE_TRUST_CONDITION, 3),      \
        ASN1_EXP_OPT(type, algorithmConstraintSet, ESI_ALGORITHM_CONSTRAINT_SET, 4),        \
        ASN1_EXP_SEQUENCE_OF_OPT(type, signPolExtensions, ESI_SIGN_POL_EXTN, 5)

ASN1_SEQUENCE(ESI_COMMON_RULES) = {
    ESI_COMMON_RULE_FIELDS(ESI_COMMON_RULES),
} ASN1_SEQUENCE_END(ESI_COMMON_RULES)

ASN1_SEQUENCE(ESI_COMMITMENT_RULE) = {
    ASN1_SEQUENCE_OF(ESI_COMMITMENT_RULE, selCommitmentTypes, ESI_SELECTED_COMMITMENT_TYPE),
    ESI_COMMON_RULE_FIELDS(ESI_COMMITMENT_RULE),
} ASN1_SEQUENCE_END(ESI_COMMITMENT_RULE)

ASN1_SEQUENCE(ESI_SIGNING_PERIOD) = {
    ASN1_SIMPLE(ESI_SIGNING_PERIOD, notBefore, ASN1_GENERALIZEDTIME),
    ASN1_OPT(ESI_SIGNING_PERIOD, notAfter, ASN1_GENERALIZEDTIME),
} ASN1_SEQUENCE_END(ESI_SIGNING_PERIOD)

ASN1_SEQUENCE(ESI_SIGNATURE_VALIDATION_POLICY) = {
    ASN1_SIMPLE(ESI_SIGNATURE_VALIDATION_POLICY, signingPeriod, ESI_SIGNING_PERIOD),
    ASN1_SIMPLE(ESI_SIGNATURE_VALIDATION_POLICY, commonRules, ESI_COMMON_RULES),
    ASN1_SEQUENCE_OF(ESI_SIGNATURE_VALIDATION_POLICY, commitmentRules, ESI_COMMITMENT_RULE),
    ASN1_SEQUENCE_OF_OPT(ESI_SIGNATURE_VALIDATION_POLICY, signPolExtensions, ESI_SIGN_POL_EXTN),
} ASN1_SEQUENCE_END(ESI_SIGNATURE_VALIDATION_POLICY)

ASN1_SEQUENCE(ESI_SIGN_POLICY_INFO) = {
    ASN1_SIMPLE(ESI_SIGN_POLICY_INFO, signPolicyIdentifier, ASN1_OBJECT),
    ASN1_SIMPLE(ESI_SIGN_POLICY_INFO, dateOfIssue, ASN1_GENERALIZEDTIME),
    ASN1_SEQUENCE_OF(ESI_SIGN_POLICY_INFO, policyIssuerName, GENERAL_NAME),
    ASN1_SIMPLE(ESI_SIGN_POLICY_INFO, fieldOfApplication, DIRECTORYSTRING),
    ASN1_SIMPLE(ESI_SIGN_POLICY_INFO, signatureValidationPolicy, ESI_SIGNATURE_VALIDATION_POLICY),
    ASN1_SEQUENCE_OF_OPT(ESI_SIGN_POLICY_INFO, signPolExtensions, ESI_SIGN_POL_EXTN),
} ASN1_SEQUENCE_END(ESI_SIGN_POLICY_INFO)

ASN1_SEQUENCE(ESI_SIGNATURE_POLICY) = {
    ASN1_SIMPLE(ESI_SIGNATURE_POLICY, signPolicyHashAlg, QELINT_EXACT_X509_ALGOR),
    ASN1_SIMPLE(ESI_SIGNATURE_POLICY, signPolicyInfo, ESI_SIGN_POLICY_INFO),
    ASN1_OPT(ESI_SIGNATURE_POLICY, signPolicyHash, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ESI_SIGNATURE_POLICY)

IMPLEMENT_ASN1_FUNCTIONS(ESI_SIGNATURE_POLICY)

ESI_SIGNATURE_POLICY
*d2i_ESI_SIGNATURE_POLICY_fp(FILE* fp, ESI_SIGNATURE_POLICY** a) {
    /* With a NULL, or *a NULL, a new object is made, which the caller frees with
       ESI_SIGNATURE_POLICY_free. An existing *a is reused, and a failed decoding may free it, so
       it must not be relied on after a NULL result. The FILE stays open. */
    return ASN1_item_d2i_fp(ESI_SIGNATURE_POLICY_it(), fp, a);
}

/* Returns 1 for success and 0 for failure, as OpenSSL's stream writers do. That is neither the
   layer's usual 0 and -1 nor the byte count that i2d_ESI_SIGNATURE_POLICY gives. */
int i2d_ESI_SIGNATURE_POLICY_fp(FILE* fp, const ESI_SIGNATURE_POLICY* a) {
    return ASN1_item_i2d_fp(ESI_SIGNATURE_POLICY_it(), fp, a);
}

/* Follows the same rules for a as the FILE variant. The BIO remains the caller's, and the bytes
   read from it are consumed even when the decoding fails. */
ESI_SIGNATURE_POLICY* d2i_ESI_SIGNATURE_POLICY_bio(BIO* bp, ESI_SIGNATURE_POLICY** a) {
    return ASN1_item_d2i_bio(ESI_SIGNATURE_POLICY_it(), bp, a);
}

/* Gives 1 or 0 like the FILE variant. The policy is encoded in memory before anything is written,
   so an encoding error puts no partial structure into the BIO. */
int i2d_ESI_SIGNATURE_POLICY_bio(BIO* bp, const ESI_SIGNATURE_POLICY* a) {
    return ASN1_item_i2d_bio(ESI_SIGNATURE_POLICY_it(), bp, a);
}
