#pragma once
/* The CAdES validation-data attributes (RFC 5126, section 6.2 and 6.3,
 * ETSI TS 101 733): complete certificate references, complete revocation
 * references, certificate values and revocation values, with the types they
 * are made of. Every type has d2i_, i2d_, _new and _free functions and an
 * item, which do no more than OpenSSL's template engine. The module is
 * written with EXPLICIT TAGS: every context tag below is explicit.
 *
 * Fields that hold outside values as ANY keep their encoding exactly as it
 * was read (values that no DER encoder would give back are refused). */
#include <openssl/asn1.h>
#include <openssl/ocsp.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qel_openssl/qel_openssl_export.h"
#include "qel_openssl/qel_sigpolicyid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* IssuerSerial ::= SEQUENCE { issuer GeneralNames, serialNumber
 * CertificateSerialNumber } (RFC 5035) */
typedef struct ESI_IssuerSerial {
    GENERAL_NAMES* issuer;
    ASN1_INTEGER* serial;
} ESI_ISSUER_SERIAL;

/* OtherHash ::= CHOICE { sha1Hash OtherHashValue, otherHash
 * OtherHashAlgAndValue }: a bare SHA-1 value, or algorithm and value. */
#define ESI_OTHER_HASH_SHA1 0
#define ESI_OTHER_HASH_OTHER 1
typedef struct ESI_OtherHash {
    int type;
    union {
        ASN1_OCTET_STRING* sha1Hash;
        ESI_OTHER_HASH_ALG_AND_VALUE* otherHash;
    } value;
} ESI_OTHER_HASH;

/* OtherCertID ::= SEQUENCE { otherCertHash OtherHash, issuerSerial
 * IssuerSerial OPTIONAL } */
typedef struct ESI_OtherCertId {
    ESI_OTHER_HASH* otherCertHash;
    ESI_ISSUER_SERIAL* issuerSerial;
} ESI_OTHER_CERT_ID;
DEFINE_STACK_OF(ESI_OTHER_CERT_ID)

/* CompleteCertificateRefs ::= SEQUENCE OF OtherCertID */
typedef STACK_OF(ESI_OTHER_CERT_ID) ESI_COMPLETE_CERTIFICATE_REFS;

/* CrlIdentifier ::= SEQUENCE { crlissuer Name, crlIssuedTime UTCTime,
 * crlNumber INTEGER OPTIONAL } */
typedef struct ESI_CrlIdentifier {
    X509_NAME* crlIssuer;
    ASN1_UTCTIME* crlIssuedTime;
    ASN1_INTEGER* crlNumber;
} ESI_CRL_IDENTIFIER;

/* CrlValidatedID ::= SEQUENCE { crlHash OtherHash, crlIdentifier
 * CrlIdentifier OPTIONAL } */
typedef struct ESI_CrlValidatedId {
    ESI_OTHER_HASH* crlHash;
    ESI_CRL_IDENTIFIER* crlIdentifier;
} ESI_CRL_VALIDATED_ID;
DEFINE_STACK_OF(ESI_CRL_VALIDATED_ID)

/* CRLListID ::= SEQUENCE { crls SEQUENCE OF CrlValidatedID } */
typedef struct ESI_CrlListId {
    STACK_OF(ESI_CRL_VALIDATED_ID) * crls;
} ESI_CRL_LIST_ID;

/* ResponderID ::= CHOICE { byName [1] Name, byKey [2] KeyHash } (RFC 6960) */
#define ESI_OCSP_RESPID_BYNAME 0
#define ESI_OCSP_RESPID_BYKEY 1
typedef struct ESI_OcspResponderId {
    int type;
    union {
        X509_NAME* byName;
        ASN1_OCTET_STRING* byKey;
    } value;
} ESI_OCSP_RESPID;

/* OcspIdentifier ::= SEQUENCE { ocspResponderID ResponderID, producedAt
 * GeneralizedTime } */
typedef struct ESI_OcspIdentifier {
    ESI_OCSP_RESPID* ocspReponderId;
    ASN1_GENERALIZEDTIME* producedAt;
} ESI_OCSP_IDENTIFIER;

/* OcspResponsesID ::= SEQUENCE { ocspIdentifier OcspIdentifier, ocspRepHash
 * OtherHash OPTIONAL } */
typedef struct ESI_OcspResponsesId {
    ESI_OCSP_IDENTIFIER* ocspIdentifier;
    ESI_OTHER_HASH* ocspRepHash;
} ESI_OCSP_RESPONSES_ID;
DEFINE_STACK_OF(ESI_OCSP_RESPONSES_ID)

/* OcspListID ::= SEQUENCE { ocspResponses SEQUENCE OF OcspResponsesID } */
typedef struct ESI_OcspListId {
    STACK_OF(ESI_OCSP_RESPONSES_ID) * ocspResponses;
} ESI_OCSP_LIST_ID;

/* OtherRevRefs ::= SEQUENCE { otherRevRefType OBJECT IDENTIFIER,
 * otherRevRefs ANY DEFINED BY otherRevRefType } */
typedef struct ESI_OtherRevRefs {
    ASN1_OBJECT* otherRevRefType;
    ASN1_TYPE* otherRevRefs;
} ESI_OTHER_REV_REFS;

/* CrlOcspRef ::= SEQUENCE { crlids [0] CRLListID OPTIONAL, ocspids [1]
 * OcspListID OPTIONAL, otherRev [2] OtherRevRefs OPTIONAL } */
typedef struct ESI_CrlOcspRef {
    ESI_CRL_LIST_ID* crlIds;
    ESI_OCSP_LIST_ID* ocspIds;
    ESI_OTHER_REV_REFS* otherRev;
} ESI_CRL_OCSP_REF;
DEFINE_STACK_OF(ESI_CRL_OCSP_REF)

/* CompleteRevocationRefs ::= SEQUENCE OF CrlOcspRef */
typedef STACK_OF(ESI_CRL_OCSP_REF) ESI_COMPLETE_REVOCATION_REFS;

/* OpenSSL 3.0 declares no stack of basic responses; its functions are
 * static inline, so nothing is exported by this. */
DEFINE_STACK_OF(OCSP_BASICRESP)

/* CertificateValues ::= SEQUENCE OF Certificate */
typedef STACK_OF(X509) ESI_CERTIFICATE_VALUES;

/* OtherRevVals ::= SEQUENCE { otherRevValType OBJECT IDENTIFIER,
 * otherRevVals ANY DEFINED BY otherRevValType } */
typedef struct ESI_OtherRevVals {
    ASN1_OBJECT* otherRevValType;
    ASN1_TYPE* otherRevVals;
} ESI_OTHER_REV_VALS;

/* RevocationValues ::= SEQUENCE { crlVals [0] SEQUENCE OF CertificateList
 * OPTIONAL, ocspVals [1] SEQUENCE OF BasicOCSPResponse OPTIONAL,
 * otherRevVals [2] OtherRevVals OPTIONAL } */
typedef struct ESI_RevocationValues {
    STACK_OF(X509_CRL) * crlVals;
    STACK_OF(OCSP_BASICRESP) * ocspVals;
    ESI_OTHER_REV_VALS* otherRevVals;
} ESI_REVOCATION_VALUES;

DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_ISSUER_SERIAL)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_OTHER_HASH)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_OTHER_CERT_ID)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_COMPLETE_CERTIFICATE_REFS)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_CRL_IDENTIFIER)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_CRL_VALIDATED_ID)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_CRL_LIST_ID)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_OCSP_RESPID)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_OCSP_IDENTIFIER)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_OCSP_RESPONSES_ID)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_OCSP_LIST_ID)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_OTHER_REV_REFS)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_CRL_OCSP_REF)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_COMPLETE_REVOCATION_REFS)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_CERTIFICATE_VALUES)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_OTHER_REV_VALS)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, ESI_REVOCATION_VALUES)

/* A new responder id holding a copy of the basic response's own: byName
 * with a copy of the name, else byKey with a copy of the key hash. NULL for
 * NULL or when memory runs out; when the response's responder id cannot be
 * read the new object has no alternative chosen (type -1). */
QEL_OPENSSL_EXPORT ESI_OCSP_RESPID* ESI_OCSP_RESPID_dup(const OCSP_BASICRESP* response);

#ifdef __cplusplus
}
#endif
