/* The input/output descriptor QelPar: BIOs and OpenSSL objects opened from
 * files, streams, memory and BIOs, and written back to them. */
#include "qel_openssl/qel_param.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "internal/internal.h"
#include "qel_pkcs7_int.h"

/* The descriptor functions open their tracer scope only in library mode 1;
 * failure messages are written in every mode and name the function. */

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

/* Raises the system error of a failed call on the file's path. */
static void raise_file_error(const char* call, const char* path, int error) {
    ERR_raise_data(ERR_LIB_SYS, error, "calling %s(%s)", call, path);
    ERR_raise(ERR_LIB_BIO, error == ENOENT ? BIO_R_NO_SUCH_FILE : ERR_R_SYS_LIB);
}

static void raise_not_regular(const char* path) {
    ERR_raise_data(ERR_LIB_BIO, ERR_R_PASSED_INVALID_ARGUMENT,
                   "%s is not a regular file: a private key or decrypted content is not written to it", path);
}

/* A file BIO for a secret (a private key, decrypted content), readable by
 * its owner only. A symbolic link at the path is refused (O_NOFOLLOW): one
 * planted in a shared folder would have the secret written over the link's
 * target. A new file is created with mode 0600; an existing one must be a
 * regular file (O_NONBLOCK keeps a FIFO from blocking the open until it is
 * refused) with no other name: a hard link shares its content with every
 * other name of the file, so the secret would be written over that other
 * file as well. It loses its group and other permissions before anything is
 * written. The file is truncated only after these checks, so that a refused
 * file keeps its content. */
static BIO* par_secret_file_bio(const char* path) {
    BIO* bio = NULL;
    FILE* file = NULL;
    struct stat st;
    int fd;
    do
        fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        raise_file_error("open", path, error);
        if (error == ELOOP)
            ERR_raise_data(ERR_LIB_BIO, ERR_R_PASSED_INVALID_ARGUMENT,
                           "%s is a symbolic link: a private key or decrypted content is not written through it", path);
        else if (error == ENXIO) /* a FIFO without reader, a device without driver */
            raise_not_regular(path);
        goto err;
    }
    if (fstat(fd, &st) != 0) {
        raise_file_error("fstat", path, errno);
        goto err;
    }
    if (!S_ISREG(st.st_mode)) {
        raise_not_regular(path);
        goto err;
    }
    if (st.st_nlink > 1) {
        ERR_raise_data(ERR_LIB_BIO, ERR_R_PASSED_INVALID_ARGUMENT,
                       "%s has other names (hard links): a private key or decrypted content is not written to it",
                       path);
        goto err;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        raise_file_error("fchmod", path, errno);
        ERR_raise_data(ERR_LIB_BIO, ERR_R_SYS_LIB, "%s stays readable by others: nothing secret is written to it",
                       path);
        goto err;
    }
    if (ftruncate(fd, 0) != 0) {
        raise_file_error("ftruncate", path, errno);
        goto err;
    }
    if ((file = fdopen(fd, "wb")) == NULL) {
        raise_file_error("fdopen", path, errno);
        goto err;
    }
    fd = -1;
    if ((bio = BIO_new_fp(file, BIO_CLOSE)) == NULL)
        goto err;
    file = NULL;
err:
    if (file != NULL)
        fclose(file);
    if (fd >= 0)
        close(fd);
    return bio;
}

/* ---- Memory ------------------------------------------------------------- */

int QEL_Param_MemFree(QelPar* par) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    int rc = -1;
    QELINT_CHECK(par != NULL, "%s: parametry funkce", __func__);
    QELINT_CHECK(par_kind(par) == QEL_PAR_MEMORY, "%s: typ vstupu/vystupu neni pamet", __func__);
    if (par->data != NULL)
        OPENSSL_free(par->data);
    rc = 0;
err:
    QELINT_EXIT(rc);
}

int QEL_Param_MemAddData(QelPar* par, const void* source, size_t count) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    int rc = -1;
    QELINT_CHECK(par != NULL && source != NULL && count != 0, "%s: parametry funkce", __func__);
    QELINT_CHECK(par_kind(par) == QEL_PAR_MEMORY, "%s: typ vstupu/vystupu neni pamet", __func__);
    QELINT_CHECK(par->length >= 0 && (uint64_t)par->length <= (uint64_t)INT64_MAX - count, "%s: parametry funkce",
                 __func__);
    size_t newLength = (size_t)par->length + count;
    unsigned char* grown = OPENSSL_realloc(par->data, newLength);
    if (grown == NULL)
        abort();
    memcpy(grown + par->length, source, count);
    par->data = grown;
    par->length = (int64_t)newLength;
    rc = 0;
err:
    QELINT_EXIT(rc);
}

/* ---- BIOs --------------------------------------------------------------- */

/* The BIO of a kind 1-4 descriptor; a file written in mode 2 as a secret
 * when `secret` is set. Failures are traced under QEL_Param_BioOpen's name,
 * whichever way the BIO was asked for. */
static BIO* open_bio(QelPar* par, int mode, int secret) {
    static const char function[] = "QEL_Param_BioOpen";
    BIO* bio = NULL;
    QELINT_CHECK(par != NULL, "%s: parametry funkce", function);
    if (mode == QEL_PAR_MODE_NONE)
        goto err;
    QELINT_CHECK(mode == QEL_PAR_MODE_READ || mode == QEL_PAR_MODE_WRITE,
                 "%s: nepodporovana hodnota parametru: flag=%i", function, mode);
    switch (par_kind(par)) {
    case QEL_PAR_FILE:
        QELINT_CHECK(par->data != NULL, "%s: parametry funkce", function);
        if (mode == QEL_PAR_MODE_WRITE && secret)
            bio = par_secret_file_bio((const char*)par->data);
        else
            bio = par_file_bio((const char*)par->data, mode == QEL_PAR_MODE_READ ? "rbe" : "wbe");
        break;
    case QEL_PAR_STREAM:
        QELINT_CHECK(par->data != NULL, "%s: parametry funkce", function);
        bio = BIO_new_fp((FILE*)par->data, BIO_CLOSE);
        break;
    case QEL_PAR_MEMORY:
        if (mode == QEL_PAR_MODE_READ) {
            /* OpenSSL takes the length as int; a negative one would mean
             * "up to the first zero byte". */
            QELINT_CHECK(par->length >= 0 && par->length <= INT_MAX && (par->data != NULL || par->length == 0),
                         "%s: parametry funkce", function);
            bio = BIO_new_mem_buf(par->data != NULL ? par->data : "", (int)par->length);
        } else {
            bio = BIO_new(BIO_s_mem());
        }
        break;
    case QEL_PAR_BIO:
        QELINT_CHECK(par->data != NULL, "%s: parametry funkce", function);
        bio = (BIO*)par->data;
        break;
    default:
        QELINT_FAIL("%s: nepodporovany typ vstupu/vystupu", function);
    }
    QELINT_CHECK_OSSL(bio != NULL);
err:
    return bio;
}

BIO* QEL_Param_BioOpen(QelPar* par, int mode) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    BIO* bio = open_bio(par, mode, 0);
    QELINT_EXIT(bio);
}

BIO* QELint_Param_SecretBioOpen(QelPar* par, int mode) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    BIO* bio = open_bio(par, mode, 1);
    QELINT_EXIT(bio);
}

int QEL_Param_BioClose(QelPar* par, int mode, BIO* bio) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    int rc = -1;
    BUF_MEM* mem = NULL;
    QELINT_CHECK(par != NULL, "%s: parametry funkce", __func__);
    switch (par_kind(par)) {
    case QEL_PAR_FILE:
    case QEL_PAR_STREAM:
        break;
    case QEL_PAR_MEMORY:
        if (mode == QEL_PAR_MODE_READ)
            break;
        QELINT_CHECK(bio != NULL, "%s: parametry funkce", __func__);
        QELINT_CHECK_OSSL(BIO_get_mem_ptr(bio, &mem) > 0 && mem != NULL);
        /* Take the bytes out of the BIO: it then releases an empty buffer. */
        par->data = mem->data;
        par->length = (int64_t)mem->length;
        mem->data = NULL;
        mem->length = 0;
        mem->max = 0;
        break;
    case QEL_PAR_BIO:
        /* The caller's BIO stays open. */
        bio = NULL;
        break;
    default:
        bio = NULL;
        QELINT_FAIL("%s: nepodporovany typ vstupu/vystupu", __func__);
    }
    rc = 0;
err:
    if (par != NULL)
        BIO_free(bio);
    QELINT_EXIT(rc);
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

static EVP_PKEY* bio_to_key(BIO* bio, int format, pem_password_cb* cb, void* u) {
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
static X509* bio_to_cert(BIO* bio, int type) {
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

static STACK_OF(X509) * bio_to_cert_stack(BIO* bio, int format) {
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
        X509* cert = bio_to_cert(bio, format);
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

static PKCS7* bio_to_pkcs7(BIO* bio, int format) {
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

typedef int (*write_fn)(BIO* bio, void* object, int format, pem_password_cb* cb, void* u);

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

static void* create_key(void) {
    return EVP_PKEY_new();
}
static void* create_cert(void) {
    return X509_new();
}
static void* create_cert_stack(void) {
    return sk_X509_new_null();
}
static void* create_pkcs7(void) {
    return PKCS7_new();
}

/* ---- Common open and close -------------------------------------------------- */

/* Mode-1 reading of a descriptor of another kind than the object's: the BIO
 * is opened, decoded by the reader and closed again. NULL when the BIO does
 * not open (recorded by the open) or the reader fails (recorded here). */
static void* read_object(QelPar* par, void* (*reader)(BIO* bio, int format, void* ctx), void* ctx) {
    void* object = NULL;
    BIO* bio = QEL_Param_BioOpen(par, QEL_PAR_MODE_READ);
    if (bio == NULL)
        goto err;
    QELINT_CHECK_OSSL((object = reader(bio, par_format(par), ctx)) != NULL);
err:
    if (bio != NULL)
        QEL_Param_BioClose(par, QEL_PAR_MODE_READ, bio);
    return object;
}

/* The steps of every object open: mode 3 gives NULL without an error, a
 * read of the descriptor's own kind gives its object, mode 2 a new empty
 * object (create), mode 1 the object read from the descriptor's bytes. */
static void* open_object(const char* function, QelPar* par, int mode, int ownKind, void* (*create)(void),
                         void* (*reader)(BIO* bio, int format, void* ctx), void* ctx) {
    void* object = NULL;
    QELINT_CHECK(par != NULL, "%s: parametry funkce", function);
    if (mode == QEL_PAR_MODE_NONE)
        goto err;
    QELINT_CHECK(mode == QEL_PAR_MODE_READ || mode == QEL_PAR_MODE_WRITE,
                 "%s: nepodporovana hodnota parametru: flag=%i", function, mode);
    if (mode == QEL_PAR_MODE_WRITE)
        QELINT_CHECK_OSSL((object = create()) != NULL);
    else if (par_kind(par) == ownKind)
        object = par->data;
    else
        object = read_object(par, reader, ctx);
err:
    return object;
}

/* The steps of every object close. A read-mode close releases an object
 * read from bytes; a write-mode close stores the object in a descriptor of
 * its own kind, or writes it to the descriptor (a file as a secret when
 * `secret` is set) and releases it. */
static int close_object(const char* function, QelPar* par, int mode, void* object, int ownKind, void (*release)(void*),
                        write_fn writer, int secret, pem_password_cb* cb, void* u) {
    int rc = -1;
    BIO* bio = NULL;
    QELINT_CHECK(par != NULL && object != NULL, "%s: parametry funkce", function);
    int kind = par_kind(par);
    if (mode == QEL_PAR_MODE_READ) {
        if (kind == ownKind)
            object = NULL;
    } else if (kind == ownKind) {
        par->data = object;
        par->length = 8;
        object = NULL;
    } else {
        bio = secret ? QELint_Param_SecretBioOpen(par, QEL_PAR_MODE_WRITE) : QEL_Param_BioOpen(par, QEL_PAR_MODE_WRITE);
        if (bio == NULL)
            goto err;
        int written = writer(bio, object, par_format(par), cb, u);
        if (!written && kind == QEL_PAR_MEMORY) {
            /* A memory descriptor keeps its data when nothing valid was
             * written. */
            BIO_free(bio);
            bio = NULL;
        }
        QELINT_CHECK_OSSL(written);
        BIO* out = bio;
        bio = NULL;
        if (QEL_Param_BioClose(par, QEL_PAR_MODE_WRITE, out) != 0)
            goto err;
    }
    rc = 0;
err:
    if (bio != NULL)
        QEL_Param_BioClose(par, QEL_PAR_MODE_WRITE, bio);
    if (object != NULL && par != NULL)
        release(object);
    return rc;
}

/* ---- Keys --------------------------------------------------------------- */

struct key_ctx {
    pem_password_cb* cb;
    void* u;
};

static void* key_reader(BIO* bio, int format, void* ctx) {
    struct key_ctx* k = ctx;
    return bio_to_key(bio, format, k->cb, k->u);
}

EVP_PKEY* QEL_Param_EvpOpen(QelPar* par, int mode, pem_password_cb* cb, void* u) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    struct key_ctx ctx = {cb, u};
    EVP_PKEY* key = open_object(__func__, par, mode, QEL_PAR_KEY, create_key, key_reader, &ctx);
    QELINT_EXIT(key);
}

int QEL_Param_EvpClose(QelPar* par, int mode, pem_password_cb* cb, void* u, EVP_PKEY* key) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    int rc = close_object(__func__, par, mode, key, QEL_PAR_KEY, release_key, write_key, 1, cb, u);
    QELINT_EXIT(rc);
}

/* ---- Certificates --------------------------------------------------------- */

static void* cert_reader(BIO* bio, int format, void* ctx) {
    (void)ctx;
    return bio_to_cert(bio, format);
}

X509* QEL_Param_X509Open(QelPar* par, int mode) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    X509* cert = open_object(__func__, par, mode, QEL_PAR_CERT, create_cert, cert_reader, NULL);
    QELINT_EXIT(cert);
}

int QEL_Param_X509Close(QelPar* par, int mode, X509* cert) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    int rc = close_object(__func__, par, mode, cert, QEL_PAR_CERT, release_cert, write_cert, 0, NULL, NULL);
    QELINT_EXIT(rc);
}

/* ---- Certificate lists ------------------------------------------------------ */

static void* cert_stack_reader(BIO* bio, int format, void* ctx) {
    (void)ctx;
    return bio_to_cert_stack(bio, format);
}

STACK_OF(X509) * QEL_Param_X509StackOpen(QelPar* par, int mode) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    STACK_OF(X509)* certs =
        open_object(__func__, par, mode, QEL_PAR_CERTLIST, create_cert_stack, cert_stack_reader, NULL);
    QELINT_EXIT(certs);
}

int QEL_Param_X509StackClose(QelPar* par, int mode, STACK_OF(X509) * certs) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    int rc =
        close_object(__func__, par, mode, certs, QEL_PAR_CERTLIST, release_cert_stack, write_cert_stack, 0, NULL, NULL);
    QELINT_EXIT(rc);
}

/* ---- PKCS#7 --------------------------------------------------------------- */

static void* pkcs7_reader(BIO* bio, int format, void* ctx) {
    (void)ctx;
    return bio_to_pkcs7(bio, format);
}

PKCS7* QEL_Param_Pkcs7Open(QelPar* par, int mode) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    PKCS7* p7 = open_object(__func__, par, mode, QEL_PAR_PKCS7, create_pkcs7, pkcs7_reader, NULL);
    QELINT_EXIT(p7);
}

int QEL_Param_Pkcs7Close(QelPar* par, int mode, PKCS7* p7) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    int rc = close_object(__func__, par, mode, p7, QEL_PAR_PKCS7, release_pkcs7, write_pkcs7, 0, NULL, NULL);
    QELINT_EXIT(rc);
}
