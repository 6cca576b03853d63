/* The document-hashes request attribute (1.3.6.1.4.1.97531.4.12). */
#include <stdlib.h>
#include <string.h>

#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "internal/internal.h"
#include "qel_asn1_exact.h"
#include "qel_openssl/qel_attr.h"

/* Models a request attribute that lists document hashes, each with its digest algorithm, hash
   bytes and an optional text, and builds or reads single entries. The templates fix the DER
   layout, and the generated functions do the allocation, coding and release. The create function
   ties the hash length to the digest and gives a complete object or NULL; the reader copies out
   the parts whose output pointers are given. */
ASN1_SEQUENCE(QEL_DOCUMENT_HASH) = {
    ASN1_SIMPLE(QEL_DOCUMENT_HASH, hashAlgorithm, QELINT_EXACT_X509_ALGOR),
    ASN1_SIMPLE(QEL_DOCUMENT_HASH, hashValue, ASN1_OCTET_STRING),
    ASN1_OPT(QEL_DOCUMENT_HASH, docInfo, ASN1_UTF8STRING),
} ASN1_SEQUENCE_END(QEL_DOCUMENT_HASH)

ASN1_ITEM_TEMPLATE(QEL_DOCUMENT_HASHES) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, QEL_DOCUMENT_HASHES,
                                                                QEL_DOCUMENT_HASH)
    ASN1_ITEM_TEMPLATE_END(QEL_DOCUMENT_HASHES)

IMPLEMENT_ASN1_FUNCTIONS(QEL_DOCUMENT_HASH)
IMPLEMENT_ASN1_FUNCTIONS(QEL_DOCUMENT_HASHES)

QEL_DOCUMENT_HASH
*QEL_Attr_QelDocHash_Create(const EVP_MD* md, const unsigned char* hash, size_t hashLength, const char* docInfo) {
    QELINT_ENTER();
    QEL_DOCUMENT_HASH* result = NULL;
    QEL_DOCUMENT_HASH* value = NULL;
    QELINT_CHECK(md != NULL && hash != NULL, "parametr funkce");
    /* The size must be positive before the cast, or a negative error value would become a huge
       size_t. SHA-256, for example, takes exactly 32 bytes. */
    QELINT_CHECK(EVP_MD_get_size(md) > 0 && hashLength == (size_t)EVP_MD_get_size(md),
                 "parametr funkce - delka hashe neodpovida algoritmu hashe");
    QELINT_CHECK_OSSL((value = QEL_DOCUMENT_HASH_new()) != NULL);
    X509_ALGOR_set_md(value->hashAlgorithm, md);
    /* X509_ALGOR_set_md returns nothing, so its success is read from the object it should have
       filled. */
    QELINT_CHECK_OSSL(value->hashAlgorithm->algorithm != NULL &&
                      OBJ_obj2nid(value->hashAlgorithm->algorithm) != NID_undef);
    QELINT_CHECK_OSSL(ASN1_OCTET_STRING_set(value->hashValue, hash, (int)hashLength));
    if (docInfo != NULL)
        QELINT_CHECK_OSSL((value->docInfo = ASN1_UTF8STRING_new()) != NULL &&
                          ASN1_STRING_set(value->docInfo, docInfo, (int)strlen(docInfo)));
    result = value;
    value = NULL;
err:
    QEL_DOCUMENT_HASH_free(value);
    QELINT_EXIT(result);
}

int QEL_Attr_QelDocHash_GetData(const QEL_DOCUMENT_HASH* value, const EVP_MD** md, unsigned char** hash,
                                size_t* hashLength, char** docInfo) {
    QELINT_ENTER();
    int rc = -1;
    QELINT_CHECK(value != NULL && ((hash == NULL && docInfo == NULL) || hashLength != NULL), "parametr funkce");
    if (md != NULL) {
        *md = NULL;
        /* *md stays NULL for an algorithm without a known digest, although the call still returns
           0. */
        if (value->hashAlgorithm != NULL && value->hashAlgorithm->algorithm != NULL)
            *md = EVP_get_digestbyobj(value->hashAlgorithm->algorithm);
    }
    if (hash != NULL) {
        int n = QELint_Asn1OctetString2Mem(value->hashValue, hash);
        if (n <= 0)
            *hash = NULL;
        *hashLength = n > 0 ? (size_t)n : 0;
    }
    if (docInfo != NULL) {
        *docInfo = NULL;
        if (value->docInfo != NULL)
            QELint_Asn1String2Str(value->docInfo, docInfo);
        /* A text that is present but yields nothing becomes an empty string, so that NULL keeps
           meaning an absent field. */
        if (*docInfo == NULL && value->docInfo != NULL)
            *docInfo = QELint_Calloc(1, 1);
        /* The hash length is reported with the text too, which is why hashLength is required when
           docInfo is given. */
        int n = value->hashValue != NULL ? ASN1_STRING_length(value->hashValue) : 0;
        *hashLength = n > 0 ? (size_t)n : 0;
    }
    rc = 0;
err:
    QELINT_EXIT(rc);
}
