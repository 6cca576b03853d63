#pragma once
/* The ASN.1 items of CAdES signatures (ETSI TS 101 733) over CMS SignedData
 * (RFC 5652) with their DER functions.
 *
 * The ContentInfo functions work on OpenSSL's CMS_ContentInfo, so what they
 * decode is handled by OpenSSL's CMS functions as usual. OpenSSL keeps the
 * structures inside a SignedData private, so the items of its parts are
 * defined here over structures of our own. What CAdES changes: a signer's
 * unsignedAttrs are written in the order in which they are held (an
 * archive time stamp v2 hashes them in that order, so sorting them as a
 * DER SET OF would move the hash), and a decoded signer's signedAttrs are
 * written back as they were read (i2d_CADES_ContentInfo writes every
 * signer's signed attributes as OpenSSL does; the SignedCades container
 * keeps the stored ones). */
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include "QELCrypt2/QELCrypt2Export.h"
#include "qel_openssl/qel_cms.h"

#ifdef __cplusplus
extern "C" {
#endif

/* IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER } */
typedef struct CADES_IssuerAndSerialNumber_st {
    X509_NAME* issuer;
    ASN1_INTEGER* serialNumber;
} CADES_IssuerAndSerialNumber;

#define CADES_SIGNER_ID_ISSUER_SERIAL 0
#define CADES_SIGNER_ID_KEY_IDENTIFIER 1

/* SignerIdentifier ::= CHOICE { issuerAndSerialNumber, subjectKeyIdentifier [0] IMPLICIT OCTET STRING } */
typedef struct CADES_SignerIdentifier_st {
    int type;
    union {
        CADES_IssuerAndSerialNumber* issuerAndSerialNumber;
        ASN1_OCTET_STRING* subjectKeyIdentifier;
    } d;
} CADES_SignerIdentifier;

/* EncapsulatedContentInfo ::= SEQUENCE { eContentType OBJECT IDENTIFIER,
 *   eContent [0] EXPLICIT OCTET STRING OPTIONAL } */
typedef struct CADES_EncapsulatedContentInfo_st {
    ASN1_OBJECT* eContentType;
    ASN1_OCTET_STRING* eContent;
} CADES_EncapsulatedContentInfo;

#define CADES_REVCHOICE_CRL 0
#define CADES_REVCHOICE_OTHER 1

/* RevocationInfoChoice ::= CHOICE { crl CertificateList,
 *   other [1] IMPLICIT OtherRevocationInfoFormat } */
typedef struct CADES_RevocationInfoChoice_st {
    int type;
    union {
        X509_CRL* crl;
        QEL_CMS_OtherRevocationInfoFormat* other;
    } d;
} CADES_RevocationInfoChoice;

DEFINE_STACK_OF(QEL_CMS_CertificateChoices)
DEFINE_STACK_OF(CADES_RevocationInfoChoice)

/* ContentInfo with a SignedData (CMS_ContentInfo). The NDEF form writes
 * definite lengths as well. The values of the other items are freed
 * through their items (ASN1_item_free). */
QELCRYPT2_EXPORT CMS_ContentInfo* CADES_ContentInfo_new(void);
QELCRYPT2_EXPORT void CADES_ContentInfo_free(CMS_ContentInfo* a);
QELCRYPT2_EXPORT CMS_ContentInfo* d2i_CADES_ContentInfo(CMS_ContentInfo** a, const unsigned char** in, long len);
QELCRYPT2_EXPORT int i2d_CADES_ContentInfo(const CMS_ContentInfo* a, unsigned char** out);
QELCRYPT2_EXPORT int i2d_CADES_ContentInfo_NDEF(const CMS_ContentInfo* a, unsigned char** out);

/* signedAttrs [0] IMPLICIT SET OF Attribute */
QELCRYPT2_EXPORT const ASN1_ITEM* CADES_SignedAttributes_it(void);
QELCRYPT2_EXPORT STACK_OF(X509_ATTRIBUTE) *
    d2i_CADES_SignedAttributes(STACK_OF(X509_ATTRIBUTE) * *a, const unsigned char** in, long len);
QELCRYPT2_EXPORT int i2d_CADES_SignedAttributes(const STACK_OF(X509_ATTRIBUTE) * a, unsigned char** out);

/* unsignedAttrs [1] IMPLICIT SEQUENCE OF Attribute: the stored order */
QELCRYPT2_EXPORT const ASN1_ITEM* CADES_UnsignedAttributes_it(void);
QELCRYPT2_EXPORT STACK_OF(X509_ATTRIBUTE) *
    d2i_CADES_UnsignedAttributes(STACK_OF(X509_ATTRIBUTE) * *a, const unsigned char** in, long len);
QELCRYPT2_EXPORT int i2d_CADES_UnsignedAttributes(const STACK_OF(X509_ATTRIBUTE) * a, unsigned char** out);

QELCRYPT2_EXPORT const ASN1_ITEM* CADES_SignerIdentifier_it(void);
QELCRYPT2_EXPORT CADES_SignerIdentifier* d2i_CADES_SignerIdentifier(CADES_SignerIdentifier** a,
                                                                    const unsigned char** in, long len);
QELCRYPT2_EXPORT int i2d_CADES_SignerIdentifier(const CADES_SignerIdentifier* a, unsigned char** out);

/* certificates [0] IMPLICIT SET OF CertificateChoices */
QELCRYPT2_EXPORT const ASN1_ITEM* CADES_Certificates_it(void);
QELCRYPT2_EXPORT STACK_OF(QEL_CMS_CertificateChoices) *
    d2i_CADES_Certificates(STACK_OF(QEL_CMS_CertificateChoices) * *a, const unsigned char** in, long len);
QELCRYPT2_EXPORT int i2d_CADES_Certificates(const STACK_OF(QEL_CMS_CertificateChoices) * a, unsigned char** out);

/* crls [1] IMPLICIT SET OF RevocationInfoChoice */
QELCRYPT2_EXPORT const ASN1_ITEM* CADES_RevocationInfoChoice_it(void);
QELCRYPT2_EXPORT const ASN1_ITEM* CADES_Crls_it(void);
QELCRYPT2_EXPORT STACK_OF(CADES_RevocationInfoChoice) *
    d2i_CADES_Crls(STACK_OF(CADES_RevocationInfoChoice) * *a, const unsigned char** in, long len);
QELCRYPT2_EXPORT int i2d_CADES_Crls(const STACK_OF(CADES_RevocationInfoChoice) * a, unsigned char** out);

QELCRYPT2_EXPORT const ASN1_ITEM* CMS_EncapsulatedContentInfo_it(void);
QELCRYPT2_EXPORT CADES_EncapsulatedContentInfo* d2i_CMS_EncapsulatedContentInfo(CADES_EncapsulatedContentInfo** a,
                                                                                const unsigned char** in, long len);
QELCRYPT2_EXPORT int i2d_CMS_EncapsulatedContentInfo(const CADES_EncapsulatedContentInfo* a, unsigned char** out);

#ifdef __cplusplus
}
#endif
