#pragma once
/* RFC 3161 helpers of the C layer: time-stamp requests from a hash or from
 * data, and the layer's own TimeStampResp type, which keeps the token as a
 * CMS ContentInfo, with TSTInfo extraction, printing and status. */
#include <stddef.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ts.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A version-1 TS_REQ whose imprint carries the hash under the algorithm
 * (OpenSSL short or long name; the AlgorithmIdentifier has no parameters),
 * the policy (dotted OID text only) and the nonce when given, and certReq.
 * NULL on failure (traced). */
QEL_OPENSSL_EXPORT TS_REQ* QEL_TS_CreateRequestFromHash(const unsigned char* hash, size_t hashLength,
                                                        const char* hashAlg, const char* policy, const BIGNUM* nonce,
                                                        int certReq);
/* The same over the digest of the data; the algorithm is one of the short
 * names SHA1, SHA256, SHA384, SHA512. */
QEL_OPENSSL_EXPORT TS_REQ* QEL_TS_CreateRequestFromData(const unsigned char* data, size_t dataLength,
                                                        const char* hashAlg, const char* policy, const BIGNUM* nonce,
                                                        int certReq);

/* TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken
 * ContentInfo OPTIONAL }. */
typedef struct QEL_TS_RESP_st {
    TS_STATUS_INFO* status_info;
    CMS_ContentInfo* token; /* NULL when absent */
} QEL_TS_RESP;

QEL_OPENSSL_EXPORT QEL_TS_RESP* QEL_TS_RESP_new(void);
QEL_OPENSSL_EXPORT void QEL_TS_RESP_free(QEL_TS_RESP* a);
QEL_OPENSSL_EXPORT QEL_TS_RESP* d2i_QEL_TS_RESP(QEL_TS_RESP** a, const unsigned char** in, long len);
QEL_OPENSSL_EXPORT int i2d_QEL_TS_RESP(const QEL_TS_RESP* a, unsigned char** out);
QEL_OPENSSL_EXPORT const ASN1_ITEM* QEL_TS_RESP_it(void);
QEL_OPENSSL_EXPORT QEL_TS_RESP* d2i_QEL_TS_RESP_bio(BIO* bp, QEL_TS_RESP** a);
QEL_OPENSSL_EXPORT int i2d_QEL_TS_RESP_bio(BIO* bp, const QEL_TS_RESP* a);

/* The TSTInfo of a signedData token (its encapsulated content), or NULL. */
QEL_OPENSSL_EXPORT TS_TST_INFO* QEL_TS_CMS_to_TSTInfo(const CMS_ContentInfo* token);

/* Writes "Status info:", the status, "TST info:" and the TSTInfo (or
 * "\tNot included."). Returns 1. */
QEL_OPENSSL_EXPORT int QEL_TS_RESP_print_bio(BIO* bio, const QEL_TS_RESP* resp);

/* The status number; *failureInfo gets a copy of the failure bits (or NULL;
 * ASN1_BIT_STRING_free), *text the printed status (or NULL; OPENSSL_free). */
QEL_OPENSSL_EXPORT long QEL_TS_RESP_get_status(const QEL_TS_RESP* resp, ASN1_BIT_STRING** failureInfo, char** text);

#ifdef __cplusplus
}
#endif
