/* Certificate helpers: conversions, validity, chain verification, the split
 * of CA certificates, the user-identifier fingerprint and the self-signed
 * certificate. */
#include "qel_openssl/qel_x509cer.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "internal/internal.h"
#include "qel_openssl/qel_init.h"
#include "qel_pkcs7_int.h"

/* ---- Tracing certificates --------------------------------------------------- */

/* Decimal serial number (OPENSSL_malloc'ed) or NULL. */
static char *serial_text(X509 *cert) {
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), NULL);
    char *text = bn != NULL ? BN_bn2dec(bn) : NULL;
    BN_free(bn);
    return text;
}

void QELint_TraceCert(const char *prefix, X509 *cert) {
    if (cert == NULL) {
        qel_bt_msg("%s: (null)", prefix);
        return;
    }
    char *serial = serial_text(cert);
    char *subject = X509_NAME_oneline(X509_get_subject_name(cert), NULL, 0);
    qel_bt_msg("%s: SN=%s '%s'", prefix, serial != NULL ? serial : "?", subject != NULL ? subject : "");
    OPENSSL_free(serial);
    OPENSSL_free(subject);
}

int QELint_TraceCertList(const char *countFormat, const char *itemPrefix, STACK_OF(X509) *certs, int withSerial) {
    int count = sk_X509_num(certs);
    qel_bt_msg(countFormat, count < 0 ? 0 : count);
    int level = QELint_Log_CertSubjectMask_GetLevel();
    if (level == 1)
        qel_bt_msg("vypsany jsou jen certifikaty vyhovujici filtru: subject_mask='%s'",
                   g_pcQEL_OpenSSL_LogCertSubjectMask);
    for (int i = 0; i < count; i++) {
        X509 *cert = sk_X509_value(certs, i);
        if (cert == NULL) {
            qel_bt_err_msg("parametr funkce");
            return -1;
        }
        if (level == 0)
            continue;
        char *subject = X509_NAME_oneline(X509_get_subject_name(cert), NULL, 0);
        if (QELint_Log_CertSubjectMask_Match(subject) > 0) {
            if (withSerial) {
                char *serial = serial_text(cert);
                qel_bt_msg("%s: SN=%s '%s'", itemPrefix, serial != NULL ? serial : "?", subject != NULL ? subject : "");
                OPENSSL_free(serial);
            } else {
                qel_bt_msg("%s: '%s'", itemPrefix, subject != NULL ? subject : "");
            }
        }
        OPENSSL_free(subject);
    }
    return 0;
}

/* ---- Conversions ------------------------------------------------------------- */

static int pem_write_x509(BIO *out, void *object) { return PEM_write_bio_X509(out, (X509 *)object); }

static void *pem_read_x509(BIO *in, void **object, pem_password_cb *cb, void *u) {
    (void)cb;
    (void)u;
    return PEM_read_bio_X509(in, (X509 **)object, QELint_NoPassPhrase, NULL);
}

static void free_x509(void *object) { X509_free(object); }

static void *decode_x509(const unsigned char *der, long length) { return QEL_Simple_d2i_X509(der, length); }

static unsigned char *encode_x509(const void *object, size_t *length) {
    return QEL_Simple_i2d_X509((const X509 *)object, length);
}

int QEL_X509Cer_Int2PEM(X509 *cert, char **pem) {
    QELINT_BT_ENTER();
    int rc = QELint_Int2Pem(pem_write_x509, cert, pem);
    QELINT_BT_RETURN(rc);
}

int QEL_X509Cer_DER2PEM(const unsigned char *der, long length, char **pem, X509 **cert) {
    QELINT_BT_ENTER();
    int rc = QELint_Der2Pem(pem_write_x509, free_x509, decode_x509, der, length, pem, (void **)cert);
    QELINT_BT_RETURN(rc);
}

int QEL_X509Cer_PEM2DER(const char *pem, unsigned char **der, long *length, X509 **cert) {
    QELINT_BT_ENTER();
    int rc = QELint_Pem2Der(pem_read_x509, free_x509, encode_x509, pem, der, length, (void **)cert);
    QELINT_BT_RETURN(rc);
}

X509 *QEL_Simple_d2i_X509(const unsigned char *der, long length) {
    if (der == NULL || length <= 0)
        return NULL;
    const unsigned char *p = der;
    return d2i_X509(NULL, &p, length);
}

unsigned char *QEL_Simple_i2d_X509(const X509 *cert, size_t *length) {
    if (cert == NULL)
        return NULL;
    int n = i2d_X509(cert, NULL);
    if (n <= 0)
        return NULL;
    unsigned char *buffer = QELint_Calloc((size_t)n + 1, 1);
    unsigned char *p = buffer;
    if (i2d_X509(cert, &p) != n) {
        free(buffer);
        return NULL;
    }
    if (length != NULL)
        *length = (size_t)n;
    return buffer;
}

/* ---- Validity ------------------------------------------------------------------ */

static void trace_time(const char *format, const ASN1_TIME *time) {
    struct tm tm;
    char text[64];
    if (time != NULL && ASN1_TIME_to_tm(time, &tm) && strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S GMT", &tm) > 0)
        qel_bt_msg(format, text);
}

int QEL_X509Cer_CheckValidity(X509 *cert, time_t when) {
    QELINT_BT_ENTER();
    if (cert == NULL) {
        qel_bt_err_msg("parametr funkce 'cert'");
        QELINT_BT_RETURN(-1);
    }
    if (when == 0)
        when = time(NULL);
    char *subject = X509_NAME_oneline(X509_get_subject_name(cert), NULL, 0);
    qel_bt_msg("certifikat:");
    qel_bt_msg("  predmet: '%s'", subject != NULL ? subject : "");
    OPENSSL_free(subject);
    const ASN1_TIME *notBefore = X509_get0_notBefore(cert);
    const ASN1_TIME *notAfter = X509_get0_notAfter(cert);
    trace_time("  platnost od: %s", notBefore);
    trace_time("  platnost do: %s", notAfter);
    struct tm tm;
    char text[64];
    if (gmtime_r(&when, &tm) != NULL && strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S GMT", &tm) > 0)
        qel_bt_msg("cas overeni: %s", text);

    int before = notBefore != NULL ? X509_cmp_time(notBefore, &when) : 0;
    int after = notAfter != NULL ? X509_cmp_time(notAfter, &when) : 0;
    if (before == 0 || after == 0) {
        if (ERR_peek_error() == 0)
            ERR_raise_data(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT, "malformed validity time");
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    QELINT_BT_RETURN(before > 0 || after < 0 ? 1 : 0);
}

/* ---- Chain verification ---------------------------------------------------------- */

/* Leaves every verdict unchanged; queues why the chain failed so that the
 * trace shows it. */
static int VerifyCallBack(int ok, X509_STORE_CTX *ctx) {
    if (!ok) {
        int error = X509_STORE_CTX_get_error(ctx);
        ERR_raise_data(ERR_LIB_X509, 0, "funkce='verify_cb' chyba='%s'", X509_verify_cert_error_string(error));
    }
    return ok;
}

int QEL_X509Cer_Verify(X509 *cert, STACK_OF(X509) *trusted, STACK_OF(X509) *intermediates, long when) {
    QELINT_BT_ENTER();
    if (cert == NULL || trusted == NULL) {
        qel_bt_err_msg("parametr funkce 'cert' nebo 'trusted_certs'");
        QELINT_BT_RETURN(-1);
    }
    int rc = -1;
    X509_STORE *store = NULL;
    X509_STORE_CTX *ctx = NULL;
    char *subject = X509_NAME_oneline(X509_get_subject_name(cert), NULL, 0);
    qel_bt_msg("certifikat: '%s'", subject != NULL ? subject : "");
    OPENSSL_free(subject);

    store = X509_STORE_new();
    if (store == NULL) {
        QELINT_BT_ERR_OPENSSL();
        goto done;
    }
    for (int i = 0; i < sk_X509_num(trusted); i++) {
        X509 *t = sk_X509_value(trusted, i);
        if (t == NULL) {
            qel_bt_err_msg("parametr funkce 'trusted_certs'");
            goto done;
        }
        if (!X509_STORE_add_cert(store, t)) {
            QELINT_BT_ERR_OPENSSL();
            goto done;
        }
    }
    if (QELint_TraceCertList("pocet duveryhodnych certifikatu: %d", "duveryhodny certifikat", trusted, 0) != 0)
        goto done;
    const X509_VERIFY_PARAM *param = X509_VERIFY_PARAM_lookup("default");
    if (param == NULL || !X509_STORE_set1_param(store, param)) {
        QELINT_BT_ERR_OPENSSL();
        goto done;
    }
    if (intermediates != NULL &&
        QELint_TraceCertList("pocet mezilehlych certifikatu: %d", "mezilehly certifikat", intermediates, 0) != 0)
        goto done;

    ctx = X509_STORE_CTX_new();
    if (ctx == NULL || !X509_STORE_CTX_init(ctx, store, cert, intermediates)) {
        QELINT_BT_ERR_OPENSSL();
        goto done;
    }
    X509_STORE_CTX_set_verify_cb(ctx, VerifyCallBack);
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_X509_STRICT | X509_V_FLAG_CHECK_SS_SIGNATURE);
    if (when != 0) {
        time_t t = (time_t)when;
        if (when == -1) {
            long nb = QEL_OpenSSL_ASN1_TIME2time_t(X509_get0_notBefore(cert));
            if (nb == -1) {
                qel_bt_err_msg("funkce QEL_OpenSSL_ASN1_TIME2time_t");
                goto done;
            }
            t = (time_t)nb;
        }
        X509_STORE_CTX_set_time(ctx, 0, t);
    }
    if (X509_verify_cert(ctx) > 0) {
        rc = 0;
    } else {
        QELINT_BT_ERR_OPENSSL();
    }
done:
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    QELINT_BT_RETURN(rc);
}

int QEL_X509Cer_Verify_QelPar(QelPar *certPar, QelPar *trustedPar, QelPar *intermediatesPar) {
    QELINT_BT_ENTER();
    int rc = -1;
    X509 *cert = NULL;
    STACK_OF(X509) *trusted = NULL, *intermediates = NULL;
    if (certPar != NULL && (cert = QEL_Param_X509Open(certPar, QEL_PAR_MODE_READ)) == NULL) {
        qel_bt_err_msg("funkce QEL_Param_X509Open");
        QELINT_BT_ERR_OPENSSL();
        goto done;
    }
    if (trustedPar != NULL && (trusted = QEL_Param_X509StackOpen(trustedPar, QEL_PAR_MODE_READ)) == NULL) {
        qel_bt_err_msg("funkce QEL_Param_X509StackOpen");
        QELINT_BT_ERR_OPENSSL();
        goto done;
    }
    if (intermediatesPar != NULL &&
        (intermediates = QEL_Param_X509StackOpen(intermediatesPar, QEL_PAR_MODE_READ)) == NULL) {
        qel_bt_err_msg("funkce QEL_Param_X509StackOpen");
        QELINT_BT_ERR_OPENSSL();
        goto done;
    }
    rc = QEL_X509Cer_Verify(cert, trusted, intermediates, 0);
done:
    if (intermediates != NULL)
        QEL_Param_X509StackClose(intermediatesPar, QEL_PAR_MODE_READ, intermediates);
    if (trusted != NULL)
        QEL_Param_X509StackClose(trustedPar, QEL_PAR_MODE_READ, trusted);
    if (cert != NULL)
        QEL_Param_X509Close(certPar, QEL_PAR_MODE_READ, cert);
    QELINT_BT_RETURN(rc);
}

/* ---- CA certificates ------------------------------------------------------------------ */

int QEL_X509Cer_SplitCaCerts(STACK_OF(X509) *certs, STACK_OF(X509) *selfSigned, STACK_OF(X509) *others) {
    QELINT_BT_ENTER();
    if (certs == NULL || selfSigned == NULL || others == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(-1);
    }
    for (int i = 0; i < sk_X509_num(certs); i++) {
        X509 *cert = sk_X509_value(certs, i);
        if (cert == NULL) {
            qel_bt_err_msg("parametr funkce");
            QELINT_BT_RETURN(-1);
        }
        EVP_PKEY *key = X509_get0_pubkey(cert);
        ERR_set_mark();
        int verified = key != NULL ? X509_verify(cert, key) : -1;
        if (verified < 0 && X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0) {
            /* Not self-issued and signed with another key type than its own
             * (an RSA certificate under an EC CA): not self-signed. */
            ERR_pop_to_mark();
            verified = 0;
        } else {
            ERR_clear_last_mark();
        }
        if (verified < 0) {
            QELINT_BT_ERR_OPENSSL();
            QELINT_BT_RETURN(-1);
        }
        if (!sk_X509_push(verified == 1 ? selfSigned : others, cert)) {
            QELINT_BT_ERR_OPENSSL();
            QELINT_BT_RETURN(-1);
        }
    }
    QELINT_BT_RETURN(0);
}
