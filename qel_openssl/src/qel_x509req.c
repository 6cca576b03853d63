/* PKCS#10 request helpers: the request info, PEM and DER, items, the subject
 * key identifier, attributes and building a request in pieces.
 *
 * OpenSSL keeps the CertificationRequestInfo private; the layer's
 * QEL_X509_REQ_INFO is therefore an X509_REQ whose signature part is not
 * used, and a request's embedded info is the request itself seen through
 * that type. Everything below goes through OpenSSL's public request API. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_common/qel_codec.h"
#include "qel_common/qel_str.h"
#include "qel_openssl/qel_x509req.h"

#define AS_REQ(info) ((X509_REQ*)(info))
#define AS_INFO(req) ((QEL_X509_REQ_INFO*)(req))

/* ---- Request info ------------------------------------------------------- */

QEL_X509_REQ_INFO* QEL_X509_REQ_INFO_new(void) {
    return AS_INFO(X509_REQ_new());
}

void QEL_X509_REQ_INFO_free(QEL_X509_REQ_INFO* info) {
    X509_REQ_free(AS_REQ(info));
}

int i2d_QEL_X509_REQ_INFO(QEL_X509_REQ_INFO* info, unsigned char** out) {
    if (info == NULL)
        return -1;
    return i2d_re_X509_REQ_tbs(AS_REQ(info), out);
}

QEL_X509_REQ_INFO* d2i_QEL_X509_REQ_INFO(QEL_X509_REQ_INFO** info, const unsigned char** in, long length) {
    /* The info is decoded as a request with a placeholder signature part:
     * SEQUENCE { info, AlgorithmIdentifier { 0.0 }, BIT STRING {} }. */
    static const unsigned char tail[] = {0x30, 0x03, 0x06, 0x01, 0x00, 0x03, 0x01, 0x00};
    if (in == NULL || *in == NULL || length <= 0)
        return NULL;
    const unsigned char* p = *in;
    long content = 0;
    int tag = 0, xclass = 0;
    int ret = ASN1_get_object(&p, &content, &tag, &xclass, length);
    if ((ret & 0x80) != 0 || ret == 0x21 || tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
        return NULL;
    }
    long element = (long)(p - *in) + content;
    int inner = (int)(element + (long)sizeof tail);
    int outer = ASN1_object_size(1, inner, V_ASN1_SEQUENCE);
    if (outer <= 0)
        return NULL;
    unsigned char* buffer = QELint_Malloc((size_t)outer);
    unsigned char* w = buffer;
    ASN1_put_object(&w, 1, inner, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    memcpy(w, *in, (size_t)element);
    memcpy(w + element, tail, sizeof tail);
    const unsigned char* r = buffer;
    X509_REQ* request = d2i_X509_REQ(NULL, &r, outer);
    int complete = request != NULL && r == buffer + outer;
    free(buffer);
    if (!complete) {
        X509_REQ_free(request);
        return NULL;
    }
    *in += element;
    if (info != NULL) {
        QEL_X509_REQ_INFO_free(*info);
        *info = AS_INFO(request);
    }
    return AS_INFO(request);
}

QEL_X509_REQ_INFO* QEL_X509_REQ_get0_X509_REQ_INFO(X509_REQ* request) {
    return AS_INFO(request);
}

X509_PUBKEY* QEL_X509_REQ_INFO_get0_X509_PUBKEY(QEL_X509_REQ_INFO* info) {
    return info != NULL ? X509_REQ_get_X509_PUBKEY(AS_REQ(info)) : NULL;
}

X509_NAME* QEL_X509_REQ_INFO_get0_subject_name(QEL_X509_REQ_INFO* info) {
    return info != NULL ? X509_REQ_get_subject_name(AS_REQ(info)) : NULL;
}

int QEL_X509_REQ_INFO_set_version(QEL_X509_REQ_INFO* info, long version) {
    return info != NULL ? X509_REQ_set_version(AS_REQ(info), version) : 0;
}

int QEL_X509_REQ_INFO_set_pubkey(QEL_X509_REQ_INFO* info, EVP_PKEY* key) {
    return info != NULL ? X509_REQ_set_pubkey(AS_REQ(info), key) : 0;
}

int QEL_X509_REQ_set_signature(X509_REQ* request, const unsigned char* bytes, int length) {
    if (request == NULL)
        return 0;
    const ASN1_BIT_STRING* signature = NULL;
    X509_REQ_get0_signature(request, &signature, NULL);
    /* The request's own signature field: not const, only handed out as such. */
    return ASN1_BIT_STRING_set((ASN1_BIT_STRING*)signature, (unsigned char*)bytes, length);
}

int QEL_X509_REQ_set_X509_REQ_INFO(X509_REQ* request, const QEL_X509_REQ_INFO* source) {
    if (request == NULL)
        return 0;
    X509_REQ* src = AS_REQ(source);
    if (src == request)
        return 1;
    /* Reset. OpenSSL offers no way to empty a request's public key, so the
     * old key stays until the source's replaces it. */
    X509_NAME* empty = X509_NAME_new();
    if (empty == NULL)
        return 0;
    int ok = X509_REQ_set_version(request, 0) && X509_REQ_set_subject_name(request, empty);
    X509_NAME_free(empty);
    while (ok && X509_REQ_get_attr_count(request) > 0)
        X509_ATTRIBUTE_free(X509_REQ_delete_attr(request, 0));
    if (!ok)
        return 0;
    if (src == NULL)
        return 1;

    EVP_PKEY* key = X509_REQ_get0_pubkey(src);
    if (!X509_REQ_set_version(request, X509_REQ_get_version(src)) ||
        !X509_REQ_set_subject_name(request, X509_REQ_get_subject_name(src)) || key == NULL ||
        !X509_REQ_set_pubkey(request, key))
        return 0;
    for (int i = 0; i < X509_REQ_get_attr_count(src); ++i)
        if (!X509_REQ_add1_attr(request, X509_REQ_get_attr(src, i)))
            return 0;
    return 1;
}

/* ---- PEM and DER -------------------------------------------------------- */

static int write_request(BIO* out, void* object) {
    return PEM_write_bio_X509_REQ(out, (X509_REQ*)object);
}

static void* read_request(BIO* in, void** object, pem_password_cb* cb, void* u) {
    return PEM_read_bio_X509_REQ(in, (X509_REQ**)object, cb, u);
}

static void free_request(void* object) {
    X509_REQ_free((X509_REQ*)object);
}

static void* decode_request(const unsigned char* der, long length) {
    return QEL_Simple_d2i_X509_REQ(der, length);
}

static unsigned char* encode_request(const void* object, size_t* length) {
    return QEL_Simple_i2d_X509_REQ((const X509_REQ*)object, length);
}

int QEL_X509Req_Int2PEM(X509_REQ* request, char** pem) {
    QELINT_BT_ENTER();
    int rc = QELint_Int2Pem(write_request, request, pem);
    QELINT_BT_RETURN(rc);
}

int QEL_X509Req_DER2PEM(const unsigned char* der, long length, char** pem, X509_REQ** request) {
    QELINT_BT_ENTER();
    int rc = QELint_Der2Pem(write_request, free_request, decode_request, der, length, pem, (void**)request);
    QELINT_BT_RETURN(rc);
}

int QEL_X509Req_PEM2DER(const char* pem, unsigned char** der, size_t* length, X509_REQ** request) {
    QELINT_BT_ENTER();
    long n = 0;
    if (der != NULL && length == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    int rc =
        QELint_Pem2Der(read_request, free_request, encode_request, pem, der, der != NULL ? &n : NULL, (void**)request);
    if (rc == 0 && der != NULL)
        *length = (size_t)n;
    QELINT_BT_RETURN(rc);
}

X509_REQ* QEL_Simple_d2i_X509_REQ(const unsigned char* der, long length) {
    if (der == NULL || length <= 0)
        return NULL;
    const unsigned char* p = der;
    return d2i_X509_REQ(NULL, &p, length);
}

unsigned char* QEL_Simple_i2d_X509_REQ(const X509_REQ* request, size_t* length) {
    if (request == NULL)
        return NULL;
    int n = i2d_X509_REQ(request, NULL);
    if (n <= 0)
        return NULL;
    unsigned char* buffer = QELint_Calloc((size_t)n + 1, 1);
    unsigned char* p = buffer;
    if (i2d_X509_REQ(request, &p) != n) {
        free(buffer);
        return NULL;
    }
    if (length != NULL)
        *length = (size_t)n;
    return buffer;
}

/* ---- Reading a request -------------------------------------------------- */

int QEL_X509Req_GetItems(X509_REQ* request, int* keyBits, unsigned char** modulusSha1, char** publicKeyAlgorithm,
                         char** signatureAlgorithm) {
    QELINT_BT_ENTER();
    if (request == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    EVP_PKEY* key = X509_REQ_get0_pubkey(request);
    if (key == NULL) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    char signature[256] = {0};
    if (signatureAlgorithm != NULL) {
        const X509_ALGOR* alg = NULL;
        const ASN1_OBJECT* obj = NULL;
        X509_REQ_get0_signature(request, NULL, &alg);
        if (alg != NULL)
            X509_ALGOR_get0(&obj, NULL, NULL, alg);
        int n = obj != NULL ? OBJ_obj2txt(signature, sizeof signature, obj, 1) : 0;
        if (n <= 0 || n >= (int)sizeof signature) {
            QELINT_BT_ERR_OPENSSL();
            QELINT_BT_RETURN(-1);
        }
    }
    char algorithm[256] = {0};
    if (publicKeyAlgorithm != NULL &&
        QEL_X509PubKey_AlgorithmID(X509_REQ_get_X509_PUBKEY(request), algorithm, sizeof algorithm) < 0)
        QELINT_BT_RETURN(-1);
    unsigned char digest[20];
    int isRsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA || EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA_PSS;
    if (modulusSha1 != NULL && isRsa && QEL_X509PubKey_SHA1_PublicModulus(key, digest, sizeof digest) < 0)
        QELINT_BT_RETURN(-1);

    if (keyBits != NULL)
        *keyBits = EVP_PKEY_get_bits(key);
    if (signatureAlgorithm != NULL)
        *signatureAlgorithm = QELint_Strdup(signature);
    if (publicKeyAlgorithm != NULL)
        *publicKeyAlgorithm = QELint_Strdup(algorithm);
    if (modulusSha1 != NULL) {
        *modulusSha1 = NULL;
        if (isRsa) {
            *modulusSha1 = QELint_Malloc(sizeof digest);
            memcpy(*modulusSha1, digest, sizeof digest);
        }
    }
    QELINT_BT_RETURN(0);
}

int QEL_X509Req_GetSKID(X509_REQ* request, char** hex) {
    QELINT_BT_ENTER();
    if (request == NULL || hex == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    const unsigned char* bits = NULL;
    int length = 0;
    X509_PUBKEY* pub = X509_REQ_get_X509_PUBKEY(request);
    if (pub == NULL || !X509_PUBKEY_get0_param(NULL, &bits, &length, NULL, pub) || bits == NULL || length <= 0) {
        qel_bt_err_msg("zadost neobsahuje verejny klic");
        QELINT_BT_RETURN(1);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!EVP_Digest(bits, (size_t)length, digest, &digestLength, EVP_sha1(), NULL)) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(1);
    }
    char* text = QEL_str2hex(digest, digestLength, NULL);
    if (text == NULL) {
        qel_bt_err_msg("funkce QEL_str2hex");
        QELINT_BT_RETURN(-1);
    }
    *hex = text;
    QELINT_BT_RETURN(0);
}

int QEL_X509Req_GetAttribute(X509_REQ* request, const char* oid, const char* label, int type, const ASN1_ITEM* item,
                             void** value) {
    QELINT_BT_ENTER();
    qel_bt_msg("atribut %s (%s)", label != NULL ? label : "", oid != NULL ? oid : "");
    if (request == NULL || oid == NULL || item == NULL || value == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(-1);
    }
    *value = NULL;
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 0);
    int index = obj != NULL ? X509_REQ_get_attr_by_OBJ(request, obj, -1) : -1;
    ASN1_OBJECT_free(obj);
    if (index < 0) {
        qel_bt_msg("zadost neobsahuje atribut");
        QELINT_BT_RETURN(1);
    }
    ASN1_TYPE* first = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(request, index), 0);
    if (first == NULL || ASN1_TYPE_get(first) != type) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    /* The value's whole encoding (for a SEQUENCE the stored bytes). */
    unsigned char* der = NULL;
    int length = i2d_ASN1_TYPE(first, &der);
    const unsigned char* p = der;
    if (length > 0)
        *value = ASN1_item_d2i(NULL, &p, length, item);
    OPENSSL_free(der);
    if (*value == NULL) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    QELINT_BT_RETURN(0);
}

/* ---- Building a request in pieces --------------------------------------- */

QEL_X509_REQ_INFO* QEL_X509Req_RequestInfo_New(EVP_PKEY* key) {
    QELINT_BT_ENTER();
    if (key == NULL) {
        qel_bt_err_msg("chybny vstupni parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    X509_REQ* info = X509_REQ_new();
    if (info == NULL || !X509_REQ_set_version(info, 0) || !X509_REQ_set_pubkey(info, key)) {
        QELINT_BT_ERR_OPENSSL();
        X509_REQ_free(info);
        QELINT_BT_RETURN(NULL);
    }
    ASN1_OBJECT* alg = NULL;
    X509_PUBKEY_get0_param(&alg, NULL, NULL, NULL, X509_REQ_get_X509_PUBKEY(info));
    int nid = alg != NULL ? OBJ_obj2nid(alg) : NID_undef;
    qel_bt_msg("algoritmus verejneho klice = %s", nid != NID_undef ? OBJ_nid2ln(nid) : "UNKNOWN");
    qel_bt_msg("delka klice = %db", EVP_PKEY_get_bits(key));
    QELINT_BT_RETURN(AS_INFO(info));
}

int QEL_X509Req_RequestInfo_AddSubjectComponent(QEL_X509_REQ_INFO* info, const char* oid, const char* value) {
    QELINT_BT_ENTER();
    if (info == NULL || oid == NULL || *oid == '\0' || value == NULL || *value == '\0') {
        qel_bt_err_msg("chybne vstupni parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    if (obj == NULL) {
        qel_bt_err_msg("chybne OID '%s'", oid);
        QELINT_BT_RETURN(-1);
    }
    int nid = OBJ_obj2nid(obj);
    int type = V_ASN1_UTF8STRING;
    if (nid == NID_serialNumber || nid == NID_countryName)
        type = V_ASN1_PRINTABLESTRING;
    else if (nid == NID_pkcs9_emailAddress)
        type = V_ASN1_IA5STRING;
    X509_NAME* subject = X509_REQ_get_subject_name(AS_REQ(info));
    int ok = X509_NAME_add_entry_by_OBJ(subject, obj, type, (const unsigned char*)value, -1, -1, 0);
    ASN1_OBJECT_free(obj);
    if (!ok) {
        qel_bt_err_msg("chyba pridani polozky OID='%s' hodnota='%s'", oid, value);
        QELINT_BT_MSG_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    qel_bt_msg("OID(%s) hodnota='%s' kodovani=%lu", oid, value, (unsigned long)type);
    QELINT_BT_RETURN(0);
}

int QEL_X509Req_RequestInfo_AddSANEmail(QEL_X509_REQ_INFO* info, const char* emails) {
    QELINT_BT_ENTER();
    if (info == NULL || emails == NULL || *emails == '\0') {
        qel_bt_err_msg("chybne vstupni parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    char* list = QEL_Str_Replace(NULL, emails, ",", ",email:");
    char* text = NULL;
    if (list != NULL) {
        size_t size = strlen(list) + sizeof "email:";
        text = QELint_Malloc(size);
        snprintf(text, size, "email:%s", list);
        free(list);
    }
    X509_EXTENSION* ext = text != NULL ? X509V3_EXT_conf_nid(NULL, NULL, NID_subject_alt_name, text) : NULL;
    free(text);
    if (ext == NULL) {
        qel_bt_err_msg("chyba vytvoreni SAN Email rozsireni");
        QELINT_BT_MSG_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    /* The extension joins those already requested, in the info itself. */
    X509_REQ* request = AS_REQ(info);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(request);
    if (exts == NULL)
        exts = sk_X509_EXTENSION_new_null();
    int ok = exts != NULL && sk_X509_EXTENSION_push(exts, ext) > 0;
    if (!ok)
        X509_EXTENSION_free(ext);
    if (ok) {
        int index;
        while ((index = X509_REQ_get_attr_by_NID(request, NID_ext_req, -1)) >= 0)
            X509_ATTRIBUTE_free(X509_REQ_delete_attr(request, index));
        ok = X509_REQ_add_extensions(request, exts);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!ok) {
        qel_bt_err_msg("chyba pridani SAN Email rozsireni do pomocne zadosti");
        QELINT_BT_MSG_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    qel_bt_msg("SAN Email='%s'", emails);
    QELINT_BT_RETURN(0);
}

X509_REQ* QEL_X509Req_Create(QEL_X509_REQ_INFO* info, int signatureNid, BIO* signature) {
    QELINT_BT_ENTER();
    if (info == NULL || signatureNid == 0) {
        qel_bt_err_msg("chybne vstupni parametry funkce");
        QELINT_BT_RETURN(NULL);
    }
    X509_REQ* request = X509_REQ_new();
    if (request == NULL)
        abort();
    X509_ALGOR* alg = NULL;
    unsigned char* bytes = NULL;
    if (!QEL_X509_REQ_set_X509_REQ_INFO(request, info))
        goto failed;
    char* subject = X509_NAME_oneline(X509_REQ_get_subject_name(request), NULL, 0);
    qel_bt_msg("subject= %s", subject != NULL ? subject : "");
    OPENSSL_free(subject);

    alg = X509_ALGOR_new();
    ASN1_OBJECT* obj = OBJ_nid2obj(signatureNid);
    if (alg == NULL || obj == NULL || OBJ_length(obj) == 0 || !X509_ALGOR_set0(alg, obj, V_ASN1_NULL, NULL) ||
        !X509_REQ_set1_signature_algo(request, alg))
        goto failed;
    qel_bt_msg("algoritmus podpisu= %s", OBJ_nid2ln(signatureNid));
    X509_ALGOR_free(alg);
    alg = NULL;
    if (signature == NULL)
        QELINT_BT_RETURN(request);

    int length = QELint_Bio2Mem(signature, &bytes);
    if (length < 0 || !QEL_X509_REQ_set_signature(request, bytes, length))
        goto failed;
    free(bytes);
    const ASN1_BIT_STRING* sig = NULL;
    X509_REQ_get0_signature(request, &sig, NULL);
    ((ASN1_BIT_STRING*)sig)->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    ((ASN1_BIT_STRING*)sig)->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    qel_bt_msg("delka podpisu= %d", length);
    QELINT_BT_RETURN(request);

failed:
    QELINT_BT_ERR_OPENSSL();
    free(bytes);
    X509_ALGOR_free(alg);
    X509_REQ_free(request);
    QELINT_BT_RETURN(NULL);
}
