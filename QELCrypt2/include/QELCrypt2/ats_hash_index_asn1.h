#pragma once
/* The ATS hash index of an archive time stamp v3 (ETSI EN 319 122-1, 5.5.2
 * and annex A; ETSI TS 101 733 for the first version): the hashes of the
 * certificates, revocation entries and unsigned signer attributes that the
 * archive time stamp seals, one OCTET STRING per item in item order.
 *
 *   ATSHashIndex   ::= SEQUENCE {                       -- 0.4.0.1733.2.5
 *       hashIndAlgorithm            AlgorithmIdentifier DEFAULT {algorithm id-sha256},
 *       certificatesHashIndex       SEQUENCE OF OCTET STRING,
 *       crlsHashIndex               SEQUENCE OF OCTET STRING,
 *       unsignedAttrValuesHashIndex SEQUENCE OF OCTET STRING }
 *   ATSHashIndexV2 / ATSHashIndexV3 ::= SEQUENCE {      -- 0.4.0.19122.1.4 / .5
 *       hashIndAlgorithm            AlgorithmIdentifier,
 *       certificatesHashIndex, crlsHashIndex, unsignedAttrValuesHashIndex as above }
 *
 * CMS_ATS_HASH_INDEX is the first version without its algorithm; one that
 * names it has the layout of the later versions and is read with their
 * item (an optional AlgorithmIdentifier before a SEQUENCE OF cannot be told
 * apart by tag). In versions 2 and 3 the hash algorithm is required: the
 * syntax of EN 319 122-1 gives it a default of SHA-256, but every index the
 * library reads or writes names it, and an index without it does not
 * decode. */
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "QELCrypt2/QELCrypt2Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* OpenSSL 3.0 has no list functions for OCTET STRINGs. */
DEFINE_STACK_OF(ASN1_OCTET_STRING)

typedef struct CMS_ATS_HASH_INDEX_st {
    STACK_OF(ASN1_OCTET_STRING) * certificatesHashIndex;
    STACK_OF(ASN1_OCTET_STRING) * crlsHashIndex;
    STACK_OF(ASN1_OCTET_STRING) * unsignedAttrValuesHashIndex;
} CMS_ATS_HASH_INDEX;

typedef struct CMS_ATS_HASH_INDEX_V2_st {
    X509_ALGOR* hashIndAlgorithm;
    STACK_OF(ASN1_OCTET_STRING) * certificatesHashIndex;
    STACK_OF(ASN1_OCTET_STRING) * crlsHashIndex;
    STACK_OF(ASN1_OCTET_STRING) * unsignedAttrValuesHashIndex;
} CMS_ATS_HASH_INDEX_V2;

/* Same layout as version 2; the hash input of an unsigned attribute differs. */
typedef CMS_ATS_HASH_INDEX_V2 CMS_ATS_HASH_INDEX_V3;

QELCRYPT2_EXPORT const ASN1_ITEM* CMS_ATS_HASH_INDEX_it(void);
QELCRYPT2_EXPORT CMS_ATS_HASH_INDEX* CMS_ATS_HASH_INDEX_new(void);
QELCRYPT2_EXPORT void CMS_ATS_HASH_INDEX_free(CMS_ATS_HASH_INDEX* a);
QELCRYPT2_EXPORT CMS_ATS_HASH_INDEX* d2i_CMS_ATS_HASH_INDEX(CMS_ATS_HASH_INDEX** a, const unsigned char** in, long len);
QELCRYPT2_EXPORT int i2d_CMS_ATS_HASH_INDEX(const CMS_ATS_HASH_INDEX* a, unsigned char** out);

QELCRYPT2_EXPORT const ASN1_ITEM* CMS_ATS_HASH_INDEX_V2_it(void);
QELCRYPT2_EXPORT CMS_ATS_HASH_INDEX_V2* CMS_ATS_HASH_INDEX_V2_new(void);
QELCRYPT2_EXPORT void CMS_ATS_HASH_INDEX_V2_free(CMS_ATS_HASH_INDEX_V2* a);
QELCRYPT2_EXPORT CMS_ATS_HASH_INDEX_V2* d2i_CMS_ATS_HASH_INDEX_V2(CMS_ATS_HASH_INDEX_V2** a, const unsigned char** in,
                                                                  long len);
QELCRYPT2_EXPORT int i2d_CMS_ATS_HASH_INDEX_V2(const CMS_ATS_HASH_INDEX_V2* a, unsigned char** out);

QELCRYPT2_EXPORT const ASN1_ITEM* CMS_ATS_HASH_INDEX_V3_it(void);
QELCRYPT2_EXPORT CMS_ATS_HASH_INDEX_V3* CMS_ATS_HASH_INDEX_V3_new(void);
QELCRYPT2_EXPORT void CMS_ATS_HASH_INDEX_V3_free(CMS_ATS_HASH_INDEX_V3* a);
QELCRYPT2_EXPORT CMS_ATS_HASH_INDEX_V3* d2i_CMS_ATS_HASH_INDEX_V3(CMS_ATS_HASH_INDEX_V3** a, const unsigned char** in,
                                                                  long len);
QELCRYPT2_EXPORT int i2d_CMS_ATS_HASH_INDEX_V3(const CMS_ATS_HASH_INDEX_V3* a, unsigned char** out);

#ifdef __cplusplus
}
#endif
