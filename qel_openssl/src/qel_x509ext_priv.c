/* Creating and reading the authority's private extensions, the Common PKI
 * certificate hash and expiredCertsOnCRL. */
#include <stdlib.h>
#include <string.h>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_privext.h"
#include "qel_openssl/qel_x509ext_methods.h"

/* Creates the layer's private extensions from plain C values and reads some of them back. Each
   creator fills an ASN.1 structure or takes a ready one, has QELint_X509Ext_CreateFromItem encode
   it under the layer's NID and then frees what it allocated itself, as the extension does not keep
   the structure. The interconnection reader decodes through the method registry, so its method has
   to be registered first, while the reader of the Tandor ID decodes directly. Strings are set with
   length -1, which makes OpenSSL measure them up to the NUL. */
X509_EXTENSION* QEL_X509Ext_QelCertInterconnection_Create(const char* id, unsigned int count, int master,
                                                          const char* product_name) {
    QELINT_ENTER();
    X509_EXTENSION* ext = NULL;
    QEL_CERT_INTERCONNECTION* value = NULL;
    QELINT_CHECK(id != NULL, "parametr funkce");
    QELINT_CHECK_OSSL((value = QEL_CERT_INTERCONNECTION_new()) != NULL && ASN1_STRING_set(value->id, id, -1) &&
                      ASN1_INTEGER_set_uint64(value->certCount, count));
    /* DER encodes TRUE as 0xFF, so any nonzero master is brought to that value. The reader turns
       it back into 1. */
    value->masterCert = master ? 0xFF : 0;
    /* The product name is created only when one is given; the reader reports its absence as NULL. */
    if (product_name != NULL)
        QELINT_CHECK_OSSL((value->productName = ASN1_UTF8STRING_new()) != NULL &&
                          ASN1_STRING_set(value->productName, product_name, -1));
    ext =
        QELint_X509Ext_CreateFromItem(QEL_NID(QelCertInterconnection), ASN1_ITEM_rptr(QEL_CERT_INTERCONNECTION), value);
err:
    QEL_CERT_INTERCONNECTION_free(value);
    QELINT_EXIT(ext);
}

/* Each output pointer may be NULL when the caller does not want that value. Outputs are written
   only after all the checks have passed, so a return of -1 leaves them untouched. */
int QEL_X509Ext_QelCertInterconnection_GetData(const X509_EXTENSION* ext, char** id, int* count, int* master,
                                               char** product_name) {
    QELINT_ENTER();
    int rc = -1;
    const X509V3_EXT_METHOD* method = NULL;
    QEL_CERT_INTERCONNECTION* value = NULL;
    QELINT_CHECK(ext != NULL, "parametry funkce");
    QELINT_CHECK(OBJ_obj2nid(X509_EXTENSION_get_object((X509_EXTENSION*)ext)) == QEL_NID(QelCertInterconnection),
                 "parametry funkce - 'x509ext' neobsahuje %s", "QEL Certificates Interconnection");
    /* A non-NULL value means that method was set too, so the next check may read method->it. */
    QELINT_CHECK_OSSL((value = QEL_X509Ext_D2i(ext, &method)) != NULL);
    /* Someone may have registered another method for the NID. */
    QELINT_CHECK(method->it == ASN1_ITEM_ref(QEL_CERT_INTERCONNECTION), "neocekavana metoda pro %s",
                 "QEL Certificates Interconnection");
    long n = ASN1_INTEGER_get(value->certCount);
    if (id != NULL) {
        *id = NULL;
        if (value->id != NULL)
            QELint_Asn1String2Str(value->id, id);
    }
    if (count != NULL)
        *count = (int)n;
    if (master != NULL)
        *master = value->masterCert ? 1 : 0;
    /* Set to NULL first, so that an extension without a product name does not leave an old pointer
       with the caller. */
    if (product_name != NULL) {
        *product_name = NULL;
        if (value->productName != NULL)
            QELint_Asn1String2Str(value->productName, product_name);
    }
    rc = 0;
err:
    /* Uses the method that decoded the value, which stays correct when the check above has just
       found it to be an unexpected one. Both arguments may still be NULL here. */
    QEL_X509Ext_FreeValue(method, value);
    QELINT_EXIT(rc);
}

/* The extension's whole content is one VisibleString, with no structure around it. */
X509_EXTENSION* QEL_X509Ext_QELTandorId_Create(const char* id) {
    QELINT_ENTER();
    X509_EXTENSION* ext = NULL;
    ASN1_VISIBLESTRING* value = NULL;
    QELINT_CHECK(id != NULL, "parametr funkce");
    QELINT_CHECK_OSSL((value = ASN1_VISIBLESTRING_new()) != NULL && ASN1_STRING_set(value, id, -1));
    ext = QELint_X509Ext_CreateFromItem(QEL_NID(QelTandorId), ASN1_ITEM_rptr(ASN1_VISIBLESTRING), value);
err:
    ASN1_VISIBLESTRING_free(value);
    QELINT_EXIT(ext);
}

/* Decodes as a VisibleString without the method registry. The extension's OID is not compared, so
   the caller has to pick the right extension. Returns a new string, or NULL on failure. */
char* QEL_X509Ext_QELTandorId_GetData(const X509_EXTENSION* ext) {
    QELINT_ENTER();
    char* text = NULL;
    ASN1_VISIBLESTRING* value = NULL;
    QELINT_CHECK(ext != NULL, "parametry funkce");
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data((X509_EXTENSION*)ext);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    QELINT_CHECK_OSSL((value = d2i_ASN1_VISIBLESTRING(NULL, &p, ASN1_STRING_length(data))) != NULL);
    QELint_Asn1String2Str(value, &text);
err:
    ASN1_VISIBLESTRING_free(value);
    QELINT_EXIT(text);
}

X509_EXTENSION* QEL_X509Ext_QELMobileSignature_Create(const char* app_name) {
    QELINT_ENTER();
    X509_EXTENSION* ext = NULL;
    QEL_MOBILE_SIGN* value = NULL;
    QEL_MOBILE_SIGN_INFO* info = NULL;
    QELINT_CHECK(app_name != NULL, "parametr funkce");
    /* If the push fails, info is not in the list and is freed under err; value is freed there in
       either case. */
    QELINT_CHECK_OSSL((value = QEL_MOBILE_SIGN_new()) != NULL && (info = QEL_MOBILE_SIGN_INFO_new()) != NULL &&
                      sk_QEL_MOBILE_SIGN_INFO_push(value, info));
    QEL_MOBILE_SIGN_INFO* added = info;
    info = NULL; /* the list holds it now */
    /* Replaces the string the new entry came with by a VisibleString. If the allocation fails the
       field becomes NULL, so freeing the list does not touch the old string again. */
    ASN1_STRING_free(added->appName);
    QELINT_CHECK_OSSL((added->appName = ASN1_VISIBLESTRING_new()) != NULL &&
                      ASN1_STRING_set(added->appName, app_name, -1));
    ext = QELint_X509Ext_CreateFromItem(QEL_NID(QelMobileSignature), ASN1_ITEM_rptr(QEL_MOBILE_SIGN), value);
err:
    QEL_MOBILE_SIGN_INFO_free(info);
    QEL_MOBILE_SIGN_free(value);
    QELINT_EXIT(ext);
}

/* Hashes the certificate's complete DER encoding, signature included, and stores the digest with
   the algorithm's identifier. */
X509_EXTENSION* QEL_X509Ext_CommonPkiCertHash_Create(X509* cert, int hash_nid) {
    QELINT_ENTER();
    X509_EXTENSION* ext = NULL;
    unsigned char* der = NULL;
    unsigned char* digest = NULL;
    COMMON_PKI_CERT_HASH* value = NULL;
    QELINT_CHECK(cert != NULL, "parametr funkce");
    /* With der NULL, i2d_X509 allocates the buffer itself, hence OPENSSL_free for it below and
       plain free for the digest. */
    int length = i2d_X509(cert, &der);
    QELINT_CHECK_OSSL(length > 0);
    /* QELint_Hash records why it fails. */
    int digestLength = QELint_Hash(der, (size_t)length, hash_nid, &digest);
    if (digestLength < 0)
        goto err;
    /* The algorithm gets an explicit NULL parameter. The digest is copied into the octet string,
       so the local buffer still has to be freed. */
    QELINT_CHECK_OSSL((value = COMMON_PKI_CERT_HASH_new()) != NULL &&
                      X509_ALGOR_set0(value->hashAlgorithm, OBJ_nid2obj(hash_nid), V_ASN1_NULL, NULL) &&
                      ASN1_OCTET_STRING_set(value->certificateHash, digest, digestLength));
    ext = QELint_X509Ext_CreateFromItem(QEL_NID(CommonPkiCertHash), ASN1_ITEM_rptr(COMMON_PKI_CERT_HASH), value);
err:
    COMMON_PKI_CERT_HASH_free(value);
    free(digest);
    OPENSSL_free(der);
    QELINT_EXIT(ext);
}

X509_EXTENSION* QEL_X509Ext_ExpiredCertsOnCRL_Create(const ASN1_GENERALIZEDTIME* time) {
    QELINT_ENTER();
    X509_EXTENSION* ext = NULL;
    /* OpenSSL's time types share one C structure, so a UTCTime could arrive through this pointer;
       the type field tells them apart. The time remains the caller's, and nothing is freed here. */
    QELINT_CHECK(time != NULL && ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME, "parametr funkce");
    ext = QELint_X509Ext_CreateFromItem(QEL_NID(expiredCertsOnCRL), ASN1_ITEM_rptr(ASN1_GENERALIZEDTIME), time);
err:
    QELINT_EXIT(ext);
}
