/* Time-stamp requests from a hash or from data. */
#include <stdlib.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "internal/internal.h"
#include "qel_openssl/qel_ts.h"

/* Traces the request's parameters. */
static void trace_request(const char* hashAlg, const char* policy, const BIGNUM* nonce, int certReq) {
    qel_bt_msg("HashAlg=%s", hashAlg);
    if (policy != NULL)
        qel_bt_msg("ReqPolicy=%s", policy);
    if (nonce != NULL) {
        /* BN_bn2dec allocates the text, so it is released here; a failed conversion is traced as
           "?" and leaves NULL, which OPENSSL_free accepts. */
        char* dec = BN_bn2dec(nonce);
        qel_bt_msg("Nonce=%s", dec != NULL ? dec : "?");
        OPENSSL_free(dec);
    }
    qel_bt_msg("CertReq=%i", certReq);
}

/* The message imprint {algorithm, hash}. */
static TS_MSG_IMPRINT* message_imprint(const ASN1_OBJECT* algObject, const unsigned char* hash, size_t hashLength) {
    TS_MSG_IMPRINT* result = NULL;
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    X509_ALGOR* alg = X509_ALGOR_new();
    /* The length limit keeps the cast to int from overflowing. V_ASN1_UNDEF leaves the algorithm
       parameters out. Both TS_MSG_IMPRINT setters copy, so alg is freed on success too and hash
       stays with the caller. */
    if (imprint == NULL || alg == NULL || hashLength > 0x7FFFFFFF ||
        !X509_ALGOR_set0(alg, OBJ_dup(algObject), V_ASN1_UNDEF, NULL) || !TS_MSG_IMPRINT_set_algo(imprint, alg) ||
        !TS_MSG_IMPRINT_set_msg(imprint, (unsigned char*)hash, (int)hashLength))
        goto err;
    result = imprint;
    imprint = NULL;
err:
    X509_ALGOR_free(alg);
    TS_MSG_IMPRINT_free(imprint);
    return result;
}

TS_REQ* QEL_TS_CreateRequestFromHash(const unsigned char* hash, size_t hashLength, const char* hashAlg,
                                     const char* policy, const BIGNUM* nonce, int certReq) {
    QELINT_ENTER();
    TS_REQ* result = NULL;
    TS_REQ* req = NULL;
    TS_MSG_IMPRINT* imprint = NULL;
    ASN1_OBJECT* policyObject = NULL;
    ASN1_INTEGER* nonceInteger = NULL;
    QELINT_CHECK(hash != NULL && hashLength != 0 && hashAlg != NULL, "parametry funkce");
    int nid = OBJ_sn2nid(hashAlg);
    /* Short names are tried first, then long ones, so both "SHA256" and "sha256" are found. */
    if (nid == NID_undef)
        nid = OBJ_ln2nid(hashAlg);
    ASN1_OBJECT* algObject = nid == NID_undef ? NULL : OBJ_nid2obj(nid);
    /* An object without OID bytes could not be encoded in the request, so a length of 0 is refused
       like an unknown name. */
    QELINT_CHECK(algObject != NULL && OBJ_length(algObject) != 0, "nepodporovany hash algoritmus '%s'", hashAlg);
    trace_request(hashAlg, policy, nonce, certReq);

    QELINT_CHECK_OSSL((req = TS_REQ_new()) != NULL && TS_REQ_set_version(req, 1));
    /* TS_REQ_set_msg_imprint stores a copy, as do the policy and nonce setters below. The locals
       therefore remain owned here and are freed at err on success as well. */
    QELINT_CHECK_OSSL((imprint = message_imprint(algObject, hash, hashLength)) != NULL &&
                      TS_REQ_set_msg_imprint(req, imprint));
    /* The 1 makes OBJ_txt2obj accept dotted numbers only: "1.2.3" is converted, a name is refused. */
    if (policy != NULL)
        QELINT_CHECK_OSSL((policyObject = OBJ_txt2obj(policy, 1)) != NULL && TS_REQ_set_policy_id(req, policyObject));
    if (nonce != NULL)
        QELINT_CHECK_OSSL((nonceInteger = BN_to_ASN1_INTEGER(nonce, NULL)) != NULL &&
                          TS_REQ_set_nonce(req, nonceInteger));
    QELINT_CHECK_OSSL(TS_REQ_set_cert_req(req, certReq));
    /* Clearing req hands the request to the caller; otherwise TS_REQ_free below would destroy the
       returned object. */
    result = req;
    req = NULL;
err:
    ASN1_INTEGER_free(nonceInteger);
    ASN1_OBJECT_free(policyObject);
    TS_MSG_IMPRINT_free(imprint);
    TS_REQ_free(req);
    QELINT_EXIT(result);
}

TS_REQ* QEL_TS_CreateRequestFromData(const unsigned char* data, size_t dataLength, const char* hashAlg,
                                     const char* policy, const BIGNUM* nonce, int certReq) {
    QELINT_ENTER();
    TS_REQ* req = NULL;
    unsigned char* digest = NULL;
    QELINT_CHECK(data != NULL && dataLength != 0 && hashAlg != NULL, "parametry funkce");
    /* QELint_Hash records why it fails. */
    int digestLength = QELint_Hash(data, dataLength, OBJ_sn2nid(hashAlg), &digest);
    /* The request holds its own copy of the digest, so the buffer can be freed right after.
       Without a positive digest length req stays NULL, which is the failure result. */
    if (digestLength > 0)
        req = QEL_TS_CreateRequestFromHash(digest, (size_t)digestLength, hashAlg, policy, nonce, certReq);
err:
    free(digest);
    QELINT_EXIT(req);
}
