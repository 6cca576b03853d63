/* The input/output descriptor QelPar: BIOs and OpenSSL objects opened from
 * files, streams, memory and BIOs, and written back to them. */
#include "qel_openssl/qel_param.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "internal/internal.h"
#include "qel_pkcs7_int.h"

/* The descriptor functions open their tracer scope only in library mode 1;
 * failure messages are written in every mode. */
#define PAR_ENTER()                \
    QEL_BT_RECORD* const par_bt_ = \
        g_iQEL_OpenSSL_LibraryMode == 1 ? qel_bt_enter_internal(__FILE_NAME__, __LINE__, __func__) : NULL
#define PAR_RETURN(value)         \
    do {                          \
        qel_bt_leave(par_bt_, 0); \
        return (value);           \
    } while (0)
#define PAR_ERR_PARAMS() qel_bt_err_msg("%s: parametry funkce", __func__)
#define PAR_ERR_MODE(mode) qel_bt_err_msg("%s: nepodporovana hodnota parametru: flag=%i", __func__, (mode))

#define PASS_BUFFER_SIZE 256

static int par_kind(const QelPar* par) {
    return par->type & QEL_PAR_KIND_MASK;
}
static int par_format(const QelPar* par) {
    return par->type & QEL_PAR_FORMAT_MASK;
}

static void raise_format(int format) {
    ERR_raise_data(ERR_LIB_ASN1, ERR_R_PASSED_INVALID_ARGUMENT, "unsupported format 0x%X", (unsigned)format);
}

/* A file BIO whose descriptor is close-on-exec ("e", glibc): BIO_new_file
 * opens without it, and a host that forks and runs another program would
 * hand the file on. Errors are raised as BIO_new_file raises them. */
static BIO* par_file_bio(const char* path, const char* mode) {
    FILE* file = fopen(path, mode);
    if (file == NULL) {
        const int error = errno;
        ERR_raise_data(ERR_LIB_SYS, error, "calling fopen(%s, %s)", path, mode);
        ERR_raise(ERR_LIB_BIO, error == ENOENT ? BIO_R_NO_SUCH_FILE : ERR_R_SYS_LIB);
        return NULL;
    }
    BIO* bio = BIO_new_fp(file, BIO_CLOSE);
    if (bio == NULL)
        fclose(file);
    return bio;
}

int QELint_NoPassPhrase(char* buf, int size, int rwflag, void* u) {
    (void)buf;
    (void)size;
    (void)rwflag;
    (void)u;
    return -1;
}

/* ---- Memory ------------------------------------------------------------- */

int QEL_Param_MemFree(QelPar* par) {
    PAR_ENTER();
    if (par == NULL) {
        PAR_ERR_PARAMS();
        PAR_RETURN(-1);
    }
    if (par_kind(par) != QEL_PAR_MEMORY) {
        qel_bt_err_msg("%s: typ vstupu/vystupu neni pamet", __func__);
        PAR_RETURN(-1);
    }
    if (par->data != NULL)
        OPENSSL_free(par->data);
    PAR_RETURN(0);
}

int QEL_Param_MemAddData(QelPar* par, const void* source, size_t count) {
    PAR_ENTER();
    if (par == NULL || source == NULL || count == 0) {
        PAR_ERR_PARAMS();
        PAR_RETURN(-1);
    }
    if (par_kind(par) != QEL_PAR_MEMORY) {
        qel_bt_err_msg("%s: typ vstupu/vystupu neni pamet", __func__);
        PAR_RETURN(-1);
    }
    if (par->length < 0 || (uint64_t)par->length > (uint64_t)INT64_MAX - count) {
        PAR_ERR_PARAMS();
        PAR_RETURN(-1);
    }
    size_t newLength = (size_t)par->length + count;
    unsigned char* grown = OPENSSL_realloc(par->data, newLength);
    if (grown == NULL)
        abort();
    memcpy(grown + par->length, source, count);
    par->data = grown;
    par->length = (int64_t)newLength;
    PAR_RETURN(0);
}

/* ---- BIOs --------------------------------------------------------------- */

BIO* QEL_Param_BioOpen(QelPar* par, int mode) {
    PAR_ENTER();
    if (par == NULL) {
        PAR_ERR_PARAMS();
        PAR_RETURN(NULL);
    }
    if (mode == QEL_PAR_MODE_NONE)
        PAR_RETURN(NULL);
    if (mode != QEL_PAR_MODE_READ && mode != QEL_PAR_MODE_WRITE) {
        PAR_ERR_MODE(mode);
        PAR_RETURN(NULL);
    }
    BIO* bio = NULL;
    switch (par_kind(par)) {
    case QEL_PAR_FILE:
        if (par->data == NULL) {
            PAR_ERR_PARAMS();
            PAR_RETURN(NULL);
        }
        bio = par_file_bio((const char*)par->data, mode == QEL_PAR_MODE_READ ? "rbe" : "wbe");
        break;
    case QEL_PAR_STREAM:
        if (par->data == NULL) {
            PAR_ERR_PARAMS();
            PAR_RETURN(NULL);
        }
        bio = BIO_new_fp((FILE*)par->data, BIO_CLOSE);
        break;
    case QEL_PAR_MEMORY:
        if (mode == QEL_PAR_MODE_READ) {
            /* OpenSSL takes the length as int; a negative one would mean
             * "up to the first zero byte". */
            if (par->length < 0 || par->length > INT_MAX || (par->data == NULL && par->length != 0)) {
                PAR_ERR_PARAMS();
                PAR_RETURN(NULL);
            }
            bio = BIO_new_mem_buf(par->data != NULL ? par->data : "", (int)par->length);
        } else {
            bio = BIO_new(BIO_s_mem());
        }
        break;
    case QEL_PAR_BIO:
        bio = (BIO*)par->data;
        break;
    default:
        break;
    }
    PAR_RETURN(bio);
}

int QEL_Param_BioClose(QelPar* par, int mode, BIO* bio) {
    PAR_ENTER();
    if (par == NULL) {
        PAR_ERR_PARAMS();
        PAR_RETURN(-1);
    }
    switch (par_kind(par)) {
    case QEL_PAR_FILE:
    case QEL_PAR_STREAM:
        BIO_free(bio);
        PAR_RETURN(0);
    case QEL_PAR_MEMORY:
        if (mode == QEL_PAR_MODE_READ) {
            BIO_free(bio);
            PAR_RETURN(0);
        }
        if (bio == NULL) {
            PAR_ERR_PARAMS();
            PAR_RETURN(-1);
        } else {
            BUF_MEM* mem = NULL;
            if (BIO_get_mem_ptr(bio, &mem) <= 0 || mem == NULL) {
                QELINT_BT_ERR_OPENSSL();
                BIO_free(bio);
                PAR_RETURN(-1);
            }
            /* Take the bytes out of the BIO: it then releases an empty buffer. */
            par->data = mem->data;
            par->length = (int64_t)mem->length;
            mem->data = NULL;
            mem->length = 0;
            mem->max = 0;
            BIO_free(bio);
        }
        PAR_RETURN(0);
    case QEL_PAR_BIO:
        PAR_RETURN(0);
    default:
        qel_bt_err_msg("%s: nepodporovany typ vstupu/vystupu", __func__);
        PAR_RETURN(-1);
    }
}

/* ---- Decoders by format --------------------------------------------------- */

/* Pass phrase of a PKCS#12 key: from cb (at most 255 bytes), else u (up to
 * 255 bytes copied), else none. 1 with *pass set (NULL for none), 0 when
 * the callback fails or gives too long a phrase. */
static int pkcs12_pass(char* buffer, pem_password_cb* cb, void* u, const char** pass) {
    memset(buffer, 0, PASS_BUFFER_SIZE);
    *pass = NULL;
    if (cb != NULL) {
        int n = cb(buffer, PASS_BUFFER_SIZE, 0, u);
        if (n < 0 || n >= PASS_BUFFER_SIZE) {
            OPENSSL_cleanse(buffer, PASS_BUFFER_SIZE);
            ERR_raise_data(ERR_LIB_PEM, PEM_R_BAD_PASSWORD_READ, "pass-phrase callback result %d", n);
            return 0;
        }
        buffer[n] = '\0';
        *pass = buffer;
    } else if (u != NULL) {
        strncpy(buffer, (const char*)u, PASS_BUFFER_SIZE - 1);
        *pass = buffer;
    }
    return 1;
}

/* Key and certificate of one PKCS#12 structure read from the BIO; either
 * output may be null. 1 when the structure was read and parsed. */
static int read_pkcs12(BIO* bio, const char* pass, EVP_PKEY** key, X509** cert) {
    PKCS12* p12 = d2i_PKCS12_bio(bio, NULL);
    if (p12 == NULL)
        return 0;
    EVP_PKEY* k = NULL;
    X509* c = NULL;
    int ok = PKCS12_parse(p12, pass, &k, cert != NULL ? &c : NULL, NULL);
    PKCS12_free(p12);
    if (!ok)
        return 0;
    if (key != NULL)
        *key = k;
    else
        EVP_PKEY_free(k);
    if (cert != NULL)
        *cert = c;
    return 1;
}

static EVP_PKEY* Bio2Key(BIO* bio, int format, pem_password_cb* cb, void* u) {
    switch (format) {
    case QEL_PAR_PEM:
        /* Without callback and pass phrase OpenSSL would prompt on the terminal. */
        if (cb == NULL && u == NULL)
            cb = QELint_NoPassPhrase;
        return PEM_read_bio_PrivateKey(bio, NULL, cb, u);
    case QEL_PAR_DER:
        return d2i_PrivateKey_bio(bio, NULL);
    case QEL_PAR_PKCS12: {
        char buffer[PASS_BUFFER_SIZE];
        const char* pass = NULL;
        EVP_PKEY* key = NULL;
        if (pkcs12_pass(buffer, cb, u, &pass))
            read_pkcs12(bio, pass, &key, NULL);
        OPENSSL_cleanse(buffer, sizeof buffer);
        if (key == NULL && ERR_peek_error() == 0)
            ERR_raise_data(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR, "no private key");
        return key;
    }
    default:
        raise_format(format);
        return NULL;
    }
}

/* One certificate from the BIO by the format bits of the type; NULL for a
 * null BIO or another format. */
static X509* Bio2X509(BIO* bio, int type) {
    if (bio == NULL)
        return NULL;
    int format = type & QEL_PAR_FORMAT_MASK;
    switch (format) {
    case QEL_PAR_PEM:
        return PEM_read_bio_X509(bio, NULL, QELint_NoPassPhrase, NULL);
    case QEL_PAR_DER:
        return d2i_X509_bio(bio, NULL);
    case QEL_PAR_PKCS12: {
        X509* cert = NULL;
        if (read_pkcs12(bio, NULL, NULL, &cert) && cert == NULL)
            ERR_raise_data(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR, "no certificate belonging to a key");
        return cert;
    }
    default:
        raise_format(format);
        return NULL;
    }
}

static STACK_OF(X509) * Bio2X509Stack(BIO* bio, int format) {
    if (format != QEL_PAR_PEM && format != QEL_PAR_DER && format != QEL_PAR_PKCS12) {
        raise_format(format);
        return NULL;
    }
    STACK_OF(X509)* certs = sk_X509_new_null();
    if (certs == NULL)
        return NULL;
    for (;;) {
        /* The error of the read that finds no further certificate is taken
         * off the queue again. */
        ERR_set_mark();
        X509* cert = Bio2X509(bio, format);
        if (cert == NULL) {
            ERR_pop_to_mark();
            break;
        }
        ERR_clear_last_mark();
        if (!sk_X509_push(certs, cert)) {
            X509_free(cert);
            sk_X509_pop_free(certs, X509_free);
            return NULL;
        }
    }
    return certs;
}

static PKCS7* Bio2Pkcs7(BIO* bio, int format) {
    switch (format) {
    case QEL_PAR_PEM:
        return PEM_read_bio_PKCS7(bio, NULL, QELint_NoPassPhrase, NULL);
    case QEL_PAR_DER:
        return d2i_PKCS7_bio(bio, NULL);
    default:
        raise_format(format);
        return NULL;
    }
}

/* ---- Encoders by format --------------------------------------------------- */

typedef int (*WRITE_FN)(BIO* bio, void* object, int format, pem_password_cb* cb, void* u);

static int write_key(BIO* bio, void* object, int format, pem_password_cb* cb, void* u) {
    EVP_PKEY* key = object;
    switch (format) {
    case QEL_PAR_PEM: {
        /* Triple DES in CBC mode: the ECB form has no object identifier for
         * the PKCS#8 encryption parameters. */
        const EVP_CIPHER* cipher = (cb != NULL || u != NULL) ? EVP_des_ede3_cbc() : NULL;
        return PEM_write_bio_PrivateKey(bio, key, cipher, NULL, 0, cb, u);
    }
    case QEL_PAR_DER:
        return i2d_PrivateKey_bio(bio, key);
    default:
        raise_format(format);
        return 0;
    }
}

static int write_cert(BIO* bio, void* object, int format, pem_password_cb* cb, void* u) {
    (void)cb;
    (void)u;
    switch (format) {
    case QEL_PAR_PEM:
        return PEM_write_bio_X509(bio, (X509*)object);
    case QEL_PAR_DER:
        return i2d_X509_bio(bio, (X509*)object);
    default:
        raise_format(format);
        return 0;
    }
}

static int write_cert_stack(BIO* bio, void* object, int format, pem_password_cb* cb, void* u) {
    STACK_OF(X509)* certs = object;
    for (int i = 0; i < sk_X509_num(certs); i++) {
        X509* cert = sk_X509_value(certs, i);
        if (cert == NULL) {
            ERR_raise_data(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER, "null certificate at %d", i);
            return 0;
        }
        if (!write_cert(bio, cert, format, cb, u))
            return 0;
    }
    return 1;
}

static int write_pkcs7(BIO* bio, void* object, int format, pem_password_cb* cb, void* u) {
    (void)cb;
    (void)u;
    return QELint_PKCS7_Write(bio, (PKCS7*)object, format);
}

static void release_key(void* object) {
    EVP_PKEY_free(object);
}
static void release_cert(void* object) {
    X509_free(object);
}
static void release_cert_stack(void* object) {
    sk_X509_pop_free((STACK_OF(X509)*)object, X509_free);
}
static void release_pkcs7(void* object) {
    PKCS7_free(object);
}

/* ---- Common open and close -------------------------------------------------- */

/* Mode-1 reading of a descriptor of another kind than the object's: the BIO
 * is opened, decoded by the reader and closed again. */
static void* read_object(QelPar* par, void* (*reader)(BIO* bio, int format, void* ctx), void* ctx) {
    BIO* bio = QEL_Param_BioOpen(par, QEL_PAR_MODE_READ);
    if (bio == NULL)
        return NULL;
    void* object = reader(bio, par_format(par), ctx);
    QEL_Param_BioClose(par, QEL_PAR_MODE_READ, bio);
    return object;
}

/* The common steps of every object close. */
static int close_object(const char* function, QelPar* par, int mode, void* object, int ownKind, void (*release)(void*),
                        WRITE_FN writer, pem_password_cb* cb, void* u) {
    if (par == NULL || object == NULL) {
        qel_bt_err_msg("%s: parametry funkce", function);
        return -1;
    }
    int kind = par_kind(par);
    if (mode == QEL_PAR_MODE_READ) {
        if (kind != ownKind)
            release(object);
        return 0;
    }
    if (kind == ownKind) {
        par->data = object;
        par->length = 8;
        return 0;
    }
    BIO* bio = QEL_Param_BioOpen(par, QEL_PAR_MODE_WRITE);
    if (bio == NULL) {
        release(object);
        QELINT_BT_ERR_OPENSSL();
        return -1;
    }
    int written = writer(bio, object, par_format(par), cb, u);
    release(object);
    if (!written) {
        /* A memory descriptor keeps its data when nothing valid was written. */
        if (kind == QEL_PAR_MEMORY)
            BIO_free(bio);
        else
            QEL_Param_BioClose(par, QEL_PAR_MODE_WRITE, bio);
        QELINT_BT_ERR_OPENSSL();
        return -1;
    }
    if (QEL_Param_BioClose(par, QEL_PAR_MODE_WRITE, bio) != 0) {
        QELINT_BT_ERR_OPENSSL();
        return -1;
    }
    return 0;
}

/* Checks shared by every object open: 1 when the caller goes on reading,
 * 0 when *result is the answer (an error, mode 3, or the descriptor's own
 * object). Mode 2 is handled by the caller before. */
static int open_prologue(const char* function, QelPar* par, int mode, int ownKind, void** result) {
    *result = NULL;
    if (par == NULL) {
        qel_bt_err_msg("%s: parametry funkce", function);
        return 0;
    }
    if (mode == QEL_PAR_MODE_NONE)
        return 0;
    if (mode != QEL_PAR_MODE_READ && mode != QEL_PAR_MODE_WRITE) {
        qel_bt_err_msg("%s: nepodporovana hodnota parametru: flag=%i", function, mode);
        return 0;
    }
    if (mode == QEL_PAR_MODE_READ && par_kind(par) == ownKind) {
        *result = par->data;
        return 0;
    }
    return 1;
}

/* ---- Keys --------------------------------------------------------------- */

struct key_ctx {
    pem_password_cb* cb;
    void* u;
};

static void* key_reader(BIO* bio, int format, void* ctx) {
    struct key_ctx* k = ctx;
    return Bio2Key(bio, format, k->cb, k->u);
}

EVP_PKEY* QEL_Param_EvpOpen(QelPar* par, int mode, pem_password_cb* cb, void* u) {
    PAR_ENTER();
    void* result = NULL;
    if (!open_prologue(__func__, par, mode, QEL_PAR_KEY, &result))
        PAR_RETURN((EVP_PKEY*)result);
    if (mode == QEL_PAR_MODE_WRITE) {
        EVP_PKEY* key = EVP_PKEY_new();
        if (key == NULL)
            QELINT_BT_ERR_OPENSSL();
        PAR_RETURN(key);
    }
    struct key_ctx ctx = {cb, u};
    EVP_PKEY* key = read_object(par, key_reader, &ctx);
    if (key == NULL)
        QELINT_BT_ERR_OPENSSL();
    PAR_RETURN(key);
}

int QEL_Param_EvpClose(QelPar* par, int mode, pem_password_cb* cb, void* u, EVP_PKEY* key) {
    PAR_ENTER();
    int rc = close_object(__func__, par, mode, key, QEL_PAR_KEY, release_key, write_key, cb, u);
    PAR_RETURN(rc);
}

/* ---- Certificates --------------------------------------------------------- */

static void* cert_reader(BIO* bio, int format, void* ctx) {
    (void)ctx;
    return Bio2X509(bio, format);
}

X509* QEL_Param_X509Open(QelPar* par, int mode) {
    PAR_ENTER();
    void* result = NULL;
    if (!open_prologue(__func__, par, mode, QEL_PAR_CERT, &result))
        PAR_RETURN((X509*)result);
    if (mode == QEL_PAR_MODE_WRITE) {
        X509* cert = X509_new();
        if (cert == NULL)
            QELINT_BT_ERR_OPENSSL();
        PAR_RETURN(cert);
    }
    X509* cert = read_object(par, cert_reader, NULL);
    if (cert == NULL)
        QELINT_BT_ERR_OPENSSL();
    PAR_RETURN(cert);
}

int QEL_Param_X509Close(QelPar* par, int mode, X509* cert) {
    PAR_ENTER();
    int rc = close_object(__func__, par, mode, cert, QEL_PAR_CERT, release_cert, write_cert, NULL, NULL);
    PAR_RETURN(rc);
}

/* ---- Certificate lists ------------------------------------------------------ */

static void* cert_stack_reader(BIO* bio, int format, void* ctx) {
    (void)ctx;
    return Bio2X509Stack(bio, format);
}

STACK_OF(X509) * QEL_Param_X509StackOpen(QelPar* par, int mode) {
    PAR_ENTER();
    void* result = NULL;
    if (!open_prologue(__func__, par, mode, QEL_PAR_CERTLIST, &result))
        PAR_RETURN((STACK_OF(X509)*)result);
    if (mode == QEL_PAR_MODE_WRITE) {
        STACK_OF(X509)* certs = sk_X509_new_null();
        if (certs == NULL)
            QELINT_BT_ERR_OPENSSL();
        PAR_RETURN(certs);
    }
    STACK_OF(X509)* certs = read_object(par, cert_stack_reader, NULL);
    if (certs == NULL)
        QELINT_BT_ERR_OPENSSL();
    PAR_RETURN(certs);
}

int QEL_Param_X509StackClose(QelPar* par, int mode, STACK_OF(X509) * certs) {
    PAR_ENTER();
    int rc =
        close_object(__func__, par, mode, certs, QEL_PAR_CERTLIST, release_cert_stack, write_cert_stack, NULL, NULL);
    PAR_RETURN(rc);
}

/* ---- PKCS#7 --------------------------------------------------------------- */

static void* pkcs7_reader(BIO* bio, int format, void* ctx) {
    (void)ctx;
    return Bio2Pkcs7(bio, format);
}

PKCS7* QEL_Param_Pkcs7Open(QelPar* par, int mode) {
    PAR_ENTER();
    void* result = NULL;
    if (!open_prologue(__func__, par, mode, QEL_PAR_PKCS7, &result))
        PAR_RETURN((PKCS7*)result);
    if (mode == QEL_PAR_MODE_WRITE) {
        PKCS7* p7 = PKCS7_new();
        if (p7 == NULL)
            QELINT_BT_ERR_OPENSSL();
        PAR_RETURN(p7);
    }
    PKCS7* p7 = read_object(par, pkcs7_reader, NULL);
    if (p7 == NULL)
        QELINT_BT_ERR_OPENSSL();
    PAR_RETURN(p7);
}

int QEL_Param_Pkcs7Close(QelPar* par, int mode, PKCS7* p7) {
    PAR_ENTER();
    int rc = close_object(__func__, par, mode, p7, QEL_PAR_PKCS7, release_pkcs7, write_pkcs7, NULL, NULL);
    PAR_RETURN(rc);
}
