#pragma once
/* PKCS#10 requests and public keys: PEM and DER, the main items of a
 * request, the subject key identifier, one attribute, and a request built in
 * pieces (request info, subject components, signature algorithm and a
 * signature made elsewhere).
 *
 * The request info (CertificationRequestInfo: version, subject, public key,
 * attributes) is the type QEL_X509_REQ_INFO. OpenSSL keeps its own request
 * info private, so the layer has its own type and its own prefixed functions
 * for it (QEL_X509_REQ_INFO_*); a request's embedded info is reached with
 * QEL_X509_REQ_get0_X509_REQ_INFO and is changed in place through it.
 *
 * Results: 0 / -1 (GetSKID and GetAttribute: 1 for a missing item), or a
 * new object / NULL. Texts and buffers handed out are freed with free(),
 * OpenSSL objects with their OpenSSL free function, request infos with
 * QEL_X509_REQ_INFO_free. */
#include <stddef.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qel_x509_req_info_st QEL_X509_REQ_INFO;

/* ---- Request info ------------------------------------------------------- */

QEL_OPENSSL_EXPORT QEL_X509_REQ_INFO* QEL_X509_REQ_INFO_new(void);
QEL_OPENSSL_EXPORT void QEL_X509_REQ_INFO_free(QEL_X509_REQ_INFO* info);
/* DER of the CertificationRequestInfo, OpenSSL's i2d conventions. */
QEL_OPENSSL_EXPORT int i2d_QEL_X509_REQ_INFO(QEL_X509_REQ_INFO* info, unsigned char** out);
/* Decodes one CertificationRequestInfo; OpenSSL's d2i conventions. */
QEL_OPENSSL_EXPORT QEL_X509_REQ_INFO* d2i_QEL_X509_REQ_INFO(QEL_X509_REQ_INFO** info, const unsigned char** in,
                                                            long length);

/* The request's embedded info (not a copy); NULL for a null request. */
QEL_OPENSSL_EXPORT QEL_X509_REQ_INFO* QEL_X509_REQ_get0_X509_REQ_INFO(X509_REQ* request);
/* The info's public key and subject (not copies). */
QEL_OPENSSL_EXPORT X509_PUBKEY* QEL_X509_REQ_INFO_get0_X509_PUBKEY(QEL_X509_REQ_INFO* info);
QEL_OPENSSL_EXPORT X509_NAME* QEL_X509_REQ_INFO_get0_subject_name(QEL_X509_REQ_INFO* info);
/* Set the version / public key (the cached encoding is marked modified);
 * 0 for a null info, else OpenSSL's result. */
QEL_OPENSSL_EXPORT int QEL_X509_REQ_INFO_set_version(QEL_X509_REQ_INFO* info, long version);
QEL_OPENSSL_EXPORT int QEL_X509_REQ_INFO_set_pubkey(QEL_X509_REQ_INFO* info, EVP_PKEY* key);
/* The signature BIT STRING becomes the bytes; 0 for a null request. */
QEL_OPENSSL_EXPORT int QEL_X509_REQ_set_signature(X509_REQ* request, const unsigned char* bytes, int length);
/* Resets the request's info (version 0, empty subject, no attributes) and,
 * with a source, copies the source's version, subject, public key and
 * attributes into it. 1 on success, 0 for a null request or a failed copy.
 * The source is neither changed nor taken over. */
QEL_OPENSSL_EXPORT int QEL_X509_REQ_set_X509_REQ_INFO(X509_REQ* request, const QEL_X509_REQ_INFO* source);

/* ---- PEM and DER -------------------------------------------------------- */

QEL_OPENSSL_EXPORT int QEL_X509Req_Int2PEM(X509_REQ* request, char** pem);
/* DER to PEM and back keep the request's bytes, as the certificate
 * conversions of qel_x509cer.h do. */
QEL_OPENSSL_EXPORT int QEL_X509Req_DER2PEM(const unsigned char* der, long length, char** pem, X509_REQ** request);
QEL_OPENSSL_EXPORT int QEL_X509Req_PEM2DER(const char* pem, unsigned char** der, size_t* length, X509_REQ** request);
QEL_OPENSSL_EXPORT X509_REQ* QEL_Simple_d2i_X509_REQ(const unsigned char* der, long length);
/* The DER in a zero-filled buffer one byte longer than the encoding. */
QEL_OPENSSL_EXPORT unsigned char* QEL_Simple_i2d_X509_REQ(const X509_REQ* request, size_t* length);

/* ---- Reading a request -------------------------------------------------- */

/* Every output optional. modulusSha1: 20 bytes of SHA-1 of an RSA modulus,
 * NULL for other keys; the algorithms as dotted OID texts. */
QEL_OPENSSL_EXPORT int QEL_X509Req_GetItems(X509_REQ* request, int* keyBits, unsigned char** modulusSha1,
                                            char** publicKeyAlgorithm, char** signatureAlgorithm);
/* Upper-case hexadecimal SHA-1 of the subjectPublicKey BIT STRING contents
 * (40 characters). 0, 1 when the request has no public key, -1. */
QEL_OPENSSL_EXPORT int QEL_X509Req_GetSKID(X509_REQ* request, char** hex);
/* Decodes the first value of the attribute `oid` (whose ASN.1 type must be
 * `type`) with `item` into *value. 0, 1 when absent, -1. The label only
 * names the attribute in the trace. */
QEL_OPENSSL_EXPORT int QEL_X509Req_GetAttribute(X509_REQ* request, const char* oid, const char* label, int type,
                                                const ASN1_ITEM* item, void** value);

/* ---- Building a request in pieces --------------------------------------- */

/* A new info with version 0 (v1) and the key's public key. */
QEL_OPENSSL_EXPORT QEL_X509_REQ_INFO* QEL_X509Req_RequestInfo_New(EVP_PKEY* key);
/* Appends a subject RDN: dotted OID only; PrintableString for 2.5.4.5 and
 * 2.5.4.6, IA5String for 1.2.840.113549.1.9.1, else UTF8String. */
QEL_OPENSSL_EXPORT int QEL_X509Req_RequestInfo_AddSubjectComponent(QEL_X509_REQ_INFO* info, const char* oid,
                                                                   const char* value);
/* Adds a subjectAltName of the comma-separated e-mail addresses to the
 * info's requested extensions. */
QEL_OPENSSL_EXPORT int QEL_X509Req_RequestInfo_AddSANEmail(QEL_X509_REQ_INFO* info, const char* emails);
/* A new request of a copy of the info, the signature algorithm (with a NULL
 * parameter) and, unless the BIO is null, the signature bytes read from it. */
QEL_OPENSSL_EXPORT X509_REQ* QEL_X509Req_Create(QEL_X509_REQ_INFO* info, int signatureNid, BIO* signature);

/* ---- Public keys -------------------------------------------------------- */

/* Writes the dotted OID of the key's algorithm; its length, or -1. */
QEL_OPENSSL_EXPORT int QEL_X509PubKey_AlgorithmID(X509_PUBKEY* key, char* out, size_t outSize);
/* SHA-1 (20 bytes) of an RSA modulus (unsigned big-endian, no leading zero
 * bytes) into out; the number of modulus bytes hashed, or -1. */
QEL_OPENSSL_EXPORT int QEL_X509PubKey_SHA1_PublicModulus(EVP_PKEY* key, unsigned char* out, size_t outSize);

#ifdef __cplusplus
}
#endif
