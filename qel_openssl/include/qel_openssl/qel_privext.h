#pragma once
/* The authority's private extensions and two further extensions: types and
 * the functions that create and read them.
 *
 *   Common PKI CertHash          1.3.36.8.3.13          COMMON_PKI_CERT_HASH
 *   expiredCertsOnCRL            2.5.29.60              GeneralizedTime
 *   QEL Certificates Interconn.  1.3.6.1.4.1.97531.4.7  QEL_CERT_INTERCONNECTION
 *   QEL Mobile Signature         1.3.6.1.4.1.97531.4.5  QEL_MOBILE_SIGN
 *   QEL Statements               1.3.6.1.4.1.97531.5    QEL_STATEMENTS
 *   QEL Tandor ID                1.3.6.1.4.1.97531.4.3  VisibleString
 *
 * Created extensions are not critical. Texts handed out are calloc'ed
 * (free); extensions are released with X509_EXTENSION_free. */
#include <openssl/asn1.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>

#include "qel_openssl/qel_asn1_decl.h"
#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CertHash ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier,
 * certificateHash OCTET STRING } */
typedef struct COMMON_PKI_CERT_HASH_st {
    X509_ALGOR* hashAlgorithm;
    ASN1_OCTET_STRING* certificateHash;
} COMMON_PKI_CERT_HASH;

/* SEQUENCE { id UTF8String, certCount INTEGER, masterCert BOOLEAN,
 * productName UTF8String OPTIONAL }; masterCert is always encoded (0 FALSE,
 * non-zero TRUE). */
typedef struct QEL_CERT_INTERCONNECTION_st {
    ASN1_UTF8STRING* id;
    ASN1_INTEGER* certCount;
    ASN1_BOOLEAN masterCert;
    ASN1_UTF8STRING* productName;
} QEL_CERT_INTERCONNECTION;

/* SEQUENCE { appName DisplayText } */
typedef struct QEL_MOBILE_SIGN_INFO_st {
    ASN1_STRING* appName;
} QEL_MOBILE_SIGN_INFO;
DEFINE_STACK_OF(QEL_MOBILE_SIGN_INFO)
/* SET OF QEL_MOBILE_SIGN_INFO */
typedef STACK_OF(QEL_MOBILE_SIGN_INFO) QEL_MOBILE_SIGN;
/* SEQUENCE OF DisplayText */
typedef STACK_OF(ASN1_STRING) QEL_STATEMENTS;

QEL_DECLARE_ASN1_FUNCTIONS(COMMON_PKI_CERT_HASH);
QEL_DECLARE_ASN1_FUNCTIONS(QEL_CERT_INTERCONNECTION);
QEL_DECLARE_ASN1_FUNCTIONS(QEL_MOBILE_SIGN_INFO);
QEL_DECLARE_ASN1_FUNCTIONS(QEL_MOBILE_SIGN);
QEL_DECLARE_ASN1_FUNCTIONS(QEL_STATEMENTS);

/* Certificates interconnection: id, count, master flag (non-zero: TRUE,
 * written as 0xFF) and an optional product name (NULL leaves it out). */
QEL_OPENSSL_EXPORT X509_EXTENSION* QEL_X509Ext_QelCertInterconnection_Create(const char* id, unsigned int count,
                                                                             int master, const char* product_name);
/* Reads an interconnection extension (decoded through the layer's method
 * registry); each output optional: id (NULL when absent), count, master
 * (1 or 0), product name (NULL when absent). Outputs are written only when
 * the whole value has been read. 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_QelCertInterconnection_GetData(const X509_EXTENSION* ext, char** id, int* count,
                                                                  int* master, char** product_name);

/* Certificate-pair identifier (VisibleString). */
QEL_OPENSSL_EXPORT X509_EXTENSION* QEL_X509Ext_QELTandorId_Create(const char* id);
/* Its text (calloc'ed), or NULL; data that is not a VisibleString fails. */
QEL_OPENSSL_EXPORT char* QEL_X509Ext_QELTandorId_GetData(const X509_EXTENSION* ext);

/* Mobile signature with one entry whose appName is a VisibleString. */
QEL_OPENSSL_EXPORT X509_EXTENSION* QEL_X509Ext_QELMobileSignature_Create(const char* app_name);

/* Common PKI certificate hash of the certificate's DER with SHA-1, SHA-256,
 * SHA-384 or SHA-512 (by NID); the algorithm identifier carries an explicit
 * NULL parameter. */
QEL_OPENSSL_EXPORT X509_EXTENSION* QEL_X509Ext_CommonPkiCertHash_Create(X509* cert, int hash_nid);

/* expiredCertsOnCRL holding the time. */
QEL_OPENSSL_EXPORT X509_EXTENSION* QEL_X509Ext_ExpiredCertsOnCRL_Create(const ASN1_GENERALIZEDTIME* time);

#ifdef __cplusplus
}
#endif
