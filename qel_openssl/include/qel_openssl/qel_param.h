#pragma once
/* QelPar: the input/output descriptor of the C layer.
 *
 * A descriptor names one source or destination of a higher operation
 * (signing, verification, encryption, chain checks): a file, a C stream, a
 * memory buffer, a BIO, or an OpenSSL object, with its format where one
 * applies. "Open" turns a descriptor into a BIO or an object, "close" hands
 * the result back to the descriptor (or releases it), so that every
 * operation is written once for all kinds of source and destination.
 *
 *   QelPar in = {der, derLength, QEL_PAR_MEMORY | QEL_PAR_DER};
 *   PKCS7 *p7 = QEL_Param_Pkcs7Open(&in, QEL_PAR_MODE_READ);
 *   ...
 *   QEL_Param_Pkcs7Close(&in, QEL_PAR_MODE_READ, p7);
 *
 * Ownership:
 * - memory data comes from OpenSSL's allocator (OPENSSL_malloc); a buffer
 *   written by a close is released with QEL_Param_MemFree;
 * - a C stream (kind 2) is closed when its BIO is released: after one open
 *   and close the FILE* belongs to nobody and must not be used again;
 * - a BIO (kind 4) stays the caller's;
 * - objects (kinds 5-8) stay the caller's: a read gives the very object
 *   (no copy) and a read-mode close leaves it alone; a write-mode close
 *   stores the produced object in data (length 8) and the caller owns it.
 *
 * Results: 0 / -1, or the object / NULL. Failures are written to the call
 * tracer ("<function>: parametry funkce" ...), OpenSSL's failures as the
 * OpenSSL error queue. Scopes are opened only in library mode 1. */
#include <stddef.h>
#include <stdint.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QelPar {
    void* data;     /* meaning depends on the kind (below) */
    int64_t length; /* byte count of memory data; 8 when an object was handed back */
    int32_t type;   /* kind in bits 0-3, format in bits 4-7 */
} QelPar;

/* Kinds (type & QEL_PAR_KIND_MASK). */
#define QEL_PAR_KIND_MASK 0x0F
#define QEL_PAR_FILE 0x01     /* data: NUL-terminated path */
#define QEL_PAR_STREAM 0x02   /* data: an open FILE* (closed by the close) */
#define QEL_PAR_MEMORY 0x03   /* data: OPENSSL_malloc'ed bytes, length their size */
#define QEL_PAR_BIO 0x04      /* data: BIO* owned by the caller */
#define QEL_PAR_KEY 0x05      /* data: EVP_PKEY* */
#define QEL_PAR_CERT 0x06     /* data: X509* */
#define QEL_PAR_CERTLIST 0x07 /* data: STACK_OF(X509)* */
#define QEL_PAR_PKCS7 0x08    /* data: PKCS7* */

/* Formats (type & QEL_PAR_FORMAT_MASK), for kinds 1-4. */
#define QEL_PAR_FORMAT_MASK 0xF0
#define QEL_PAR_PEM 0x10
#define QEL_PAR_DER 0x20
#define QEL_PAR_PKCS12 0x30  /* readers of keys, certificates and lists only */
#define QEL_PAR_TEXT 0x50    /* inspection outputs */
#define QEL_PAR_RAW 0x60     /* serial number as big-endian bytes */
#define QEL_PAR_DECIMAL 0x70 /* serial number as decimal text */

/* Modes of every open and close. */
#define QEL_PAR_MODE_READ 1  /* open: read an object; close: release it */
#define QEL_PAR_MODE_WRITE 2 /* open: a new empty object / a BIO for writing; close: write it */
#define QEL_PAR_MODE_NONE 3  /* open: nothing (NULL, no error); close: as mode 2 */

/* Releases the data of a memory descriptor (OPENSSL_free). data and length
 * keep their values: clear the descriptor before using it again. */
QEL_OPENSSL_EXPORT int QEL_Param_MemFree(QelPar* par);
/* Appends count bytes to a memory descriptor (count > 0). */
QEL_OPENSSL_EXPORT int QEL_Param_MemAddData(QelPar* par, const void* source, size_t count);

/* A BIO over a descriptor of kind 1-4: mode 1 reads (a memory BIO over the
 * data, without a copy), mode 2 writes (a new memory BIO for kind 3). NULL
 * for other kinds, for mode 3 and when the BIO cannot be made. */
QEL_OPENSSL_EXPORT BIO* QEL_Param_BioOpen(QelPar* par, int mode);
/* Releases the BIO (kinds 1-3; a kind-4 BIO is left alone). A memory
 * descriptor closed in mode 2 or 3 receives the written bytes in data and
 * length (an earlier data pointer is overwritten, not released). */
QEL_OPENSSL_EXPORT int QEL_Param_BioClose(QelPar* par, int mode, BIO* bio);

/* Private keys: PEM (cb / u as in OpenSSL's PEM functions; with a null cb,
 * u is the pass phrase), DER, PKCS#12 (reading only). A PEM key is written
 * encrypted with DES-EDE3-CBC when cb or u is given. A key file is readable
 * by its owner only: created with mode 0600, or an existing regular file
 * whose group and other permissions are removed first; a symbolic link, a
 * file with other names (hard links) or anything but a regular file at the
 * path is refused and left as it is. */
QEL_OPENSSL_EXPORT EVP_PKEY* QEL_Param_EvpOpen(QelPar* par, int mode, pem_password_cb* cb, void* u);
QEL_OPENSSL_EXPORT int QEL_Param_EvpClose(QelPar* par, int mode, pem_password_cb* cb, void* u, EVP_PKEY* key);

/* One certificate: PEM, DER, PKCS#12 (reading only, no pass phrase: the
 * certificate that belongs to the key). */
QEL_OPENSSL_EXPORT X509* QEL_Param_X509Open(QelPar* par, int mode);
QEL_OPENSSL_EXPORT int QEL_Param_X509Close(QelPar* par, int mode, X509* cert);

/* A list of certificates: PEM blocks, DER certificates or PKCS#12
 * structures back to back (reading). A source without certificates gives an
 * empty list. A write-mode close releases the list with its certificates. */
QEL_OPENSSL_EXPORT STACK_OF(X509) * QEL_Param_X509StackOpen(QelPar* par, int mode);
QEL_OPENSSL_EXPORT int QEL_Param_X509StackClose(QelPar* par, int mode, STACK_OF(X509) * certs);

/* A PKCS#7 structure: PEM or DER. A signedData is written with its
 * unsigned attributes in their stored order. */
QEL_OPENSSL_EXPORT PKCS7* QEL_Param_Pkcs7Open(QelPar* par, int mode);
QEL_OPENSSL_EXPORT int QEL_Param_Pkcs7Close(QelPar* par, int mode, PKCS7* p7);

#ifdef __cplusplus
}
#endif
