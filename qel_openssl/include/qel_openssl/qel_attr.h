#pragma once
/* The authority's PKCS#10 request attributes: document hashes and the
 * smart-card information values in their three formats, with the functions
 * that create and read them.
 *
 *   document hashes                1.3.6.1.4.1.97531.4.12  QEL_DOCUMENT_HASHES
 *   smart-card info, format 10753  1.3.6.1.4.1.97531.4.1   QEL_SMART_CARD_INFO
 *   smart-card info, format 10754  1.3.6.1.4.1.97531.4.8   QEL_SMART_CARD_INFO_QSCD
 *   smart-card info, format 10755  1.3.6.1.4.1.97531.4.10  QEL_SMART_CARD_INFO_QSCD
 *
 * Results: 0 / -1, or a new value / NULL. Values handed out belong to the
 * caller: ASN.1 values are freed with their _free function, texts and byte
 * copies with free(). */
#include <stddef.h>

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_ATTR_OID_DOCUMENT_HASHES "1.3.6.1.4.1.97531.4.12"
#define QEL_ATTR_OID_SMART_CARD_INFO "1.3.6.1.4.1.97531.4.1"
#define QEL_ATTR_OID_SMART_CARD_INFO_QSCD "1.3.6.1.4.1.97531.4.8"
#define QEL_ATTR_OID_SMART_CARD_INFO_QSCD_V2 "1.3.6.1.4.1.97531.4.10"

#define QEL_SCI_FORMAT_ST30 10753L
#define QEL_SCI_FORMAT_ST35 10754L
#define QEL_SCI_FORMAT_ST37 10755L

/* QEL_DOCUMENT_HASH ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier,
 *   hashValue OCTET STRING, docInfo UTF8String OPTIONAL } */
typedef struct QEL_DOCUMENT_HASH_st {
    X509_ALGOR* hashAlgorithm;
    ASN1_OCTET_STRING* hashValue;
    ASN1_UTF8STRING* docInfo;
} QEL_DOCUMENT_HASH;

SKM_DEFINE_STACK_OF_INTERNAL(QEL_DOCUMENT_HASH, QEL_DOCUMENT_HASH, QEL_DOCUMENT_HASH)
#define sk_QEL_DOCUMENT_HASH_num(sk) OPENSSL_sk_num(ossl_check_const_QEL_DOCUMENT_HASH_sk_type(sk))
#define sk_QEL_DOCUMENT_HASH_value(sk, idx) \
    ((QEL_DOCUMENT_HASH*)OPENSSL_sk_value(ossl_check_const_QEL_DOCUMENT_HASH_sk_type(sk), (idx)))
#define sk_QEL_DOCUMENT_HASH_new_null() ((STACK_OF(QEL_DOCUMENT_HASH)*)OPENSSL_sk_new_null())
#define sk_QEL_DOCUMENT_HASH_push(sk, ptr) \
    OPENSSL_sk_push(ossl_check_QEL_DOCUMENT_HASH_sk_type(sk), ossl_check_QEL_DOCUMENT_HASH_type(ptr))
#define sk_QEL_DOCUMENT_HASH_pop_free(sk, freefunc) \
    OPENSSL_sk_pop_free(ossl_check_QEL_DOCUMENT_HASH_sk_type(sk), ossl_check_QEL_DOCUMENT_HASH_freefunc_type(freefunc))

/* QEL_DOCUMENT_HASHES ::= SEQUENCE OF QEL_DOCUMENT_HASH */
typedef STACK_OF(QEL_DOCUMENT_HASH) QEL_DOCUMENT_HASHES;

/* QEL_SMART_CARD_INFO (format 10753) ::= SEQUENCE { version INTEGER (1),
 *   formatVersion INTEGER, cardNumber OCTET STRING, encryptedData OCTET STRING } */
typedef struct QEL_SMART_CARD_INFO_st {
    ASN1_INTEGER* version;
    ASN1_INTEGER* formatVersion;
    ASN1_OCTET_STRING* cardNumber;
    ASN1_OCTET_STRING* encryptedData;
} QEL_SMART_CARD_INFO;

/* QEL_SMART_CARD_INFO_QSCD (formats 10754, 10755) ::= SEQUENCE {
 *   version INTEGER (1), formatVersion INTEGER, cardName UTF8String,
 *   cardApplication INTEGER, cardNumber OCTET STRING (packed decimal),
 *   cryptogram OCTET STRING } */
typedef struct QEL_SMART_CARD_INFO_QSCD_st {
    ASN1_INTEGER* version;
    ASN1_INTEGER* formatVersion;
    ASN1_UTF8STRING* cardName;
    ASN1_INTEGER* cardApplication;
    ASN1_OCTET_STRING* cardNumber;
    ASN1_OCTET_STRING* cryptogram;
} QEL_SMART_CARD_INFO_QSCD;

/* QEL_SCIQSCD_SIGTPL ::= SEQUENCE { chip_sn [3] IMPLICIT INTEGER } */
typedef struct QEL_SCIQSCD_SIGTPL_st {
    ASN1_INTEGER* chip_sn;
} QEL_SCIQSCD_SIGTPL;

/* QEL_SCIQSCD_PUBKEY ::= SEQUENCE { modulus [1] IMPLICIT OCTET STRING,
 *   pub_exp [2] IMPLICIT OCTET STRING } (unsigned big-endian) */
typedef struct QEL_SCIQSCD_PUBKEY_st {
    ASN1_OCTET_STRING* modulus;
    ASN1_OCTET_STRING* pub_exp;
} QEL_SCIQSCD_PUBKEY;

/* QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM ::= [8] IMPLICIT SEQUENCE {
 *   sig_tpl [22] IMPLICIT QEL_SCIQSCD_SIGTPL,               -- B6
 *   pub_key [APPLICATION 73] IMPLICIT QEL_SCIQSCD_PUBKEY,   -- 7F 49
 *   key_gen_flag [PRIVATE 0] IMPLICIT INTEGER,              -- C0
 *   signature [30] IMPLICIT OCTET STRING }                  -- 9E */
typedef struct QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY_st {
    QEL_SCIQSCD_SIGTPL* sig_tpl;
    QEL_SCIQSCD_PUBKEY* pub_key;
    ASN1_INTEGER* key_gen_flag;
    ASN1_OCTET_STRING* signature;
} QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY;
typedef QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM;

DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, QEL_DOCUMENT_HASH)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, QEL_DOCUMENT_HASHES)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, QEL_SMART_CARD_INFO)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, QEL_SMART_CARD_INFO_QSCD)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, QEL_SCIQSCD_SIGTPL)
DECLARE_ASN1_FUNCTIONS_attr(QEL_OPENSSL_EXPORT, QEL_SCIQSCD_PUBKEY)
DECLARE_ASN1_ITEM_attr(QEL_OPENSSL_EXPORT, QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY)
DECLARE_ASN1_PRINT_FUNCTION_attr(QEL_OPENSSL_EXPORT, QEL_SMART_CARD_INFO)
DECLARE_ASN1_PRINT_FUNCTION_attr(QEL_OPENSSL_EXPORT, QEL_SMART_CARD_INFO_QSCD)

/* ---- Document hashes ---------------------------------------------------- */

/* A new QEL_DOCUMENT_HASH of the digest's algorithm, the hash (whose length
 * must be the digest's size) and the document info (NULL: absent). */
QEL_OPENSSL_EXPORT QEL_DOCUMENT_HASH* QEL_Attr_QelDocHash_Create(const EVP_MD* md, const unsigned char* hash,
                                                                 size_t hashLength, const char* docInfo);
/* Reads a value; every output is optional, but hashLength must be given
 * whenever hash or docInfo is asked for. 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_Attr_QelDocHash_GetData(const QEL_DOCUMENT_HASH* value, const EVP_MD** md,
                                                   unsigned char** hash, size_t* hashLength, char** docInfo);

/* ---- Smart-card information, format 10753 ------------------------------- */

QEL_OPENSSL_EXPORT QEL_SMART_CARD_INFO* QEL_Attr_QelSmartCardInfo_Create(const unsigned char* cardNumber,
                                                                         unsigned int cardNumberLength,
                                                                         const unsigned char* encryptedData,
                                                                         size_t encryptedDataLength);
QEL_OPENSSL_EXPORT int QEL_Attr_QelSmartCardInfo_GetData(const QEL_SMART_CARD_INFO* value, unsigned char** cardNumber,
                                                         size_t* cardNumberLength, unsigned char** encryptedData,
                                                         size_t* encryptedDataLength);

/* ---- Smart-card information, formats 10754 and 10755 -------------------- */

QEL_OPENSSL_EXPORT QEL_SMART_CARD_INFO_QSCD* QEL_Attr_QelSmartCardInfoQscd_CreateEx(
    long formatVersion, const char* cardName, int cardApplication, const unsigned char* cardNumber,
    size_t cardNumberLength, const unsigned char* cryptogram, size_t cryptogramLength);
/* Reads a value; every output is optional (cryptogramLength must be given
 * with cryptogram). For format 10754 the cryptogram is decoded: signedData
 * receives the encodings of its B6, 7F 49 and C0 elements concatenated,
 * signature its 9E content, publicKey an RSA key of its 81 and 82 contents,
 * keyGenFlag the low 8 bits of C0. On failure every pointer output is NULL. */
QEL_OPENSSL_EXPORT int QEL_Attr_QelSmartCardInfoQscd_GetData(const QEL_SMART_CARD_INFO_QSCD* value, char** cardName,
                                                             int* cardApplication, char** cardNumber,
                                                             unsigned char** cryptogram, size_t* cryptogramLength,
                                                             ASN1_OCTET_STRING** signedData,
                                                             ASN1_OCTET_STRING** signature, EVP_PKEY** publicKey,
                                                             int* keyGenFlag);

#ifdef __cplusplus
}
#endif
