#pragma once
/* The CAdES signature-policy-identifier signed attribute
 * (SignaturePolicyIdentifier, SignaturePolicyId, OtherHashAlgAndValue,
 * SigPolicyQualifierInfo) and a builder of an explicit policy identifier.
 * Each type has d2i_, i2d_, _new and _free functions and an item. */
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* OtherHashAlgAndValue ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier,
 * hashValue OCTET STRING } */
typedef struct ESI_OtherHashAlgAndValue {
    X509_ALGOR* hashAlgorithm;
    ASN1_OCTET_STRING* hashValue;
} ESI_OTHER_HASH_ALG_AND_VALUE;

/* SigPolicyQualifierInfo ::= SEQUENCE { sigPolicyQualifierId OBJECT
 * IDENTIFIER, sigQualifier ANY DEFINED BY sigPolicyQualifierId }:
 * id-spq-ets-uri selects spUri (IA5String), id-spq-ets-unotice spUserNotice
 * (OpenSSL's USERNOTICE), any other identifier an ANY value. */
typedef struct ESI_SigPolicyQualifierInfo {
    ASN1_OBJECT* sigPolicyQualifierId;
    union {
        ASN1_IA5STRING* spUri;
        USERNOTICE* spUserNotice;
        ASN1_TYPE* other;
    } sigQualifier;
} ESI_SIG_POLICY_QUALIFIER_INFO;
DEFINE_STACK_OF(ESI_SIG_POLICY_QUALIFIER_INFO)

/* SignaturePolicyId ::= SEQUENCE { sigPolicyId OBJECT IDENTIFIER,
 * sigPolicyHash OtherHashAlgAndValue, sigPolicyQualifiers SEQUENCE OF
 * SigPolicyQualifierInfo OPTIONAL } */
typedef struct ESI_SignaturePolicyId {
    ASN1_OBJECT* sigPolicyId;
    ESI_OTHER_HASH_ALG_AND_VALUE* sigPolicyHash;
    STACK_OF(ESI_SIG_POLICY_QUALIFIER_INFO) * sigPolicyQualifiers;
} ESI_SIGNATURE_POLICY_ID;

/* SignaturePolicyIdentifier ::= CHOICE { signaturePolicyId
 * SignaturePolicyId, signaturePolicyImplied NULL } */
#define ESI_SIGNATURE_POLICY_IDENTIFIER_ID 0
#define ESI_SIGNATURE_POLICY_IDENTIFIER_IMPLIED 1
typedef struct ESI_SignaturePolicyIdentifier {
    int type;
    union {
        ESI_SIGNATURE_POLICY_ID* signaturePolicyId;
        ASN1_NULL* signaturePolicyImplied;
    } value;
} ESI_SIGNATURE_POLICY_IDENTIFIER;

DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_OTHER_HASH_ALG_AND_VALUE)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_SIG_POLICY_QUALIFIER_INFO)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_SIGNATURE_POLICY_ID)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_SIGNATURE_POLICY_IDENTIFIER)

/* An explicit policy identifier: the policy OID (dotted text only), the
 * digest's algorithm and the first EVP_MD_get_size(md) bytes of policyHash,
 * and qualifiers for the URI and the user notice (explicitText as
 * UTF8String) when given, URI first. NULL on failure. */
QEL_OPENSSL_EXPORT ESI_SIGNATURE_POLICY_IDENTIFIER* QEL_Attr_SignaturePolicyIdentifier_Create(
    const char* policyOid, const EVP_MD* md, const unsigned char* policyHash, const char* uri, const char* userNotice);

#ifdef __cplusplus
}
#endif
