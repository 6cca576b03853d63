#pragma once
/* The ESS signing-certificate values (RFC 2634, section 5.4; RFC 5035,
 * section 3) as the crypto library builds and reads them, and the digest of
 * a basic OCSP response.
 *
 * OpenSSL 3.0 defines ESS_ISSUER_SERIAL, ESS_CERT_ID, ESS_SIGNING_CERT,
 * ESS_CERT_ID_V2 and ESS_SIGNING_CERT_V2 itself (types, items and exported
 * functions); a second definition would clash at compile time or interpose
 * libcrypto at run time, so ours carry the QEL_ prefix. Nothing here is
 * exported from libTolvane.so: the components reach it through their
 * internal headers. */
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

/* IssuerSerial ::= SEQUENCE { issuer GeneralNames, serialNumber INTEGER } */
typedef struct QEL_ESS_IssuerSerial {
    GENERAL_NAMES* issuer;
    ASN1_INTEGER* serial;
} QEL_ESS_ISSUER_SERIAL;

/* ESSCertID ::= SEQUENCE { certHash Hash, issuerSerial IssuerSerial
 * OPTIONAL } */
typedef struct QEL_ESS_CertId {
    ASN1_OCTET_STRING* hash;
    QEL_ESS_ISSUER_SERIAL* issuer_serial;
} QEL_ESS_CERT_ID;
DEFINE_STACK_OF(QEL_ESS_CERT_ID)

/* SigningCertificate ::= SEQUENCE { certs SEQUENCE OF ESSCertID, policies
 * SEQUENCE OF PolicyInformation OPTIONAL } */
typedef struct QEL_ESS_SigningCert {
    STACK_OF(QEL_ESS_CERT_ID) * cert_ids;
    STACK_OF(POLICYINFO) * policy_info;
} QEL_ESS_SIGNING_CERT;

/* ESSCertIDv2 ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier DEFAULT
 * {algorithm id-sha256}, certHash Hash, issuerSerial IssuerSerial OPTIONAL } */
typedef struct QEL_ESS_CertIdV2 {
    X509_ALGOR* hash_alg; /* NULL: SHA-256 */
    ASN1_OCTET_STRING* hash;
    QEL_ESS_ISSUER_SERIAL* issuer_serial;
} QEL_ESS_CERT_ID_V2;
DEFINE_STACK_OF(QEL_ESS_CERT_ID_V2)

/* SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2,
 * policies SEQUENCE OF PolicyInformation OPTIONAL } */
typedef struct QEL_ESS_SigningCertV2 {
    STACK_OF(QEL_ESS_CERT_ID_V2) * cert_ids;
    STACK_OF(POLICYINFO) * policy_info;
} QEL_ESS_SIGNING_CERT_V2;

DECLARE_ASN1_FUNCTIONS(QEL_ESS_ISSUER_SERIAL)
DECLARE_ASN1_FUNCTIONS(QEL_ESS_CERT_ID)
DECLARE_ASN1_FUNCTIONS(QEL_ESS_SIGNING_CERT)
DECLARE_ASN1_FUNCTIONS(QEL_ESS_CERT_ID_V2)
DECLARE_ASN1_FUNCTIONS(QEL_ESS_SIGNING_CERT_V2)

/* One ESSCertID of the certificate: SHA-1 of its DER and, always, its
 * issuer (one directoryName) and serial number. `withIssuerSerial` is
 * accepted and not read. NULL on failure, with nothing left queued. */
QEL_ESS_CERT_ID* QEL_ESS_CERT_ID_new_init(X509* cert, int withIssuerSerial);
/* One ESSCertIDv2: the digest of the certificate's DER with `md`, the
 * algorithm left out for SHA-256 (its DEFAULT), issuer and serial as above.
 * NULL on failure, with nothing left queued. */
QEL_ESS_CERT_ID_V2* QEL_ESS_CERT_ID_V2_new_init(const EVP_MD* md, X509* cert, int withIssuerSerial);

/* RevocationValues read with the basic OCSP responses left as they were
 * stored (each an ANY holding its whole SEQUENCE): the crypto library hands
 * those bytes to its OCSP response class, which decodes them itself, so a
 * second decode (and the responder certificates' keys) is saved, and the
 * bytes a signature covers stay untouched. */
typedef struct QELint_RevocationValuesRaw {
    STACK_OF(X509_CRL) * crlVals;
    STACK_OF(ASN1_TYPE) * ocspVals;
    struct ESI_OtherRevVals* otherRevVals;
} QELINT_REVOCATION_VALUES_RAW;
DECLARE_ASN1_ITEM(QELINT_REVOCATION_VALUES_RAW)

/* The digest of the DER of the basic response into md (at most
 * EVP_MAX_MD_SIZE bytes) and its length into *length: 1, or 0 on failure.
 * OpenSSL 3.0 has no such function. */
int OCSP_BASICRESP_digest(const OCSP_BASICRESP* response, const EVP_MD* type, unsigned char* md, unsigned int* length);

#ifdef __cplusplus
}
#endif
