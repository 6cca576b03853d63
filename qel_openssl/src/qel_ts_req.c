/* Time-stamp requests from a hash or from data. */
#include <stdlib.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "internal/internal.h"
#include "qel_openssl/qel_ts.h"

static void* qel_ts_must(void* object) {
    if (object == NULL)
        abort();
    return object;
}

TS_REQ* QEL_TS_CreateRequestFromHash(const unsigned char* hash, size_t hashLength, const char* hashAlg,
                                     const char* policy, const BIGNUM* nonce, int certReq) {
    QELINT_BT_ENTER();
    if (hash == NULL || hashLength == 0 || hashAlg == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(NULL);
    }
    int nid = OBJ_sn2nid(hashAlg);
    if (nid == NID_undef)
        nid = OBJ_ln2nid(hashAlg);
    ASN1_OBJECT* algObject = nid == NID_undef ? NULL : OBJ_nid2obj(nid);
    if (algObject == NULL || OBJ_length(algObject) == 0) {
        qel_bt_err_msg("nepodporovany hash algoritmus '%s'", hashAlg);
        QELINT_BT_RETURN(NULL);
    }
    qel_bt_msg("HashAlg=%s", hashAlg);
    if (policy != NULL)
        qel_bt_msg("ReqPolicy=%s", policy);
    if (nonce != NULL) {
        char* dec = BN_bn2dec(nonce);
        qel_bt_msg("Nonce=%s", dec != NULL ? dec : "?");
        OPENSSL_free(dec);
    }
    qel_bt_msg("CertReq=%i", certReq);

    TS_REQ* req = qel_ts_must(TS_REQ_new());
    TS_MSG_IMPRINT* imprint = qel_ts_must(TS_MSG_IMPRINT_new());
    X509_ALGOR* alg = qel_ts_must(X509_ALGOR_new());
    ASN1_OBJECT* policyObject = NULL;
    ASN1_INTEGER* nonceInteger = NULL;
    int ok = 0;

    if (hashLength > 0x7FFFFFFF)
        goto end;
    if (!X509_ALGOR_set0(alg, OBJ_dup(algObject), V_ASN1_UNDEF, NULL))
        goto end;
    if (!TS_REQ_set_version(req, 1) || !TS_MSG_IMPRINT_set_algo(imprint, alg) ||
        !TS_MSG_IMPRINT_set_msg(imprint, (unsigned char*)hash, (int)hashLength) ||
        !TS_REQ_set_msg_imprint(req, imprint))
        goto end;
    if (policy != NULL) {
        policyObject = OBJ_txt2obj(policy, 1);
        if (policyObject == NULL || !TS_REQ_set_policy_id(req, policyObject))
            goto end;
    }
    if (nonce != NULL) {
        nonceInteger = BN_to_ASN1_INTEGER(nonce, NULL);
        if (nonceInteger == NULL || !TS_REQ_set_nonce(req, nonceInteger))
            goto end;
    }
    if (!TS_REQ_set_cert_req(req, certReq))
        goto end;
    ok = 1;

end:
    X509_ALGOR_free(alg);
    TS_MSG_IMPRINT_free(imprint);
    ASN1_OBJECT_free(policyObject);
    ASN1_INTEGER_free(nonceInteger);
    if (!ok) {
        QELINT_BT_ERR_OPENSSL();
        TS_REQ_free(req);
        req = NULL;
    }
    QELINT_BT_RETURN(req);
}

TS_REQ* QEL_TS_CreateRequestFromData(const unsigned char* data, size_t dataLength, const char* hashAlg,
                                     const char* policy, const BIGNUM* nonce, int certReq) {
    QELINT_BT_ENTER();
    if (data == NULL || dataLength == 0 || hashAlg == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(NULL);
    }
    unsigned char* digest = NULL;
    int digestLength = QELint_Hash(data, dataLength, OBJ_sn2nid(hashAlg), &digest);
    if (digestLength <= 0) {
        free(digest);
        QELINT_BT_RETURN(NULL);
    }
    TS_REQ* req = QEL_TS_CreateRequestFromHash(digest, (size_t)digestLength, hashAlg, policy, nonce, certReq);
    free(digest);
    QELINT_BT_RETURN(req);
}
