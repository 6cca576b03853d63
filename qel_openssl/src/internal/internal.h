#pragma once
/* Helpers shared by the sources of the C layer (prefix QELint_): tracer
 * scopes, the subject log mask, PEM/DER conversion, reading BIOs, ASN.1
 * string and object copies, hashing and regular-expression matching.
 *
 * Nothing here is exported from libTolvane.so. This header is kept stable:
 * helpers are added, never renamed. */
#include <stddef.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "qel_bt/qel_bt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Tracer scopes -------------------------------------------------------
 * Every public function of the layer opens a scope under its own name and
 * closes it on every return:
 *
 *     int QEL_Foo(void *p) {
 *         QELINT_BT_ENTER();
 *         if (p == NULL) { qel_bt_err_msg("parametry funkce"); QELINT_BT_RETURN(-1); }
 *         ...
 *         QELINT_BT_RETURN(0);
 *     }
 *
 * After a failed OpenSSL call, QELINT_BT_ERR_OPENSSL() records the error
 * mark and the tracer extension of key 1 (the OpenSSL error queue) with the
 * current line. */
#define QELINT_BT_KEY_OPENSSL 1

#define QELINT_BT_ENTER() \
    QEL_BT_RECORD* const qelint_bt_scope_ = qel_bt_enter_internal(__FILE_NAME__, __LINE__, __func__)
#define QELINT_BT_LEAVE() qel_bt_leave(qelint_bt_scope_, 0)
#define QELINT_BT_RETURN(value) \
    do {                        \
        QELINT_BT_LEAVE();      \
        return (value);         \
    } while (0)
#define QELINT_BT_RETURN_VOID() \
    do {                        \
        QELINT_BT_LEAVE();      \
        return;                 \
    } while (0)
#define QELINT_BT_ERR_OPENSSL()                   \
    do {                                          \
        qel_bt_save_lineno_internal(__LINE__);    \
        qel_bt_err_extmsg(QELINT_BT_KEY_OPENSSL); \
    } while (0)
#define QELINT_BT_MSG_OPENSSL()                \
    do {                                       \
        qel_bt_save_lineno_internal(__LINE__); \
        qel_bt_extmsg(QELINT_BT_KEY_OPENSSL);  \
    } while (0)

/* ---- Process-wide modes (set through QEL_OpenSSL_SetLibraryMode and
 * QEL_OpenSSL_SetLogging) ------------------------------------------------- */
extern int g_iQEL_OpenSSL_LibraryMode;
extern const char* g_pcQEL_OpenSSL_LogCertSubjectMask;

/* Allocation of the layer's own result buffers: abort() when memory is out. */
void* QELint_Malloc(size_t size);
void* QELint_Calloc(size_t count, size_t size);
char* QELint_Strdup(const char* text);

/* 0 log no subjects, 1 log only subjects that match the mask, 2 log all. */
int QELint_Log_CertSubjectMask_GetLevel(void);
/* 2 in mode 1 or for the mask "*"; 1 when the subject contains the mask;
 * 0 otherwise (also for a NULL mask). */
int QELint_Log_CertSubjectMask_Match(const char* subject);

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
