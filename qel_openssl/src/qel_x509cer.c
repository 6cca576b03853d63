/* Certificate helpers: conversions, validity, chain verification, the split
 * of CA certificates, the user-identifier fingerprint and the self-signed
 * certificate. */
#include "qel_openssl/qel_x509cer.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_common/qel_codec.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_x509ext.h"
#include "qel_openssl/qel_x509name.h"
#include "qel_openssl/qel_x509req.h"
#include "qel_pkcs7_int.h"

/* ---- Tracing certificates --------------------------------------------------- */

/* Decimal serial number (OPENSSL_malloc'ed) or NULL. */
static char* serial_text(X509* cert) {
    /* Serial numbers may be longer than a machine integer, so the conversion goes through a
       BIGNUM. */
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), NULL);
    char* text = bn != NULL ? BN_bn2dec(bn) : NULL;
    BN_free(bn);
    return text;
}

void QELint_TraceCert(const char* prefix, X509* cert) {
    if (cert == NULL) {
        qel_bt_msg("%s: (null)", prefix);
        return;
    }
    char* serial = serial_text(cert);
    /* With a NULL buffer X509_NAME_oneline allocates the text, which must be released with
       OPENSSL_free. */
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), NULL, 0);
    qel_bt_msg("%s: SN=%s '%s'", prefix, serial != NULL ? serial : "?", subject != NULL ? subject : "");
    OPENSSL_free(serial);
    OPENSSL_free(subject);
}

int QELint_TraceCertList(const char* countFormat, const char* itemPrefix, STACK_OF(X509) * certs, int withSerial) {
    /* sk_X509_num gives -1 for a NULL stack; this is traced as 0, the loop does not run and the
       result is 0. */
    int count = sk_X509_num(certs);
    qel_bt_msg(countFormat, count < 0 ? 0 : count);
    int level = QELint_Log_CertSubjectMask_GetLevel();
    if (level == 1)
        qel_bt_msg("vypsany jsou jen certifikaty vyhovujici filtru: subject_mask='%s'",
                   g_pcQEL_OpenSSL_LogCertSubjectMask);
    for (int i = 0; i < count; i++) {
        X509* cert = sk_X509_value(certs, i);
        if (cert == NULL) {
            qel_bt_err_msg("parametr funkce");
            return -1;
        }
        /* The level is tested only after the NULL check, so a list with an empty entry returns -1
           even when no subjects are traced. Callers rely on that to refuse the list. */
        if (level == 0)
            continue;
        char* subject = X509_NAME_oneline(X509_get_subject_name(cert), NULL, 0);
        if (QELint_Log_CertSubjectMask_Match(subject) > 0) {
            if (withSerial) {
                char* serial = serial_text(cert);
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

/* ---- The bytes a certificate was read from ----------------------------------- */

/* OpenSSL keeps the encoding of tbsCertificate only: i2d_X509 encodes the
 * outer SEQUENCE, signatureAlgorithm and signatureValue anew from what it
 * decoded, and that need not be what it read (an empty constructed OCTET
 * STRING parameter 24 00 comes back as 04 00, a zero-length constructed
 * [UNIVERSAL 0] 20 00 as 00 00, which it then refuses). A certificate is
 * its bytes: its fingerprint and every comparison with a copy held
 * elsewhere cover them. The bytes read are attached to the decoded object
 * as ex_data and handed out in place of OpenSSL's encoding. */
struct kept_der {
    /* Length and bytes share one allocation through the flexible array, so a single OPENSSL_free
       releases both. */
    long length;
    unsigned char bytes[];
};

/* The index is registered once per process and shared by all certificates; the once guard keeps
   concurrent first calls from registering it twice. */
static CRYPTO_ONCE g_keptDerOnce = CRYPTO_ONCE_STATIC_INIT;
static int g_keptDerIndex = -1;

static void free_kept_der(void* parent, void* kept, CRYPTO_EX_DATA* data, int index, long argl, void* argp) {
    (void)parent;
    (void)data;
    (void)index;
    (void)argl;
    (void)argp;
    /* Runs when the certificate is freed. A certificate without attached bytes passes NULL, which
       OPENSSL_free accepts. */
    OPENSSL_free(kept);
}

static void new_kept_der_index(void) {
    /* Only a free callback is registered; with no dup callback the bytes are not carried over to a
       copy, which is why QEL_X509Cer_Dup decodes them again. */
    g_keptDerIndex = X509_get_ex_new_index(0, NULL, NULL, NULL, free_kept_der);
}

static int kept_der_index(void) {
    /* The result is negative both when the once call fails and when the registration itself
       failed, so callers need to test only for a value below 0. */
    return CRYPTO_THREAD_run_once(&g_keptDerOnce, new_kept_der_index) ? g_keptDerIndex : -1;
}

/* On success *der is moved past the certificate, as d2i_X509 would do; on failure it is left alone
   and NULL is returned. The caller owns the certificate, and the certificate owns the kept bytes. */
X509* QEL_X509Cer_Decode(const unsigned char** der, long length) {
    X509* cert = NULL;
    struct kept_der* kept = NULL;
    const int index = kept_der_index();
    if (der == NULL || *der == NULL || length <= 0 || index < 0)
        goto err;
    const unsigned char* end = *der;
    if ((cert = d2i_X509(NULL, &end, length)) == NULL)
        goto err;
    /* Only the bytes the decoder consumed are kept. With 1000 bytes of input and a certificate of
       900, 900 are stored and *der advances by 900. */
    const size_t read = (size_t)(end - *der);
    if ((kept = OPENSSL_malloc(sizeof *kept + read)) == NULL)
        goto err;
    kept->length = (long)read;
    memcpy(kept->bytes, *der, read);
    /* From a successful call on, the certificate releases kept. If the call fails, the two are
       still separate and both are freed at err. */
    if (!X509_set_ex_data(cert, index, kept))
        goto err;
    *der = end;
    return cert;
err:
    OPENSSL_free(kept);
    X509_free(cert);
    return NULL;
}

/* The returned pointer belongs to the certificate and is valid only as long as it lives. NULL
   means that no bytes were attached, and *length is then not written. */
const unsigned char* QEL_X509Cer_KeptDER(const X509* cert, long* length) {
    const int index = kept_der_index();
    const struct kept_der* kept = cert != NULL && index >= 0 ? X509_get_ex_data(cert, index) : NULL;
    if (kept == NULL)
        return NULL;
    if (length != NULL)
        *length = kept->length;
    return kept->bytes;
}

/* The result is an independent object, not another reference to the same one, and the caller frees
   it. */
X509* QEL_X509Cer_Dup(const X509* cert) {
    long length = 0;
    const unsigned char* der = QEL_X509Cer_KeptDER(cert, &length);
    /* X509_dup goes through OpenSSL's encoding, and loses the bytes. */
    if (der != NULL)
        return QEL_X509Cer_Decode(&der, length);
    /* Certificates built in memory have no kept bytes, so OpenSSL's own copy is used for them. */
    return cert != NULL ? X509_dup(cert) : NULL;
}

/* ---- Conversions ------------------------------------------------------------- */

/* The kept bytes as one PEM block, else OpenSSL's PEM writer. */
static int pem_write_x509(BIO* out, void* object) {
    long length = 0;
    const unsigned char* der = QEL_X509Cer_KeptDER(object, &length);
    /* PEM_write_bio returns the number of bytes written; the comparison turns it into the 1 or 0
       that PEM_write_bio_X509 gives. */
    if (der != NULL)
        return PEM_write_bio(out, PEM_STRING_X509, "", der, length) > 0;
    return PEM_write_bio_X509(out, (X509*)object);
}

static void free_x509(void* object) {
    /* Adapts X509_free to the void pointer signature that the conversion helpers expect; calling
       X509_free through a cast pointer type would be undefined behaviour. */
    X509_free(object);
}

static void* decode_x509(const unsigned char** der, long length) {
    return QEL_X509Cer_Decode(der, length);
}

int QEL_X509Cer_Int2PEM(X509* cert, char** pem) {
    QELINT_ENTER();
    int rc = QELint_Int2Pem(pem_write_x509, cert, pem);
    QELINT_EXIT(rc);
}

int QEL_X509Cer_DER2PEM(const unsigned char* der, long length, char** pem, X509** cert) {
    QELINT_ENTER();
    /* Handing in decode_x509 instead of d2i_X509 is what attaches the original bytes to the
       certificate decoded through it. */
    int rc = QELint_Der2PemKeepingBytes(PEM_STRING_X509, decode_x509, free_x509, der, length, pem, (void**)cert);
    QELINT_EXIT(rc);
}

int QEL_X509Cer_PEM2DER(const char* pem, unsigned char** der, long* length, X509** cert) {
    QELINT_ENTER();
    int rc = QELint_Pem2DerKeepingBytes(PEM_STRING_X509, decode_x509, free_x509, pem, der, length, (void**)cert);
    QELINT_EXIT(rc);
}

X509* QEL_Simple_d2i_X509(const unsigned char* der, long length) {
    /* Decoding advances only this copy, so the caller is not told how much was used; bytes after
       the certificate are ignored. */
    const unsigned char* p = der;
    return QEL_X509Cer_Decode(&p, length);
}

/* Returns a new buffer which the caller releases with free, not OPENSSL_free. It is one byte
   longer than the encoding, and *length does not count that byte. */
unsigned char* QEL_Simple_i2d_X509(const X509* cert, size_t* length) {
    if (cert == NULL)
        return NULL;
    long kept = 0;
    /* The kept bytes take precedence, so a certificate that was read in is written out exactly as
       it came. */
    const unsigned char* der = QEL_X509Cer_KeptDER(cert, &kept);
    if (der != NULL) {
        unsigned char* buffer = QELint_Calloc((size_t)kept + 1, 1);
        memcpy(buffer, der, (size_t)kept);
        if (length != NULL)
            *length = (size_t)kept;
        return buffer;
    }
    /* The first call only measures, the second writes. A different length from the second call
       means that the buffer cannot be relied on, so it is dropped. */
    int n = i2d_X509(cert, NULL);
    if (n <= 0)
        return NULL;
    unsigned char* buffer = QELint_Calloc((size_t)n + 1, 1);
    /* i2d_X509 moves the pointer it writes through; buffer must keep the start for the return and
       for free. */
    unsigned char* p = buffer;
    if (i2d_X509(cert, &p) != n) {
        free(buffer);
        return NULL;
    }
    if (length != NULL)
        *length = (size_t)n;
    return buffer;
}

/* ---- Validity ------------------------------------------------------------------ */

static void trace_time(const char* format, const ASN1_TIME* time) {
    struct tm tm;
    char text[64];
    /* A time that is missing or cannot be converted is left out of the trace; the validity
       decision does not depend on this output. */
    if (time != NULL && ASN1_TIME_to_tm(time, &tm) && strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S GMT", &tm) > 0)
        qel_bt_msg(format, text);
}

/* Returns 0 inside the validity period, 1 outside it and -1 on an error, so callers must tell 1
   from -1. */
int QEL_X509Cer_CheckValidity(X509* cert, time_t when) {
    QELINT_ENTER();
    int rc = -1;
    QELINT_CHECK(cert != NULL, "parametr funkce 'cert'");
    /* Zero stands for the current time, so the moment 0 itself, 1 January 1970, cannot be asked
       for. */
    if (when == 0)
        when = time(NULL);
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), NULL, 0);
    qel_bt_msg("certifikat:");
    qel_bt_msg("  predmet: '%s'", subject != NULL ? subject : "");
    OPENSSL_free(subject);
    const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
    trace_time("  platnost od: %s", notBefore);
    trace_time("  platnost do: %s", notAfter);
    struct tm tm;
    char text[64];
    if (gmtime_r(&when, &tm) != NULL && strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S GMT", &tm) > 0)
        qel_bt_msg("cas overeni: %s", text);

    /* X509_cmp_time returns 0 only for an error; a bound equal to the tested time gives -1. The
       second of notBefore therefore counts as inside, and the second of notAfter as outside. A
       missing bound is mapped to 0 and so becomes an error. */
    int before = notBefore != NULL ? X509_cmp_time(notBefore, &when) : 0;
    int after = notAfter != NULL ? X509_cmp_time(notAfter, &when) : 0;
    if (before == 0 || after == 0) {
        /* The comparison can fail without queuing an error, and a missing bound queues none, so
           one is added for the report that follows. */
        if (ERR_peek_error() == 0)
            ERR_raise_data(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT, "malformed validity time");
        QELINT_FAIL_OSSL();
    }
    /* With bounds 100 and 200, time 150 gives before -1 and after 1, hence 0; time 250 gives after
       -1, hence 1. */
    rc = before > 0 || after < 0 ? 1 : 0;
err:
    QELINT_EXIT(rc);
}

/* ---- Chain verification ---------------------------------------------------------- */

/* Leaves every verdict unchanged; queues why the chain failed so that the
 * trace shows it. */
static int verify_callback(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        int error = X509_STORE_CTX_get_error(ctx);
        ERR_raise_data(ERR_LIB_X509, 0, "funkce='verify_cb' chyba='%s'", X509_verify_cert_error_string(error));
    }
    /* Returning 1 for a failed check would make OpenSSL accept the chain in spite of the error, so
       the verdict must pass through as it came. */
    return ok;
}

/* A store over the trusted certificates with OpenSSL's default
 * verification parameters; NULL on failure (recorded). */
static X509_STORE* default_store(STACK_OF(X509) * trusted) {
    X509_STORE* result = NULL;
    X509_STORE* store = X509_STORE_new();
    QELINT_CHECK_OSSL(store != NULL);
    for (int i = 0; i < sk_X509_num(trusted); i++) {
        X509* t = sk_X509_value(trusted, i);
        QELINT_CHECK(t != NULL, "parametr funkce 'trusted_certs'");
        /* The store takes its own reference to each certificate, so the caller's stack stays owned
           by the caller. */
        QELINT_CHECK_OSSL(X509_STORE_add_cert(store, t));
    }
    if (QELint_TraceCertList("pocet duveryhodnych certifikatu: %d", "duveryhodny certifikat", trusted, 0) != 0)
        goto err;
    /* The lookup returns a shared entry that must not be freed; X509_STORE_set1_param copies its
       settings into the store. */
    const X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_lookup("default");
    QELINT_CHECK_OSSL(param != NULL && X509_STORE_set1_param(store, param));
    result = store;
    store = NULL;
err:
    X509_STORE_free(store);
    return result;
}

/* Returns 0 for a verified chain and -1 otherwise. A when of 0 checks at the current time, -1 at
   the start of the certificate's own validity, and other values are taken as seconds since 1970. */
int QEL_X509Cer_Verify(X509* cert, STACK_OF(X509) * trusted, STACK_OF(X509) * intermediates, long when) {
    QELINT_ENTER();
    int rc = -1;
    X509_STORE* store = NULL;
    X509_STORE_CTX* ctx = NULL;
    QELINT_CHECK(cert != NULL && trusted != NULL, "parametr funkce 'cert' nebo 'trusted_certs'");
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), NULL, 0);
    qel_bt_msg("certifikat: '%s'", subject != NULL ? subject : "");
    OPENSSL_free(subject);
    if ((store = default_store(trusted)) == NULL)
        goto err;
    if (intermediates != NULL &&
        QELint_TraceCertList("pocet mezilehlych certifikatu: %d", "mezilehly certifikat", intermediates, 0) != 0)
        goto err;
    /* The context only borrows the store, the certificate and the intermediates, so it is freed
       before the store. Intermediates help to build the chain but are not trusted by themselves. */
    QELINT_CHECK_OSSL((ctx = X509_STORE_CTX_new()) != NULL && X509_STORE_CTX_init(ctx, store, cert, intermediates));
    /* Callback, flags and time must be set after X509_STORE_CTX_init, which would overwrite them
       with its own start values. */
    X509_STORE_CTX_set_verify_cb(ctx, verify_callback);
    /* Strict mode turns off workarounds for malformed certificates. The second flag also checks
       the signature of a self-signed root, which OpenSSL otherwise skips. */
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_X509_STRICT | X509_V_FLAG_CHECK_SS_SIGNATURE);
    if (when != 0) {
        time_t t = (time_t)when;
        if (when == -1) {
            long notBefore = QEL_OpenSSL_ASN1_TIME2time_t(X509_get0_notBefore(cert));
            /* The conversion reports failure as -1, so this value must not be used as a time. */
            QELINT_CHECK(notBefore != -1, "funkce QEL_OpenSSL_ASN1_TIME2time_t");
            t = (time_t)notBefore;
        }
        X509_STORE_CTX_set_time(ctx, 0, t);
    }
    /* X509_verify_cert returns 0 for a rejected chain and may return a negative value for other
       errors; only a positive result counts as verified. */
    QELINT_CHECK_OSSL(X509_verify_cert(ctx) > 0);
    rc = 0;
err:
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    QELINT_EXIT(rc);
}

/* A NULL parameter skips its open and leaves the object NULL. QEL_X509Cer_Verify then refuses a
   missing certificate or trusted list, while missing intermediates are allowed. */
int QEL_X509Cer_Verify_QelPar(QelPar* certPar, QelPar* trustedPar, QelPar* intermediatesPar) {
    QELINT_ENTER();
    int rc = -1;
    X509* cert = NULL;
    STACK_OF(X509)* trusted = NULL, *intermediates = NULL;
    /* The opens record why they fail. */
    QELINT_CHECK(certPar == NULL || (cert = QEL_Param_X509Open(certPar, QEL_PAR_MODE_READ)) != NULL,
                 "funkce QEL_Param_X509Open");
    QELINT_CHECK(trustedPar == NULL || (trusted = QEL_Param_X509StackOpen(trustedPar, QEL_PAR_MODE_READ)) != NULL,
                 "funkce QEL_Param_X509StackOpen");
    QELINT_CHECK(intermediatesPar == NULL ||
                     (intermediates = QEL_Param_X509StackOpen(intermediatesPar, QEL_PAR_MODE_READ)) != NULL,
                 "funkce QEL_Param_X509StackOpen");
    rc = QEL_X509Cer_Verify(cert, trusted, intermediates, 0);
err:
    /* Each object is closed with the parameter and mode it was opened with, and only if its open
       succeeded, so a failure halfway releases just what exists. */
    if (intermediates != NULL)
        QEL_Param_X509StackClose(intermediatesPar, QEL_PAR_MODE_READ, intermediates);
    if (trusted != NULL)
        QEL_Param_X509StackClose(trustedPar, QEL_PAR_MODE_READ, trusted);
    if (cert != NULL)
        QEL_Param_X509Close(certPar, QEL_PAR_MODE_READ, cert);
    QELINT_EXIT(rc);
}

/* ---- CA certificates ------------------------------------------------------------------ */

/* 1 when the certificate is self-signed, 0 when not, -1 when its signature
 * cannot be checked (recorded). */
static int self_signed(X509* cert) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    /* The mark allows errors raised by the check to be removed without touching those already in
       the queue. */
    ERR_set_mark();
    int verified = key != NULL ? X509_verify(cert, key) : -1;
    /* A negative result means that the check could not be made, not that the signature is wrong.
       With different subject and issuer names that is enough to answer 0; with equal names it
       stays an error. */
    if (verified < 0 && X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0) {
        /* Not self-issued and signed with another key type than its own
         * (an RSA certificate under an EC CA): not self-signed. */
        ERR_pop_to_mark();
        return 0;
    }
    /* Removes the mark but keeps the errors, so that the failure can be recorded below. */
    ERR_clear_last_mark();
    if (verified < 0)
        QELINT_RECORD_OSSL();
    return verified;
}

/* The output stacks receive the same pointers without a new reference, so certs must keep the
   certificates alive while they are used. After a failure, entries already pushed remain in the
   outputs. */
int QEL_X509Cer_SplitCaCerts(STACK_OF(X509) * certs, STACK_OF(X509) * selfSigned, STACK_OF(X509) * others) {
    QELINT_ENTER();
    int rc = -1;
    QELINT_CHECK(certs != NULL && selfSigned != NULL && others != NULL, "parametr funkce");
    for (int i = 0; i < sk_X509_num(certs); i++) {
        X509* cert = sk_X509_value(certs, i);
        QELINT_CHECK(cert != NULL, "parametr funkce");
        int verified = self_signed(cert);
        if (verified < 0)
            goto err;
        /* sk_X509_push returns the new number of entries, so 0 means that it failed. */
        QELINT_CHECK_OSSL(sk_X509_push(verified == 1 ? selfSigned : others, cert));
    }
    rc = 0;
err:
    QELINT_EXIT(rc);
}

/* ---- Fingerprint of the user identifier and the key identifiers ------------------ */

static char* key_id_hex(const ASN1_OCTET_STRING* id) {
    /* An absent and an empty identifier both give NULL, which the caller reports as a missing
       extension. */
    if (id == NULL || ASN1_STRING_length(id) <= 0)
        return NULL;
    return QEL_str2hex(ASN1_STRING_get0_data(id), (size_t)ASN1_STRING_length(id), NULL);
}

/* The user identifier (malloc'ed) and where it came from, or NULL. */
static char* user_id(X509* cert, const char** source) {
    /* The subject alternative name is searched first; the subject is consulted only when no value
       is found there. */
    int at = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
    const char* oid = QEL_Obj_Oid(QEL_OBJ_QelUserId);
    if (at >= 0 && oid != NULL) {
        char** values = QEL_X509Ext_SubjectAltName_GetData(X509_get_ext(cert, at), QEL_GENNAME_OTHERNAME, oid);
        char* found = NULL;
        if (values != NULL) {
            /* Only the first value is used. It is copied before the loop, because the loop frees
               every string of the NULL-terminated array. */
            if (values[0] != NULL)
                found = QELint_Strdup(values[0]);
            for (char** v = values; *v != NULL; v++)
                free(*v);
            free(values);
        }
        if (found != NULL) {
            *source = "extension";
            return found;
        }
    }
    const X509_NAME* subject = X509_get_subject_name(cert);
    int index = QEL_X509Name_FindEntry(subject, "2.5.4.5", "QEL - ", 0);
    if (index >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        char* text = NULL;
        /* The prefix "QEL - " has six characters, so the length is checked before they are
           skipped: "QEL - 12345" yields "12345". */
        if (QELint_Asn1String2Str(value, &text) >= 6) {
            char* found = QELint_Strdup(text + 6);
            free(text);
            *source = "subject";
            return found;
        }
        free(text);
    }
    return NULL;
}

/* Returns 0 with the digest in out, 1 when the certificate lacks an identifier, and -1 for bad
   parameters or a failed digest. */
int QEL_X509Cer_SHA256_UidAkidSkid(X509* cert, const char* customId, unsigned char* out, long outSize) {
    QELINT_ENTER();
    int rc = -1;
    const char* source = NULL;
    char *uid = NULL, *text = NULL, *akid = NULL, *skid = NULL;
    QELINT_CHECK(cert != NULL && customId != NULL && out != NULL, "parametr funkce");
    /* SHA-256 writes 32 bytes to out whatever its size, so a smaller buffer is refused before
       anything is computed. */
    QELINT_CHECK(outSize >= 32, "nedostatecna velikost vystupni promenne 'sha2' (%liB)", outSize);
    /* A certificate without one of the parts gives 1. */
    rc = 1;
    akid = key_id_hex(X509_get0_authority_key_id(cert));
    skid = key_id_hex(X509_get0_subject_key_id(cert));
    QELINT_CHECK(akid != NULL, "certifikat neobsahuje '%s'", "X509v3 Authority Key Identifier");
    qel_bt_msg("AKID=%s", akid);
    QELINT_CHECK(skid != NULL, "certifikat neobsahuje '%s'", "X509v3 Subject Key Identifier");
    qel_bt_msg("SKID=%s", skid);
    QELINT_CHECK((uid = user_id(cert, &source)) != NULL, "certifikat neobsahuje '%s'", "QEL User ID");
    qel_bt_msg("QelUserId(%s)='%s'", source, uid);
    qel_bt_msg("CustomId='%s'", customId);
    /* The parts are joined in the order user identifier, AKID, SKID, custom text, with no
       separator; another order or hex form changes the fingerprint. Lengths 8, 40, 40 and 3 give
       91 bytes to hash and an allocation of 92. */
    size_t length = strlen(uid) + strlen(akid) + strlen(skid) + strlen(customId);
    text = QELint_Malloc(length + 1);
    strcpy(text, uid);
    strcat(text, akid);
    strcat(text, skid);
    strcat(text, customId);
    qel_bt_msg("DataToBeHashed='%s'", text);
    /* All parts are present from here on, so a failure of the digest must be reported as -1 and no
       longer as 1. */
    rc = -1;
    QELINT_CHECK_OSSL(EVP_Digest(text, length, out, NULL, EVP_sha256(), NULL));
    rc = 0;
err:
    free(text);
    free(uid);
    free(akid);
    free(skid);
    QELINT_EXIT(rc);
}

/* ---- Self-signed certificate ---------------------------------------------------------- */

/* The subject key identifier of the request (SHA-1 of the public-key bits)
 * as a non-critical extension. */
static int add_skid(X509* cert, X509_REQ* request) {
    char* hex = NULL;
    if (QEL_X509Req_GetSKID(request, &hex) != 0)
        return 0;
    size_t count = 0;
    unsigned char* bytes = QEL_hex2str(hex, &count);
    free(hex);
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    /* Each step runs only if the one before succeeded. X509_add1_ext_i2d encodes the identifier
       into the certificate, so id and bytes are freed in either case, and X509V3_ADD_DEFAULT fails
       if the extension already exists. */
    int ok = bytes != NULL && id != NULL && ASN1_OCTET_STRING_set(id, bytes, (int)count) &&
             X509_add1_ext_i2d(cert, NID_subject_key_identifier, id, 0, X509V3_ADD_DEFAULT) == 1;
    ASN1_OCTET_STRING_free(id);
    free(bytes);
    return ok;
}

/* A request over the key with the subject's pairs (OID, value), signed with
 * SHA-256; NULL on failure (recorded). */
static X509_REQ* self_request(EVP_PKEY* key, const char* const* subject) {
    X509_REQ* request = NULL;
    QEL_X509_REQ_INFO* info = QEL_X509Req_RequestInfo_New(key);
    if (info == NULL)
        goto err;
    for (const char* const* pair = subject; pair[0] != NULL; pair += 2) {
        QELINT_CHECK(pair[1] != NULL, "parametr funkce");
        if (QEL_X509Req_RequestInfo_AddSubjectComponent(info, pair[0], pair[1]) != 0)
            goto err;
    }
    /* Any key that is not EC gets the RSA algorithm here, so the caller must have limited the key
       types first, as QEL_X509Cer_CreateSelfSigned does. */
    int nid = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? NID_ecdsa_with_SHA256 : NID_sha256WithRSAEncryption;
    request = QEL_X509Req_Create(info, nid, NULL);
err:
    QEL_X509_REQ_INFO_free(info);
    return request;
}

/* A request is built first and serves as the source of the subject, the public key and the key
   identifier. The caller owns the returned certificate. */
X509* QEL_X509Cer_CreateSelfSigned(EVP_PKEY* key, const char* serial, const char* const* subject, unsigned int days) {
    QELINT_ENTER();
    X509* result = NULL;
    X509* cert = NULL;
    X509_REQ* request = NULL;
    ASN1_INTEGER* number = NULL;
    QELINT_CHECK(key != NULL && serial != NULL && subject != NULL, "parametr funkce");
    int keyType = EVP_PKEY_get_base_id(key);
    QELINT_CHECK(keyType == EVP_PKEY_RSA || keyType == EVP_PKEY_EC, "nepodporovany typ klice");
    if (days == 0)
        days = 365;
    /* X509_time_adj_ex takes the days as an int, so a larger value would not survive the cast. */
    if (days > (unsigned int)INT_MAX) {
        ERR_raise_data(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT, "%u days", days);
        QELINT_FAIL_OSSL();
    }
    if ((request = self_request(key, subject)) == NULL)
        goto err;
    /* s2i_ASN1_INTEGER reads decimal text, or hexadecimal after 0x, so "255" and "0xff" give the
       same serial number. */
    number = s2i_ASN1_INTEGER(NULL, serial);
    cert = X509_new();
    /* Version 2 encodes X.509 v3, which extensions require. Subject and issuer come from the same
       name, as a self-signed certificate needs. Signing must stay last because the signature
       covers all fields set before it. */
    QELINT_CHECK_OSSL(
        number != NULL && cert != NULL && X509_set_version(cert, 2) && X509_set_serialNumber(cert, number) &&
        X509_set_subject_name(cert, X509_REQ_get_subject_name(request)) &&
        X509_set_issuer_name(cert, X509_REQ_get_subject_name(request)) &&
        X509_gmtime_adj(X509_getm_notBefore(cert), 0) != NULL &&
        X509_time_adj_ex(X509_getm_notAfter(cert), (int)days, 0, NULL) != NULL && add_skid(cert, request) &&
        X509_set_pubkey(cert, X509_REQ_get0_pubkey(request)) && X509_sign(cert, key, EVP_sha256()) > 0);
    /* This certificate was not decoded from bytes and has none attached, so later conversions use
       OpenSSL's encoding. */
    result = cert;
    cert = NULL;
err:
    ASN1_INTEGER_free(number);
    X509_free(cert);
    X509_REQ_free(request);
    QELINT_EXIT(result);
}
