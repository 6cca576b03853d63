#pragma once
/* PKCS#7 signedData of the C layer: the layer's own templates over
 * OpenSSL's PKCS#7 structures, PEM and DER conversion, a signer with extra
 * signed and unsigned attributes, a size estimate, a signedData around a
 * signature value made elsewhere, verification with a finer failure code,
 * and the same operations on input/output descriptors (QelPar).
 *
 * The templates encode OpenSSL's PKCS7 objects (same memory layout) but
 * write both attribute lists of a signer as SEQUENCE OF: the unsigned
 * attributes come out in the order in which they are stored, where
 * OpenSSL's own encoder would sort them as a SET OF. Every PKCS#7 writer of
 * the layer (descriptors, PEM, QEL_Simple_i2d_PKCS7) uses them for a
 * signedData.
 *
 * Flags are OpenSSL's PKCS7_* flags plus QEL_PKCS7_NOKEYCHECK. A flags value
 * of 0 means PKCS7_BINARY (0x80) for the signer, the verifier and the
 * descriptor operations, not for the size estimate. */
#include <stddef.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "qel_openssl/qel_openssl_export.h"
#include "qel_openssl/qel_param.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Skip the check that the private key belongs to the signer certificate
 * (keys that OpenSSL cannot compare, such as card keys). */
#define QEL_PKCS7_NOKEYCHECK 0x1000000

/* ---- Templates ------------------------------------------------------------
 * MY_PKCS7_SIGNER_INFO: SignerInfo with [0] and [1] IMPLICIT SEQUENCE OF
 * Attribute; releasing it releases the signer's key reference too.
 * MY_PKCS7_SIGNED: SignedData over MY_PKCS7_SIGNER_INFO.
 * QEL_PKCS7_SIGNED: ContentInfo whose content is a MY_PKCS7_SIGNED. Only a
 * signedData is accepted: decoding another content type fails, and so does
 * encoding an OpenSSL PKCS7 of another type. Free what d2i_QEL_PKCS7_SIGNED
 * gives with QEL_PKCS7_SIGNED_free (PKCS7_free works too). */
typedef PKCS7_SIGNER_INFO MY_PKCS7_SIGNER_INFO;
typedef PKCS7_SIGNED MY_PKCS7_SIGNED;
typedef PKCS7 QEL_PKCS7_SIGNED;

DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, MY_PKCS7_SIGNER_INFO)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, MY_PKCS7_SIGNED)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, QEL_PKCS7_SIGNED)
DECLARE_ASN1_NDEF_FUNCTION_attr(QEL_OPENSSL_EXPORT, QEL_PKCS7_SIGNED)
DECLARE_ASN1_DUP_FUNCTION_attr(QEL_OPENSSL_EXPORT, QEL_PKCS7_SIGNED)
QEL_OPENSSL_EXPORT
int i2d_QEL_PKCS7_SIGNED_bio(BIO* bio, const QEL_PKCS7_SIGNED* p7);

/* ---- Conversions ---------------------------------------------------------- */

/* PEM text (malloc'ed). 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_PKCS7_Int2PEM(PKCS7* p7, char** pem);
/* The first PEM PKCS#7 block of the text: its DER (malloc'ed, with length)
 * and/or the structure. 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_PKCS7_PEM2DER(const char* pem, unsigned char** der, long* length, PKCS7** p7);
/* DER in a zero-filled malloc'ed buffer one byte longer than the encoding
 * (*length, when given, excludes that byte); NULL when the encoding fails or
 * is empty. */
QEL_OPENSSL_EXPORT unsigned char* QEL_Simple_i2d_PKCS7(const PKCS7* p7, size_t* length);

/* ---- Signing ---------------------------------------------------------------- */

/* Signs the data (PKCS7_sign's steps) and adds copies of the extra signed
 * and unsigned attributes (either list may be NULL) in list order. With
 * PKCS7_STREAM or PKCS7_PARTIAL the structure is returned unfinished. A new
 * PKCS7, or NULL. */
QEL_OPENSSL_EXPORT PKCS7* QEL_PKCS7_Sign(X509* signer, EVP_PKEY* key, STACK_OF(X509) * certs, BIO* data, int flags,
                                         const EVP_MD* md, STACK_OF(X509_ATTRIBUTE) * signedAttrs,
                                         STACK_OF(X509_ATTRIBUTE) * unsignedAttrs);

/* Upper estimate of the DER size of the signature QEL_PKCS7_Sign would make
 * with the same arguments (reads the data BIO unless PKCS7_DETACHED), or -1.
 * Flags 0 are not taken as PKCS7_BINARY here: the data counts with the
 * larger of its binary and its line-end-converted size, so that the
 * estimate also holds for a CMS signer given flags 0. With PKCS7_NOATTR and
 * extra signed attributes the message digest and signing time that signing
 * adds to them are counted too. An unsigned-attribute list that is given but
 * empty still counts its (empty) attribute block. */
QEL_OPENSSL_EXPORT long QEL_PKCS7_GetSignSize(X509* signer, EVP_PKEY* key, STACK_OF(X509) * certs, BIO* data, int flags,
                                              const EVP_MD* md, STACK_OF(X509_ATTRIBUTE) * signedAttrs,
                                              STACK_OF(X509_ATTRIBUTE) * unsignedAttrs);

/* A signedData around a signature value made elsewhere: one signer (version
 * 1, no signed attributes) with the digest and signature algorithms (NULL
 * parameters) and the bytes of the signature BIO; a data content with the
 * bytes of the content BIO, or detached without one or with
 * PKCS7_DETACHED; the certificate and the extra certificates unless
 * PKCS7_NOCERTS. A new PKCS7, or NULL. */
QEL_OPENSSL_EXPORT PKCS7* QEL_PKCS7_Create_EncryptedDigest(X509* cert, STACK_OF(X509) * certs, int digestNid,
                                                           BIO* content, int signatureNid, BIO* signature, int flags);
/* Verifies the signature value over the digest bytes with the certificate's
 * public key (signature digest = digestNid): 1 valid, 0 invalid, -1 error. */
QEL_OPENSSL_EXPORT int QEL_PKCS7_Verify_EncyptedDigest(X509* cert, int digestNid, BIO* digest, BIO* signature);

/* ---- Verification ------------------------------------------------------------ */

/* Verification results. */
#define QEL_PKCS7_VERIFY_OK 0
#define QEL_PKCS7_VERIFY_ERROR (-1)   /* bad arguments or internal failure */
#define QEL_PKCS7_VERIFY_INVALID (-2) /* the signer chains hold, the signature or content does not */
#define QEL_PKCS7_VERIFY_CHAIN (-3)   /* a signer's certificate chain fails */
#define QEL_PKCS7_VERIFY_INPUT (-4)   /* the PKCS#7 input cannot be opened (descriptor form) */
#define QEL_PKCS7_VERIFY_ARGS                                     \
    (-5) /* no trusted certificates without PKCS7_NOVERIFY, or an \
            input/output that cannot be opened */

/* Verifies the structure with OpenSSL (CRLs are not checked), writing the
 * content to out (may be NULL). trusted may be NULL only with
 * PKCS7_NOVERIFY; paramName names OpenSSL's verification parameters
 * ("pkcs7" when NULL). On success copies of the signer certificates are
 * appended to signers (when given). 0, -1, -2, -3 or -5. */
QEL_OPENSSL_EXPORT int QEL_PKCS7_Verify(BIO* out, STACK_OF(X509) * signers, PKCS7* p7, BIO* indata,
                                        STACK_OF(X509) * trusted, STACK_OF(X509) * certs, int flags,
                                        const char* paramName);

/* ---- Operations on descriptors ---------------------------------------------- */

/* Signs the data descriptor; the result goes through out in mode 3 (PEM or
 * DER, or the object for a kind-8 descriptor). 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_PKCS7_Sign_QelPar(QelPar* out, QelPar* data, QelPar* signer, QelPar* key,
                                             pem_password_cb* cb, void* u, QelPar* certs, int flags, const EVP_MD* md,
                                             STACK_OF(X509_ATTRIBUTE) * signedAttrs,
                                             STACK_OF(X509_ATTRIBUTE) * unsignedAttrs);
/* Verification with the codes of QEL_PKCS7_Verify plus -4 and -5. content
 * and signersOut are optional outputs (signersOut receives the signer
 * certificates, an empty list when verification fails). */
QEL_OPENSSL_EXPORT int QEL_PKCS7_Verify_QelPar2(QelPar* content, QelPar* signersOut, QelPar* p7, QelPar* indata,
                                                QelPar* trusted, QelPar* certs, int flags, const char* paramName);
/* The same, every non-zero code becoming -1. */
QEL_OPENSSL_EXPORT int QEL_PKCS7_Verify_QelPar(QelPar* content, QelPar* signersOut, QelPar* p7, QelPar* indata,
                                               QelPar* trusted, QelPar* certs, int flags, const char* paramName);
/* envelopedData (DES-EDE3-CBC) for the recipients, written as PEM or DER by
 * the output's format. 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_PKCS7_Encrypt_QelPar(QelPar* out, QelPar* data, QelPar* recipients, int flags);
/* Decrypts an envelopedData into out. A file output is written as a private
 * key is (see QEL_Param_EvpClose). 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_PKCS7_Decrypt_QelPar(QelPar* out, QelPar* p7, QelPar* cert, QelPar* key, pem_password_cb* cb,
                                                void* u, int flags);
/* Inspection: the content type's NID (type), and for *index >= 0 the
 * issuer (DER 0x20 or one-line text 0x50), serial number (DER 0x20, hex
 * text 0x50, big-endian bytes 0x60, decimal text 0x70) and the matching
 * certificate's subject of signer or recipient number *index; *index then
 * holds the number of entries. A negative *index stores the number of
 * entries and returns -1. Every output is optional. 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_PKCS7_GetInfo_QelPar(QelPar* p7, QelPar* issuer, QelPar* serial, QelPar* subject, int* index,
                                                int* type);

#ifdef __cplusplus
}
#endif
