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

ASN1_SEQUENCE(QEL_DOCUMENT_HASH) =
    {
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
                                                  * QEL_Attr_QelDocHash_Create(const EVP_MD* md,
                                                                               const unsigned char* hash,
                                                                               size_t hashLength, const char* docInfo) {
    QELINT_BT_ENTER();
    if (md == NULL || hash == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    if (EVP_MD_get_size(md) <= 0 || hashLength != (size_t)EVP_MD_get_size(md)) {
        qel_bt_err_msg("parametr funkce - delka hashe neodpovida algoritmu hashe");
        QELINT_BT_RETURN(NULL);
    }
    QEL_DOCUMENT_HASH* value = QEL_DOCUMENT_HASH_new();
    if (value == NULL)
        goto openssl_error;
    X509_ALGOR_set_md(value->hashAlgorithm, md);
    if (value->hashAlgorithm->algorithm == NULL || OBJ_obj2nid(value->hashAlgorithm->algorithm) == NID_undef)
        goto openssl_error;
    if (!ASN1_OCTET_STRING_set(value->hashValue, hash, (int)hashLength))
        goto openssl_error;
    if (docInfo != NULL) {
        value->docInfo = ASN1_UTF8STRING_new();
        if (value->docInfo == NULL || !ASN1_STRING_set(value->docInfo, docInfo, (int)strlen(docInfo)))
            goto openssl_error;
    }
    QELINT_BT_RETURN(value);

openssl_error:
    QELINT_BT_ERR_OPENSSL();
    QEL_DOCUMENT_HASH_free(value);
    QELINT_BT_RETURN(NULL);
}

int QEL_Attr_QelDocHash_GetData(const QEL_DOCUMENT_HASH* value, const EVP_MD** md, unsigned char** hash,
                                size_t* hashLength, char** docInfo) {
    QELINT_BT_ENTER();
    if (value == NULL || ((hash != NULL || docInfo != NULL) && hashLength == NULL)) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(-1);
    }
    if (md != NULL) {
        *md = NULL;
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
        if (*docInfo == NULL && value->docInfo != NULL)
            *docInfo = QELint_Calloc(1, 1);
        int n = value->hashValue != NULL ? ASN1_STRING_length(value->hashValue) : 0;
        *hashLength = n > 0 ? (size_t)n : 0;
    }
    QELINT_BT_RETURN(0);
}
