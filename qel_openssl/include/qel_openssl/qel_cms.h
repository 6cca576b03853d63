#pragma once
/* CMS helpers of the C layer: the RFC 5652 CertificateChoices type, copies
 * of a ContentInfo, PEM/DER conversion, removal of attribute certificates
 * from a signedData and verification against a digest computed beforehand.
 *
 * OpenSSL 3.0 keeps its own CertificateChoices item private, so the layer has
 * its own (QEL_CMS_CertificateChoices); OpenSSL 3.0 has no CMS_ContentInfo_dup
 * of its own in the public interface but later versions do, so ours carries
 * the QEL_ prefix. */
#include <stddef.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h> /* before cms.h: declares the CMS PEM functions */
#include <openssl/cms.h>
#include <openssl/x509.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Alternatives of CertificateChoices. */
#define QEL_CMS_CERTCHOICE_CERT 0
#define QEL_CMS_CERTCHOICE_EXCERT 1
#define QEL_CMS_CERTCHOICE_V1ACERT 2
#define QEL_CMS_CERTCHOICE_V2ACERT 3
#define QEL_CMS_CERTCHOICE_OTHER 4

/* CertificateChoices ::= CHOICE { certificate Certificate,
 *   extendedCertificate [0] IMPLICIT, v1AttrCert [1] IMPLICIT,
 *   v2AttrCert [2] IMPLICIT, other [3] IMPLICIT }.
 * Alternatives other than the certificate are kept as their whole encoding
 * (tag included), so they re-encode byte for byte. */
typedef struct QEL_CMS_CertificateChoices_st {
    int type;
    union {
        X509* certificate;
        ASN1_STRING* extendedCertificate;
        ASN1_STRING* v1AttrCert;
        ASN1_STRING* v2AttrCert;
        ASN1_STRING* other;
    } d;
} QEL_CMS_CertificateChoices;

QEL_OPENSSL_EXPORT QEL_CMS_CertificateChoices* QEL_CMS_CertificateChoices_new(void);
QEL_OPENSSL_EXPORT void QEL_CMS_CertificateChoices_free(QEL_CMS_CertificateChoices* a);
QEL_OPENSSL_EXPORT QEL_CMS_CertificateChoices* d2i_QEL_CMS_CertificateChoices(QEL_CMS_CertificateChoices** a,
                                                                              const unsigned char** in, long len);
QEL_OPENSSL_EXPORT int i2d_QEL_CMS_CertificateChoices(const QEL_CMS_CertificateChoices* a, unsigned char** out);
QEL_OPENSSL_EXPORT const ASN1_ITEM* QEL_CMS_CertificateChoices_it(void);

/* OtherRevocationInfoFormat ::= SEQUENCE { otherRevInfoFormat OBJECT
 * IDENTIFIER, otherRevInfo ANY DEFINED BY otherRevInfoFormat } (RFC 5652,
 * 10.2.1); with id-ri-ocsp-response (1.3.6.1.5.5.7.16.2) the value is a
 * whole OCSPResponse (RFC 5940). OpenSSL 3.0 keeps its own item private.
 * In a RevocationInfoChoices it is the [1] IMPLICIT alternative: its first
 * octet is 0xA1 there instead of 0x30. */
typedef struct QEL_CMS_OtherRevocationInfoFormat_st {
    ASN1_OBJECT* otherRevInfoFormat;
    ASN1_TYPE* otherRevInfo; /* OPTIONAL */
} QEL_CMS_OtherRevocationInfoFormat;

DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, QEL_CMS_OtherRevocationInfoFormat)

/* A copy made through encoding and decoding, or NULL. */
QEL_OPENSSL_EXPORT CMS_ContentInfo* QEL_CMS_ContentInfo_dup(const CMS_ContentInfo* cms);

/* PEM text of the ContentInfo (malloc'ed into *pem): 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_CMS_Int2PEM(CMS_ContentInfo* cms, char** pem);
/* DER to PEM text and/or decoded structure (either out may be NULL): 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_CMS_DER2PEM(const unsigned char* der, long length, char** pem, CMS_ContentInfo** cms);
/* The first PEM CMS block of the text as DER (malloc'ed) and/or structure:
 * 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_CMS_PEM2DER(const char* pem, unsigned char** der, long* length, CMS_ContentInfo** cms);

/* Decoded ContentInfo or NULL. */
QEL_OPENSSL_EXPORT CMS_ContentInfo* QEL_Simple_d2i_CMS_ContentInfo(const unsigned char* der, long length);
/* The DER in a zero-filled malloc'ed buffer one byte longer than the
 * encoding (*length without that byte), or NULL. */
QEL_OPENSSL_EXPORT unsigned char* QEL_Simple_i2d_CMS_ContentInfo(const CMS_ContentInfo* cms, size_t* length);

/* A new ContentInfo: a copy of the signedData without the attribute
 * certificates (v1 and v2) of its certificate set; everything else keeps its
 * encoding and order. NULL on failure. The argument is not changed. */
QEL_OPENSSL_EXPORT CMS_ContentInfo* QEL_CMS_SignedData_RemoveAttributeCertificates(const CMS_ContentInfo* cms);

/* The same on encoded bytes, without decoding them: the number of attribute
 * certificates removed, or -1 when `der` is not a definite-length signedData
 * ContentInfo. When some were removed, *out receives the new encoding
 * (OPENSSL_free) and *outLength its length; with none removed *out stays
 * NULL, as the bytes need no change. */
QEL_OPENSSL_EXPORT int QEL_CMS_SignedData_RemoveAttributeCertificatesDer(const unsigned char* der, size_t length,
                                                                         unsigned char** out, size_t* outLength);

/* Verifies a signedData like CMS_verify, with the content digest of each
 * signer read from `hash` (one read of at most 64 bytes per signer, in
 * signer order) instead of the content. Flags are OpenSSL's CMS flags
 * CMS_NO_CONTENT_VERIFY, CMS_NO_ATTR_VERIFY, CMS_NOINTERN, CMS_NO_SIGNER_CERT_VERIFY
 * and CMS_NOCRL. 1 verified, 0 not. */
QEL_OPENSSL_EXPORT int QEL_CMS_VerifyByHash(CMS_ContentInfo* cms, STACK_OF(X509) * certs, X509_STORE* store, BIO* hash,
                                            unsigned int flags);

#ifdef __cplusplus
}
#endif
