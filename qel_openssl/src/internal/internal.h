#pragma once
/* Helpers shared by the sources of the C layer (prefix QELint_): the
 * layer's conventions and their macros, the subject log mask, PEM/DER
 * conversion, reading BIOs, ASN.1 string and object copies, hashing and
 * regular-expression matching.
 *
 * Nothing here is exported from libTolvane.so. */
#include <stddef.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "qel_bt/qel_bt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- C layer conventions -------------------------------------------------
 * Every source of the layer follows these rules.
 *
 * Results. A function gives 0 for success and -1 for failure, or the new
 * object and NULL, unless its header documents other values (counts,
 * verdicts). One kind of failure gives one result across the layer: wrong
 * arguments, input that does not decode and a failed OpenSSL call all end
 * in -1 (NULL) and never in a value that also means success.
 *
 * One exit. A function that can fail declares the resources it owns at its
 * top, initialised to NULL, and leaves through one exit: the label `err:`,
 * which frees them in reverse order of acquisition. The success path sets
 * the result (handing an object out clears its local first) and falls
 * through to the same label. The tracer scope is opened as the first
 * statement (QELINT_ENTER) and closed only at that exit (QELINT_EXIT):
 *
 *     int QEL_Foo(const char *text, X509 **out) {
 *         QELINT_ENTER();
 *         int rc = -1;
 *         X509 *cert = NULL;
 *         QELINT_CHECK(text != NULL && out != NULL, "parametry funkce");
 *         QELINT_CHECK_OSSL((cert = X509_new()) != NULL);
 *         ...
 *         *out = cert;
 *         cert = NULL;
 *         rc = 0;
 *     err:
 *         X509_free(cert);
 *         QELINT_EXIT(rc);
 *     }
 *
 * Checks. A check that ends the function records why and jumps to `err`:
 * QELINT_CHECK(cond, format, ...) for a failure of the layer's own (the
 * text is written as an error), QELINT_CHECK_OSSL(cond) after an OpenSSL
 * call (OpenSSL's error queue is written as an error); QELINT_FAIL and
 * QELINT_FAIL_OSSL do the same without a condition. Static helpers without
 * a scope use the same checks towards their own `err:` label.
 *
 * OpenSSL's error queue. The function that sees an OpenSSL call fail records
 * the queue, once, as the tracer's extension 1 with the error mark and the
 * line (QELINT_CHECK_OSSL, or QELINT_RECORD_OSSL in a helper that hands the
 * failure to its caller). A caller of a layer function that failed adds
 * context (a text, QELINT_CHECK), never a second copy of the queue. The
 * layer registers extension 1 itself, the first time it records: its
 * provider writes every entry into the trace and takes it off the queue, so
 * the queue is empty after a traced failure and no entry is reported twice.
 * With the tracer dormant (the host has not called qel_bt_init) nothing is
 * recorded and the entries stay in the queue: the caller reads them there
 * (a wrong pass phrase shows only there) and clears them when it reports
 * the failure.
 *
 * Names. Exported functions carry the component prefix (QEL_..., with the
 * names OpenSSL's conventions give ASN.1 types: d2i_QEL_..., i2r_...);
 * helpers shared by several sources of the layer are QELint_...; a helper
 * of one source is static and named in lower_snake_case. Pointers are
 * declared `T* name`. */
#define QELINT_BT_KEY_OPENSSL 1

/* Opens the function's scope under its name. */
#define QELINT_ENTER() QEL_BT_RECORD* const qelint_scope_ = qel_bt_enter_internal(__FILE_NAME__, __LINE__, __func__)
/* Opens the scope only when `cond` holds (functions traced in full only in
 * library mode 1); the exit closes it either way. */
#define QELINT_ENTER_IF(cond) \
    QEL_BT_RECORD* const qelint_scope_ = (cond) ? qel_bt_enter_internal(__FILE_NAME__, __LINE__, __func__) : NULL
/* Closes the scope and returns: the one exit, after the `err:` label. */
#define QELINT_EXIT(value)              \
    do {                                \
        qel_bt_leave(qelint_scope_, 0); \
        return (value);                 \
    } while (0)
#define QELINT_EXIT_VOID()              \
    do {                                \
        qel_bt_leave(qelint_scope_, 0); \
        return;                         \
    } while (0)

/* Records the OpenSSL error queue as an error at this line (no jump). */
#define QELINT_RECORD_OSSL() QELint_RecordOpensslQueue(__LINE__)
/* Our own failure: the text (printf format) as an error, then `err`. */
#define QELINT_FAIL(...)             \
    do {                             \
        qel_bt_err_msg(__VA_ARGS__); \
        goto err;                    \
    } while (0)
/* A failed OpenSSL call: the queue as an error, then `err`. */
#define QELINT_FAIL_OSSL()    \
    do {                      \
        QELINT_RECORD_OSSL(); \
        goto err;             \
    } while (0)
#define QELINT_CHECK(cond, ...)       \
    do {                              \
        if (!(cond))                  \
            QELINT_FAIL(__VA_ARGS__); \
    } while (0)
#define QELINT_CHECK_OSSL(cond) \
    do {                        \
        if (!(cond))            \
            QELINT_FAIL_OSSL(); \
    } while (0)

/* Writes OpenSSL's error queue into the trace as an error (extension 1,
 * registered on first use while the tracer runs); `line` is the source line
 * shown with it. The written entries leave the queue. */
void QELint_RecordOpensslQueue(int line);

/* ---- Process-wide modes (set through QEL_OpenSSL_SetLibraryMode and
 * QEL_OpenSSL_SetLogging) ------------------------------------------------- */
extern int g_iQEL_OpenSSL_LibraryMode;
extern const char* g_pcQEL_OpenSSL_LogCertSubjectMask;

/* Allocation of the layer's own result buffers: abort() when memory is out. */
void* QELint_Malloc(size_t size);
void* QELint_Calloc(size_t count, size_t size);
void* QELint_Realloc(void* block, size_t size);
char* QELint_Strdup(const char* text);

/* 0 log no subjects, 1 log only subjects that match the mask, 2 log all. */
int QELint_Log_CertSubjectMask_GetLevel(void);
/* 2 in mode 1 or for the mask "*"; 1 when the subject contains the mask;
 * 0 otherwise (also for a NULL mask). */
int QELint_Log_CertSubjectMask_Match(const char* subject);

/* A PEM pass-phrase callback that never prompts: it reports that no pass
 * phrase is available. Used where OpenSSL would otherwise read one from the
 * terminal. */
int QELint_NoPassPhrase(char* buf, int size, int rwflag, void* u);

/* PEM writer and reader signatures as OpenSSL declares them for each type;
 * the object is passed untyped. */
typedef int (*QELINT_PEM_WRITE_FN)(BIO* out, void* object);
typedef void* (*QELINT_PEM_READ_FN)(BIO* in, void** object, pem_password_cb* cb, void* u);
typedef void (*QELINT_FREE_FN)(void* object);
/* Decoder from DER (QEL_Simple_d2i_X509 style): a new object or NULL. */
typedef void* (*QELINT_D2I_FN)(const unsigned char* der, long length);
/* Encoder to DER (QEL_Simple_i2d_X509 style): a new buffer holding the
 * encoding (its length in *length), or NULL. */
typedef unsigned char* (*QELINT_I2D_FN)(const void* object, size_t* length);

/* The object as PEM text (strdup'ed into *pem): 0 / -1. */
int QELint_Int2Pem(QELINT_PEM_WRITE_FN writer, void* object, char** pem);
/* DER bytes to PEM text and/or object: 0 / -1. */
int QELint_Der2Pem(QELINT_PEM_WRITE_FN writer, QELINT_FREE_FN release, QELINT_D2I_FN decoder, const unsigned char* der,
                   long length, char** pem, void** object);
/* The first PEM object of the text to DER bytes and/or object: 0 / -1. */
int QELint_Pem2Der(QELINT_PEM_READ_FN reader, QELINT_FREE_FN release, QELINT_I2D_FN encoder, const char* pem,
                   unsigned char** der, long* length, void** object);

/* Decoder in OpenSSL's d2i form: a new object read from at most `length`
 * bytes at *der, with *der moved past the bytes it read; NULL on failure. */
typedef void* (*QELINT_D2I_NEXT_FN)(const unsigned char** der, long length);
/* The conversions of signed objects (certificates, requests) keep their
 * bytes: a PEM block wraps the bytes the decoding read, and the DER of a PEM
 * block is those bytes of its content. Decoding and encoding again need not
 * give the same bytes (OpenSSL writes a zero-length constructed parameter
 * back as end-of-contents and then refuses its own output), and the bytes
 * are what the signature and the fingerprint cover.
 * DER bytes to a PEM block named pemName and/or the object: 0 / -1. */
int QELint_Der2PemKeepingBytes(const char* pemName, QELINT_D2I_NEXT_FN decoder, QELINT_FREE_FN release,
                               const unsigned char* der, long length, char** pem, void** object);
/* The first PEM block named pemName in the text (OpenSSL's name matching, no
 * pass phrase) to DER bytes (malloc'ed, one zero byte behind them) and/or
 * the object: 0 / -1. */
int QELint_Pem2DerKeepingBytes(const char* pemName, QELINT_D2I_NEXT_FN decoder, QELINT_FREE_FN release, const char* pem,
                               unsigned char** der, long* length, void** object);

/* Reads the BIO to its end (until the first read shorter than 4096 bytes):
 * the byte count, the bytes in *buffer (malloc'ed, NULL when nothing was
 * read) when buffer is given; -1 on a read error. */
int QELint_Bio2Mem(BIO* bio, unsigned char** buffer);

/* The string's length; with out, a malloc'ed copy (not terminated). */
int QELint_Asn1OctetString2Mem(const ASN1_STRING* string, unsigned char** out);
/* The string's length; with out, a calloc'ed, terminated copy. */
int QELint_Asn1String2Str(const ASN1_STRING* string, char** out);
/* The length of the object's dotted OID text (never a name); with out, a
 * calloc'ed copy. 0 when the text cannot be made. */
int QELint_Asn1Object2Str(const ASN1_OBJECT* object, char** out);

/* Digest of the data with SHA-1, SHA-256, SHA-384 or SHA-512 (by NID),
 * malloc'ed into *out: its length, or -1. */
int QELint_Hash(const void* data, size_t length, int nid, unsigned char** out);

/* 0 when the POSIX extended regular expression matches somewhere in the
 * text, 1 when it does not, -1 on error. */
int QELint_ReqExMatch(const char* text, const char* pattern);

/* A new, not critical extension of the NID whose value is the DER of
 * `value` under `item`. NULL (OpenSSL error queue traced) on failure; the
 * value is not released. */
X509_EXTENSION* QELint_X509Ext_CreateFromItem(int nid, const ASN1_ITEM* item, const void* value);

/* Registration flag of the layer's objects: 1 once QEL_Obj_AddAll has
 * registered all of them, 0 at load and after QEL_OpenSSL_Crypto_Cleanup. */
extern int g_iQEL_Obj_AddOll;

/* Makes sure the layer's objects are registered with OpenSSL (registers
 * them when the registration flag is 0): 0 / -1. */
int QELint_Obj_Ensure(void);

#ifdef __cplusplus
}
#endif
