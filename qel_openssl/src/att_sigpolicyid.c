/* The CAdES signature-policy-identifier attribute and its builder. */
#include "qel_openssl/qel_sigpolicyid.h"

#include <string.h>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "internal/internal.h"
#include "qel_asn1_exact.h"

/* Maps a signature policy identifier to and from DER with OpenSSL's ASN.1 templates, and builds
   one from plain C arguments. The builder fills the inner ESI_SIGNATURE_POLICY_ID first, hangs the
   optional URI and notice qualifiers on it through add_qualifier, and wraps it in the outer CHOICE
   last. Until that wrapping the inner object owns everything attached so far, so one free releases
   a half-built value. */
ASN1_SEQUENCE(ESI_OTHER_HASH_ALG_AND_VALUE) = {
    ASN1_SIMPLE(ESI_OTHER_HASH_ALG_AND_VALUE, hashAlgorithm, QELINT_EXACT_X509_ALGOR),
    ASN1_SIMPLE(ESI_OTHER_HASH_ALG_AND_VALUE, hashValue, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ESI_OTHER_HASH_ALG_AND_VALUE)

/* The qualifier's type follows its identifier (OpenSSL's built-in NIDs). */
ASN1_ADB_TEMPLATE(spq_other) = ASN1_SIMPLE(ESI_SIG_POLICY_QUALIFIER_INFO, sigQualifier.other, QELINT_EXACT_ANY);

/* The selector is sigPolicyQualifierId: its NID picks the union arm. An identifier not listed here
   falls back to spq_other, and the final NULL makes an absent identifier an error. */
ASN1_ADB(ESI_SIG_POLICY_QUALIFIER_INFO) = {
    ADB_ENTRY(NID_id_smime_spq_ets_sqt_uri,
              ASN1_SIMPLE(ESI_SIG_POLICY_QUALIFIER_INFO, sigQualifier.spUri, ASN1_IA5STRING)),
    ADB_ENTRY(NID_id_smime_spq_ets_sqt_unotice,
              ASN1_SIMPLE(ESI_SIG_POLICY_QUALIFIER_INFO, sigQualifier.spUserNotice, USERNOTICE)),
} ASN1_ADB_END(ESI_SIG_POLICY_QUALIFIER_INFO, 0, sigPolicyQualifierId, 0, &spq_other_tt, NULL);

/* The identifier has to come first, because the decoder reads the already decoded field to choose
   the qualifier's template. */
ASN1_SEQUENCE(ESI_SIG_POLICY_QUALIFIER_INFO) = {
    ASN1_SIMPLE(ESI_SIG_POLICY_QUALIFIER_INFO, sigPolicyQualifierId, ASN1_OBJECT),
    ASN1_ADB_OBJECT(ESI_SIG_POLICY_QUALIFIER_INFO),
} ASN1_SEQUENCE_END(ESI_SIG_POLICY_QUALIFIER_INFO)

ASN1_SEQUENCE(ESI_SIGNATURE_POLICY_ID) = {
    ASN1_SIMPLE(ESI_SIGNATURE_POLICY_ID, sigPolicyId, ASN1_OBJECT),
    ASN1_SIMPLE(ESI_SIGNATURE_POLICY_ID, sigPolicyHash, ESI_OTHER_HASH_ALG_AND_VALUE),
    ASN1_SEQUENCE_OF_OPT(ESI_SIGNATURE_POLICY_ID, sigPolicyQualifiers, ESI_SIG_POLICY_QUALIFIER_INFO),
} ASN1_SEQUENCE_END(ESI_SIGNATURE_POLICY_ID)

ASN1_CHOICE(ESI_SIGNATURE_POLICY_IDENTIFIER) = {
    ASN1_SIMPLE(ESI_SIGNATURE_POLICY_IDENTIFIER, value.signaturePolicyId, ESI_SIGNATURE_POLICY_ID),
    ASN1_SIMPLE(ESI_SIGNATURE_POLICY_IDENTIFIER, value.signaturePolicyImplied, ASN1_NULL),
} ASN1_CHOICE_END(ESI_SIGNATURE_POLICY_IDENTIFIER)

IMPLEMENT_ASN1_FUNCTIONS(ESI_OTHER_HASH_ALG_AND_VALUE)
IMPLEMENT_ASN1_FUNCTIONS(ESI_SIG_POLICY_QUALIFIER_INFO)
IMPLEMENT_ASN1_FUNCTIONS(ESI_SIGNATURE_POLICY_ID)
IMPLEMENT_ASN1_FUNCTIONS(ESI_SIGNATURE_POLICY_IDENTIFIER)

/* Appends a qualifier; the value is taken over (also on failure). */
static int add_qualifier(ESI_SIGNATURE_POLICY_ID* id, int nid, ESI_SIG_POLICY_QUALIFIER_INFO* q) {
    /* A qualifier constructor that failed hands its NULL straight in here, so callers can nest the
       two calls and test one result. */
    if (q == NULL)
        return 0;
    /* The identifier must be set before q can be freed below, since the free also uses it to find
       the union arm in use. OBJ_nid2obj returns a built-in table object, so nothing is allocated. */
    q->sigPolicyQualifierId = OBJ_nid2obj(nid);
    /* The list is created only for the first qualifier. Left NULL, the optional field is omitted
       from the encoding, whereas an empty list would be written as an empty SEQUENCE. */
    if (id->sigPolicyQualifiers == NULL)
        id->sigPolicyQualifiers = sk_ESI_SIG_POLICY_QUALIFIER_INFO_new_null();
    if (id->sigPolicyQualifiers == NULL || !sk_ESI_SIG_POLICY_QUALIFIER_INFO_push(id->sigPolicyQualifiers, q)) {
        /* The list did not take q, so it is released here. A list just created stays with id and
           is freed along with it. */
        ESI_SIG_POLICY_QUALIFIER_INFO_free(q);
        return 0;
    }
    return 1;
}

/* The URI qualifier. */
static ESI_SIG_POLICY_QUALIFIER_INFO* uri_qualifier(const char* uri) {
    ESI_SIG_POLICY_QUALIFIER_INFO* q = ESI_SIG_POLICY_QUALIFIER_INFO_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    /* ASN1_STRING_set copies the characters, so the caller keeps its string. The free functions
       accept NULL, so one branch serves every partial failure. */
    if (q == NULL || text == NULL || !ASN1_STRING_set(text, uri, (int)strlen(uri))) {
        ASN1_IA5STRING_free(text);
        ESI_SIG_POLICY_QUALIFIER_INFO_free(q);
        return NULL;
    }
    /* A new qualifier has an empty union, so there is no placeholder to free before this
       assignment. */
    q->sigQualifier.spUri = text;
    return q;
}

/* The user-notice qualifier with an explicit text. */
static ESI_SIG_POLICY_QUALIFIER_INFO* user_notice_qualifier(const char* userNotice) {
    ESI_SIG_POLICY_QUALIFIER_INFO* q = ESI_SIG_POLICY_QUALIFIER_INFO_new();
    USERNOTICE* notice = USERNOTICE_new();
    ASN1_UTF8STRING* text = ASN1_UTF8STRING_new();
    if (q == NULL || notice == NULL || text == NULL || !ASN1_STRING_set(text, userNotice, (int)strlen(userNotice))) {
        ASN1_UTF8STRING_free(text);
        USERNOTICE_free(notice);
        ESI_SIG_POLICY_QUALIFIER_INFO_free(q);
        return NULL;
    }
    /* Both members of USERNOTICE are optional. Only the explicit text is set, so the notice
       reference stays out of the encoding. */
    notice->exptext = text;
    q->sigQualifier.spUserNotice = notice;
    return q;
}

/* Returns a value the caller must free, or NULL. The hash has no length argument: policyHash must
   hold as many bytes as md produces, for example 32 for SHA-256. */
ESI_SIGNATURE_POLICY_IDENTIFIER* QEL_Attr_SignaturePolicyIdentifier_Create(const char* policyOid, const EVP_MD* md,
                                                                           const unsigned char* policyHash,
                                                                           const char* uri, const char* userNotice) {
    QELINT_ENTER();
    ESI_SIGNATURE_POLICY_IDENTIFIER* result = NULL;
    ESI_SIGNATURE_POLICY_ID* id = NULL;
    QELINT_CHECK(policyOid != NULL && md != NULL && policyHash != NULL, "parametr funkce");
    QELINT_CHECK_OSSL((id = ESI_SIGNATURE_POLICY_ID_new()) != NULL);
    /* ESI_SIGNATURE_POLICY_ID_new fills mandatory fields with placeholders, so this one is
       released before being overwritten. */
    ASN1_OBJECT_free(id->sigPolicyId);
    QELINT_CHECK_OSSL((id->sigPolicyId = OBJ_txt2obj(policyOid, 1)) != NULL);
    int size = EVP_MD_get_size(md);
    QELINT_CHECK_OSSL(size > 0);
    X509_ALGOR_set_md(id->sigPolicyHash->hashAlgorithm, md);
    QELINT_CHECK_OSSL(ASN1_OCTET_STRING_set(id->sigPolicyHash->hashValue, policyHash, size));
    /* A NULL uri counts as success and adds nothing. When both are given, the URI precedes the
       notice in the list. */
    QELINT_CHECK_OSSL(uri == NULL || add_qualifier(id, NID_id_smime_spq_ets_sqt_uri, uri_qualifier(uri)));
    QELINT_CHECK_OSSL(userNotice == NULL ||
                      add_qualifier(id, NID_id_smime_spq_ets_sqt_unotice, user_notice_qualifier(userNotice)));
    QELINT_CHECK_OSSL((result = ESI_SIGNATURE_POLICY_IDENTIFIER_new()) != NULL);
    result->type = ESI_SIGNATURE_POLICY_IDENTIFIER_ID;
    /* Ownership moves to result, so id is cleared to keep the cleanup below from freeing the same
       object twice. */
    result->value.signaturePolicyId = id;
    id = NULL;
err:
    /* Reached on success too, where id is NULL and the free does nothing. */
    ESI_SIGNATURE_POLICY_ID_free(id);
    QELINT_EXIT(result);
}
