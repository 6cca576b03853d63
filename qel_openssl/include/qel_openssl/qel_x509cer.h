#pragma once
/* Certificate helpers of the C layer: PEM and DER conversion, the validity
 * test, chain verification with an error-collecting callback, the split of
 * CA certificates into self-signed and other ones, the fingerprint of the
 * authority's user identifier with the key identifiers, and a self-signed
 * certificate for a software key.
 *
 * Results: 0 / -1 (the validity test and the fingerprint also 1), or a new
 * object / NULL. Buffers and texts handed out are freed with free(). Lists
 * are OpenSSL certificate stacks owned by the caller. */
#include <stddef.h>
#include <time.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "qel_openssl/qel_openssl_export.h"
#include "qel_openssl/qel_param.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Certificates keep the bytes they were read from. A certificate decoded
 * by this layer (QEL_X509Cer_Decode, QEL_Simple_d2i_X509, the conversions
 * below) carries the bytes the decoding read, and the layer's encoders
 * (QEL_Simple_i2d_X509, QEL_X509Cer_Int2PEM, QEL_X509Cer_DER2PEM) hand
 * out those bytes, not OpenSSL's encoding of the decoded certificate,
 * which can differ from them and need not decode again. A certificate
 * with kept bytes is not to be changed: they would no longer describe it.
 * A certificate decoded elsewhere keeps nothing and is encoded by OpenSSL.
 *
 * A certificate from at most `length` bytes at *der, in d2i form: *der is
 * moved past the bytes read, which the certificate keeps; NULL on failure
 * (not traced). */
QEL_OPENSSL_EXPORT X509* QEL_X509Cer_Decode(const unsigned char** der, long length);
/* The bytes the certificate was decoded from, with their length; they
 * belong to the certificate and live as long as it does. NULL when it
 * keeps none. */
QEL_OPENSSL_EXPORT const unsigned char* QEL_X509Cer_KeptDER(const X509* cert, long* length);
/* A duplicate: decoded again from the kept bytes (X509_dup would go through
 * OpenSSL's encoding and lose them), else X509_dup; NULL on failure (not
 * traced). */
QEL_OPENSSL_EXPORT X509* QEL_X509Cer_Dup(const X509* cert);

/* PEM text of the certificate (malloc'ed): its kept bytes, else OpenSSL's
 * encoding. */
QEL_OPENSSL_EXPORT int QEL_X509Cer_Int2PEM(X509* cert, char** pem);
/* Decodes DER; gives the PEM text and/or the certificate (either may be
 * NULL). The PEM block wraps the certificate's bytes as given (as far as the
 * decoding read them), not OpenSSL's encoding of the decoded certificate,
 * which can differ from them and need not decode again. */
QEL_OPENSSL_EXPORT int QEL_X509Cer_DER2PEM(const unsigned char* der, long length, char** pem, X509** cert);
/* The first PEM certificate of the text as DER (malloc'ed, with length;
 * the block's bytes as far as the decoding read them) and/or as a
 * certificate. */
QEL_OPENSSL_EXPORT int QEL_X509Cer_PEM2DER(const char* pem, unsigned char** der, long* length, X509** cert);
/* A decoded certificate that keeps its bytes, or NULL (not traced). */
QEL_OPENSSL_EXPORT X509* QEL_Simple_d2i_X509(const unsigned char* der, long length);
/* DER (the kept bytes, else OpenSSL's encoding) in a zero-filled malloc'ed
 * buffer one byte longer than the encoding (*length, when given, excludes
 * that byte), or NULL (not traced). */
QEL_OPENSSL_EXPORT unsigned char* QEL_Simple_i2d_X509(const X509* cert, size_t* length);

/* 0 when the time (seconds since 1970, 0 = now) lies inside the validity
 * period, 1 outside it, -1 on errors (also for a malformed time). */
QEL_OPENSSL_EXPORT int QEL_X509Cer_CheckValidity(X509* cert, time_t when);

/* Check time of QEL_X509Cer_Verify: now, or the certificate's notBefore. */
#define QEL_X509CER_TIME_NOW 0
#define QEL_X509CER_TIME_NOTBEFORE (-1)

/* Verifies the certificate's chain to one of the trusted certificates
 * (intermediates may be NULL) with OpenSSL's "default" parameters, strict
 * X.509 checks and the check of self-signed signatures, at the given time
 * (0 now, -1 the certificate's notBefore, else seconds since 1970). Each
 * verification error is queued as an OpenSSL X.509 error whose data reads
 * "funkce='verify_cb' chyba='<reason>'". 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_X509Cer_Verify(X509* cert, STACK_OF(X509) * trusted, STACK_OF(X509) * intermediates,
                                          long when);
/* The same over descriptors, at the current time (intermediates may be
 * NULL). */
QEL_OPENSSL_EXPORT int QEL_X509Cer_Verify_QelPar(QelPar* cert, QelPar* trusted, QelPar* intermediates);

/* Puts each certificate whose signature verifies with its own key on the
 * self-signed list and every other one on the other list. The certificates
 * are shared (no references taken). 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_X509Cer_SplitCaCerts(STACK_OF(X509) * certs, STACK_OF(X509) * selfSigned,
                                                STACK_OF(X509) * others);

/* SHA-256 over the authority's user identifier, the authority and subject
 * key identifiers (upper-case hex) and the custom identifier, joined: the
 * user identifier is the first subjectAltName other-name of the user-ID
 * type, else the first subject serialNumber beginning "QEL - " without that
 * prefix. Writes 32 bytes to out (outSize >= 32). 0, 1 when the
 * certificate lacks one of the parts, -1 on errors. */
QEL_OPENSSL_EXPORT int QEL_X509Cer_SHA256_UidAkidSkid(X509* cert, const char* customId, unsigned char* out,
                                                      long outSize);

/* A self-signed version-3 certificate for an RSA or EC key: serial number
 * from the text (decimal, or hexadecimal after "0x"), subject from the
 * (OID text, value) pairs ended by a NULL OID, valid from now for `days`
 * days (365 when 0), with a subject key identifier, signed with SHA-256.
 * NULL on failure. */
QEL_OPENSSL_EXPORT X509* QEL_X509Cer_CreateSelfSigned(EVP_PKEY* key, const char* serial, const char* const* subject,
                                                      unsigned int days);

#ifdef __cplusplus
}
#endif
