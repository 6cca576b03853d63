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

X509_EXTENSION* QEL_X509Ext_QelCertInterconnection_Create(const char* id, unsigned int count, int master,
                                                          const char* product_name) {
    QELINT_BT_ENTER();
    if (id == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    X509_EXTENSION* ext = NULL;
    QEL_CERT_INTERCONNECTION* value = QEL_CERT_INTERCONNECTION_new();
    if (value == NULL || !ASN1_STRING_set(value->id, id, -1) || !ASN1_INTEGER_set_uint64(value->certCount, count))
        goto openssl_error;
    value->masterCert = master ? 0xFF : 0;
    if (product_name != NULL) {
        value->productName = ASN1_UTF8STRING_new();
        if (value->productName == NULL || !ASN1_STRING_set(value->productName, product_name, -1))
            goto openssl_error;
    }
    ext =
        QELint_X509Ext_CreateFromItem(QEL_NID(QelCertInterconnection), ASN1_ITEM_rptr(QEL_CERT_INTERCONNECTION), value);
    QEL_CERT_INTERCONNECTION_free(value);
    QELINT_BT_RETURN(ext);
openssl_error:
    QELINT_BT_ERR_OPENSSL();
    QEL_CERT_INTERCONNECTION_free(value);
    QELINT_BT_RETURN(NULL);
}

int QEL_X509Ext_QelCertInterconnection_GetData(const X509_EXTENSION* ext, char** id, int* count, int* master,
                                               char** product_name) {
    QELINT_BT_ENTER();
    if (ext == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    if (OBJ_obj2nid(X509_EXTENSION_get_object((X509_EXTENSION*)ext)) != QEL_NID(QelCertInterconnection)) {
        qel_bt_err_msg("parametry funkce - 'x509ext' neobsahuje %s", "QEL Certificates Interconnection");
        QELINT_BT_RETURN(-1);
    }
    const X509V3_EXT_METHOD* method = NULL;
    QEL_CERT_INTERCONNECTION* value = QEL_X509Ext_D2i(ext, &method);
    if (value == NULL) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    if (method->it != ASN1_ITEM_ref(QEL_CERT_INTERCONNECTION)) {
        /* Someone registered another method for the NID. */
        QEL_X509Ext_FreeValue(method, value);
        qel_bt_err_msg("neocekavana metoda pro %s", "QEL Certificates Interconnection");
        QELINT_BT_RETURN(-1);
    }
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
    if (product_name != NULL) {
        *product_name = NULL;
        if (value->productName != NULL)
            QELint_Asn1String2Str(value->productName, product_name);
    }
    QEL_X509Ext_FreeValue(method, value);
    QELINT_BT_RETURN(0);
}

X509_EXTENSION* QEL_X509Ext_QELTandorId_Create(const char* id) {
    QELINT_BT_ENTER();
    if (id == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    ASN1_VISIBLESTRING* value = ASN1_VISIBLESTRING_new();
    if (value == NULL || !ASN1_STRING_set(value, id, -1)) {
        ASN1_VISIBLESTRING_free(value);
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(NULL);
    }
    X509_EXTENSION* ext =
        QELint_X509Ext_CreateFromItem(QEL_NID(QelTandorId), ASN1_ITEM_rptr(ASN1_VISIBLESTRING), value);
    ASN1_VISIBLESTRING_free(value);
    QELINT_BT_RETURN(ext);
}

char* QEL_X509Ext_QELTandorId_GetData(const X509_EXTENSION* ext) {
    QELINT_BT_ENTER();
    if (ext == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(NULL);
    }
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data((X509_EXTENSION*)ext);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    ASN1_VISIBLESTRING* value = d2i_ASN1_VISIBLESTRING(NULL, &p, ASN1_STRING_length(data));
    if (value == NULL) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(NULL);
    }
    char* text = NULL;
    QELint_Asn1String2Str(value, &text);
    ASN1_VISIBLESTRING_free(value);
    QELINT_BT_RETURN(text);
}

X509_EXTENSION* QEL_X509Ext_QELMobileSignature_Create(const char* app_name) {
    QELINT_BT_ENTER();
    if (app_name == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    X509_EXTENSION* ext = NULL;
    QEL_MOBILE_SIGN* value = QEL_MOBILE_SIGN_new();
    QEL_MOBILE_SIGN_INFO* info = value != NULL ? QEL_MOBILE_SIGN_INFO_new() : NULL;
    if (info == NULL || !sk_QEL_MOBILE_SIGN_INFO_push(value, info)) {
        QEL_MOBILE_SIGN_INFO_free(info);
        goto openssl_error;
    }
    ASN1_STRING_free(info->appName);
    info->appName = ASN1_VISIBLESTRING_new();
    if (info->appName == NULL || !ASN1_STRING_set(info->appName, app_name, -1))
        goto openssl_error;
    ext = QELint_X509Ext_CreateFromItem(QEL_NID(QelMobileSignature), ASN1_ITEM_rptr(QEL_MOBILE_SIGN), value);
    QEL_MOBILE_SIGN_free(value);
    QELINT_BT_RETURN(ext);
openssl_error:
    QELINT_BT_ERR_OPENSSL();
    QEL_MOBILE_SIGN_free(value);
    QELINT_BT_RETURN(NULL);
}

X509_EXTENSION* QEL_X509Ext_CommonPkiCertHash_Create(X509* cert, int hash_nid) {
    QELINT_BT_ENTER();
    if (cert == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    unsigned char* der = NULL;
    int length = i2d_X509(cert, &der);
    if (length <= 0) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(NULL);
    }
    unsigned char* digest = NULL;
    int digestLength = QELint_Hash(der, (size_t)length, hash_nid, &digest);
    OPENSSL_free(der);
    if (digestLength < 0)
        QELINT_BT_RETURN(NULL);
    X509_EXTENSION* ext = NULL;
    COMMON_PKI_CERT_HASH* value = COMMON_PKI_CERT_HASH_new();
    if (value == NULL || !X509_ALGOR_set0(value->hashAlgorithm, OBJ_nid2obj(hash_nid), V_ASN1_NULL, NULL) ||
        !ASN1_OCTET_STRING_set(value->certificateHash, digest, digestLength)) {
        QELINT_BT_ERR_OPENSSL();
    } else {
        ext = QELint_X509Ext_CreateFromItem(QEL_NID(CommonPkiCertHash), ASN1_ITEM_rptr(COMMON_PKI_CERT_HASH), value);
    }
    COMMON_PKI_CERT_HASH_free(value);
    free(digest);
    QELINT_BT_RETURN(ext);
}

X509_EXTENSION* QEL_X509Ext_ExpiredCertsOnCRL_Create(const ASN1_GENERALIZEDTIME* time) {
    QELINT_BT_ENTER();
    if (time == NULL || ASN1_STRING_type(time) != V_ASN1_GENERALIZEDTIME) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    X509_EXTENSION* ext =
        QELint_X509Ext_CreateFromItem(QEL_NID(expiredCertsOnCRL), ASN1_ITEM_rptr(ASN1_GENERALIZEDTIME), time);
    QELINT_BT_RETURN(ext);
}
