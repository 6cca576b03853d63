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

/* Converts PKCS#10 requests between DER, PEM and objects, reads their key, algorithms, key
   identifier and attributes, and assembles new ones. To build a request,
   QEL_X509Req_RequestInfo_New makes an info from a public key, the AddSubjectComponent and
   AddSANEmail calls fill it, and QEL_X509Req_Create copies it into a fresh request and adds the
   signature algorithm and, if given, the signature bytes. Info and request are one OpenSSL type
   under two names, so these casts convert nothing and an info taken from a request shares its
   memory. */
#define AS_REQ(info) ((X509_REQ*)(info))
#define AS_INFO(req) ((QEL_X509_REQ_INFO*)(req))

/* ---- Request info ------------------------------------------------------- */

QEL_X509_REQ_INFO* QEL_X509_REQ_INFO_new(void) {
    return AS_INFO(X509_REQ_new());
}

/* Frees the whole underlying request, so it must not be used on a pointer from
   QEL_X509_REQ_get0_X509_REQ_INFO while the request is still in use. NULL is accepted. */
void QEL_X509_REQ_INFO_free(QEL_X509_REQ_INFO* info) {
    X509_REQ_free(AS_REQ(info));
}

int i2d_QEL_X509_REQ_INFO(QEL_X509_REQ_INFO* info, unsigned char** out) {
    if (info == NULL)
        return -1;
    /* The "re" variant drops the cached encoding first, so changes made through the setters reach
       the output. A NULL out asks for the length only. */
    return i2d_re_X509_REQ_tbs(AS_REQ(info), out);
}

/* Decodes a bare info by wrapping it into a complete request that d2i_X509_REQ accepts. On success
   *in moves past the element and an object already in *info is freed and replaced; on failure both
   stay as they were. The return value and *info are then the same object, to be freed once. */
QEL_X509_REQ_INFO* d2i_QEL_X509_REQ_INFO(QEL_X509_REQ_INFO** info, const unsigned char** in, long length) {
    /* The info is decoded as a request with a placeholder signature part:
     * SEQUENCE { info, AlgorithmIdentifier { 0.0 }, BIT STRING {} }. */
    static const unsigned char tail[] = {0x30, 0x03, 0x06, 0x01, 0x00, 0x03, 0x01, 0x00};
    if (in == NULL || *in == NULL || length <= 0)
        return NULL;
    const unsigned char* p = *in;
    long content = 0;
    int tag = 0, xclass = 0;
    /* ASN1_get_object moves p past the header, so p - *in is then the header length and content
       the length of the body. */
    int ret = ASN1_get_object(&p, &content, &tag, &xclass, length);
    /* Bit 0x80 reports a malformed header, and 0x21 is a constructed element of indefinite length,
       for which content gives no usable size. */
    if ((ret & 0x80) != 0 || ret == 0x21 || tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
        return NULL;
    }
    /* For a body of 200 bytes the header takes 3, so element is 203; the 8 tail bytes make inner
       211, and the outer header of 3 bytes makes outer 214. */
    long element = (long)(p - *in) + content;
    int inner = (int)(element + (long)sizeof tail);
    int outer = ASN1_object_size(1, inner, V_ASN1_SEQUENCE);
    if (outer <= 0)
        return NULL;
    unsigned char* buffer = QELint_Malloc((size_t)outer);
    unsigned char* w = buffer;
    /* Writes the outer header and moves w behind it, so the two copies land right after the
       header. */
    ASN1_put_object(&w, 1, inner, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    memcpy(w, *in, (size_t)element);
    memcpy(w + element, tail, sizeof tail);
    const unsigned char* r = buffer;
    X509_REQ* request = d2i_X509_REQ(NULL, &r, outer);
    /* Success needs a request and a decoder that stopped exactly at the end of the buffer. The
       test compares addresses within the buffer, so it stands before the free. */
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

/* Gives a borrowed view, not a copy: changes made through it change the request, and only the
   request is freed. */
QEL_X509_REQ_INFO* QEL_X509_REQ_get0_X509_REQ_INFO(X509_REQ* request) {
    return AS_INFO(request);
}

X509_PUBKEY* QEL_X509_REQ_INFO_get0_X509_PUBKEY(QEL_X509_REQ_INFO* info) {
    return info != NULL ? X509_REQ_get_X509_PUBKEY(AS_REQ(info)) : NULL;
}

/* The name is the info's own, so entries added to it become part of the info and the caller must
   not free it. */
X509_NAME* QEL_X509_REQ_INFO_get0_subject_name(QEL_X509_REQ_INFO* info) {
    return info != NULL ? X509_REQ_get_subject_name(AS_REQ(info)) : NULL;
}

/* PKCS#10 counts versions from 0, so version 1 is passed as 0. */
int QEL_X509_REQ_INFO_set_version(QEL_X509_REQ_INFO* info, long version) {
    return info != NULL ? X509_REQ_set_version(AS_REQ(info), version) : 0;
}

/* Stores the encoded public part of the key; the caller keeps its own reference to the key. */
int QEL_X509_REQ_INFO_set_pubkey(QEL_X509_REQ_INFO* info, EVP_PKEY* key) {
    return info != NULL ? X509_REQ_set_pubkey(AS_REQ(info), key) : 0;
}

/* Copies the bytes into the request. The unused-bits flags are not touched here, which is why
   set_signature_value sets them afterwards. */
int QEL_X509_REQ_set_signature(X509_REQ* request, const unsigned char* bytes, int length) {
    if (request == NULL)
        return 0;
    const ASN1_BIT_STRING* signature = NULL;
    X509_REQ_get0_signature(request, &signature, NULL);
    /* The request's own signature field: not const, only handed out as such. */
    return ASN1_BIT_STRING_set((ASN1_BIT_STRING*)signature, (unsigned char*)bytes, length);
}

/* Gives the request copies of the source's version, subject, key and attributes, and leaves its
   signature alone. A NULL source only resets the request. When 0 is returned, the request may
   already be partly changed. */
int QEL_X509_REQ_set_X509_REQ_INFO(X509_REQ* request, const QEL_X509_REQ_INFO* source) {
    if (request == NULL)
        return 0;
    X509_REQ* src = AS_REQ(source);
    /* Copying a request onto itself has to stop here, because the reset below would wipe the
       subject and attributes before they are read. */
    if (src == request)
        return 1;
    /* Reset. OpenSSL offers no way to empty a request's public key, so the
     * old key stays until the source's replaces it. */
    X509_NAME* empty = X509_NAME_new();
    if (empty == NULL)
        return 0;
    /* The subject is stored as a copy, so the empty name is freed right after. */
    int ok = X509_REQ_set_version(request, 0) && X509_REQ_set_subject_name(request, empty);
    X509_NAME_free(empty);
    /* Deleting index 0 moves the other attributes down, so the loop ends when none is left. The
       removed attribute is handed over and must be freed here. */
    while (ok && X509_REQ_get_attr_count(request) > 0)
        X509_ATTRIBUTE_free(X509_REQ_delete_attr(request, 0));
    if (!ok)
        return 0;
    if (src == NULL)
        return 1;

    /* Borrowed from the source, so it is not freed. A source without a usable key makes the call
       fail, but only after version and subject have been copied. */
    EVP_PKEY* key = X509_REQ_get0_pubkey(src);
    if (!X509_REQ_set_version(request, X509_REQ_get_version(src)) ||
        !X509_REQ_set_subject_name(request, X509_REQ_get_subject_name(src)) || key == NULL ||
        !X509_REQ_set_pubkey(request, key))
        return 0;
    /* The add1 call duplicates the attribute, so source and request can be freed independently. */
    for (int i = 0; i < X509_REQ_get_attr_count(src); ++i)
        if (!X509_REQ_add1_attr(request, X509_REQ_get_attr(src, i)))
            return 0;
    return 1;
}

/* ---- PEM and DER -------------------------------------------------------- */

static int write_request(BIO* out, void* object) {
    /* The parameter is void* so that QELint_Int2Pem can call this without knowing the object's
       type. */
    return PEM_write_bio_X509_REQ(out, (X509_REQ*)object);
}

static void free_request(void* object) {
    X509_REQ_free((X509_REQ*)object);
}

/* On success d2i moves *der past the request. A length of zero or less gives NULL without a
   decoding attempt. */
static void* decode_request(const unsigned char** der, long length) {
    return length > 0 ? d2i_X509_REQ(NULL, der, length) : NULL;
}

int QEL_X509Req_Int2PEM(X509_REQ* request, char** pem) {
    QELINT_ENTER();
    int rc = QELint_Int2Pem(write_request, request, pem);
    QELINT_EXIT(rc);
}

/* The shared helper gets the decoder and the free function as callbacks; these and the PEM label
   are all that is specific to requests here. */
int QEL_X509Req_DER2PEM(const unsigned char* der, long length, char** pem, X509_REQ** request) {
    QELINT_ENTER();
    int rc = QELint_Der2PemKeepingBytes(PEM_STRING_X509_REQ, decode_request, free_request, der, length, pem,
                                        (void**)request);
    QELINT_EXIT(rc);
}

/* A caller that wants the DER must also pass length, while a NULL der needs none. *length is
   written only on success. */
int QEL_X509Req_PEM2DER(const char* pem, unsigned char** der, size_t* length, X509_REQ** request) {
    QELINT_ENTER();
    int rc = -1;
    long n = 0;
    QELINT_CHECK(der == NULL || length != NULL, "parametry funkce");
    rc = QELint_Pem2DerKeepingBytes(PEM_STRING_X509_REQ, decode_request, free_request, pem, der,
                                    der != NULL ? &n : NULL, (void**)request);
    if (rc == 0 && der != NULL)
        *length = (size_t)n;
err:
    QELINT_EXIT(rc);
}

/* Decodes through a local copy of the pointer, so the caller cannot tell from the result whether
   bytes followed the request. */
X509_REQ* QEL_Simple_d2i_X509_REQ(const unsigned char* der, long length) {
    if (der == NULL || length <= 0)
        return NULL;
    const unsigned char* p = der;
    return d2i_X509_REQ(NULL, &p, length);
}

/* Returns a buffer one byte longer than the encoding; *length does not count that byte. The caller
   owns the buffer. */
unsigned char* QEL_Simple_i2d_X509_REQ(const X509_REQ* request, size_t* length) {
    if (request == NULL)
        return NULL;
    /* The first call only measures. The second writes and moves p, so buffer keeps the start, and
       a different count on the second call is a failure. */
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

/* The dotted OID of the request's signature algorithm into text. 0 / -1. */
static int signature_algorithm_oid(X509_REQ* request, char* text, int size) {
    const X509_ALGOR* alg = NULL;
    const ASN1_OBJECT* obj = NULL;
    X509_REQ_get0_signature(request, NULL, &alg);
    if (alg != NULL)
        X509_ALGOR_get0(&obj, NULL, NULL, alg);
    int n = obj != NULL ? OBJ_obj2txt(text, size, obj, 1) : 0;
    /* OBJ_obj2txt returns the length of the full text even if it was cut. With a size of 256, a
       text of 255 characters fits with its zero, and one of 256 is refused. */
    return n > 0 && n < size ? 0 : -1;
}

/* Each output may be NULL to leave it out. Whatever can fail is worked out in local buffers first,
   so a failure leaves the outputs untouched. For a key that is not RSA the call still succeeds,
   with *modulusSha1 set to NULL. */
int QEL_X509Req_GetItems(X509_REQ* request, int* keyBits, unsigned char** modulusSha1, char** publicKeyAlgorithm,
                         char** signatureAlgorithm) {
    QELINT_ENTER();
    int rc = -1;
    QELINT_CHECK(request != NULL, "parametry funkce");
    EVP_PKEY* key = X509_REQ_get0_pubkey(request);
    QELINT_CHECK_OSSL(key != NULL);
    char signature[256] = {0};
    QELINT_CHECK_OSSL(signatureAlgorithm == NULL || signature_algorithm_oid(request, signature, sizeof signature) == 0);
    char algorithm[256] = {0};
    /* The public-key helpers record why they fail. */
    if (publicKeyAlgorithm != NULL &&
        QEL_X509PubKey_AlgorithmID(X509_REQ_get_X509_PUBKEY(request), algorithm, sizeof algorithm) < 0)
        goto err;
    unsigned char digest[20];
    /* RSA-PSS keys carry an id of their own but have a modulus just like plain RSA keys, so both
       ids are tested. */
    int isRsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA || EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA_PSS;
    if (modulusSha1 != NULL && isRsa && QEL_X509PubKey_SHA1_PublicModulus(key, digest, sizeof digest) < 0)
        goto err;

    /* The last jump to err lies above; from here on only finished values are handed out. */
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
    rc = 0;
err:
    QELINT_EXIT(rc);
}

/* The identifier is the SHA-1 over the content of the key's BIT STRING, without tag, length and
   unused-bits byte, given as hex text. On success the caller owns *hex. */
int QEL_X509Req_GetSKID(X509_REQ* request, char** hex) {
    QELINT_ENTER();
    int rc = -1;
    QELINT_CHECK(request != NULL && hex != NULL, "parametry funkce");
    /* A request without a usable public key gives 1. */
    rc = 1;
    const unsigned char* bits = NULL;
    int length = 0;
    X509_PUBKEY* pub = X509_REQ_get_X509_PUBKEY(request);
    QELINT_CHECK(pub != NULL && X509_PUBKEY_get0_param(NULL, &bits, &length, NULL, pub) && bits != NULL && length > 0,
                 "zadost neobsahuje verejny klic");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    QELINT_CHECK_OSSL(EVP_Digest(bits, (size_t)length, digest, &digestLength, EVP_sha1(), NULL));
    /* From here a failure no longer concerns the key, so the result goes back to -1. */
    rc = -1;
    char* text = QEL_str2hex(digest, digestLength, NULL);
    QELINT_CHECK(text != NULL, "funkce QEL_str2hex");
    *hex = text;
    rc = 0;
err:
    QELINT_EXIT(rc);
}

/* Decodes the first value of the first attribute with this OID. Returns 0 with an object in *value
   that the caller frees, 1 if the attribute is absent, and -1 on error. */
int QEL_X509Req_GetAttribute(X509_REQ* request, const char* oid, const char* label, int type, const ASN1_ITEM* item,
                             void** value) {
    QELINT_ENTER();
    int rc = -1;
    unsigned char* der = NULL;
    qel_bt_msg("atribut %s (%s)", label != NULL ? label : "", oid != NULL ? oid : "");
    QELINT_CHECK(request != NULL && oid != NULL && item != NULL && value != NULL, "parametr funkce");
    *value = NULL;
    /* The 0 lets oid be a name known to OpenSSL as well as dotted digits. Text that gives no
       object leaves index at -1 and ends as a missing attribute. */
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 0);
    int index = obj != NULL ? X509_REQ_get_attr_by_OBJ(request, obj, -1) : -1;
    ASN1_OBJECT_free(obj);
    if (index < 0) {
        qel_bt_msg("zadost neobsahuje atribut");
        rc = 1;
        goto err;
    }
    ASN1_TYPE* first = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(request, index), 0);
    /* The value's tag must equal type, for example V_ASN1_SEQUENCE, before it is decoded by item.
       An attribute without values gives NULL here. */
    if (first == NULL || ASN1_TYPE_get(first) != type) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
        QELINT_FAIL_OSSL();
    }
    /* The value's whole encoding (for a SEQUENCE the stored bytes). */
    int length = i2d_ASN1_TYPE(first, &der);
    /* ASN1_item_d2i moves its pointer, so p does the walking and der keeps the address to free. */
    const unsigned char* p = der;
    QELINT_CHECK_OSSL(length > 0 && (*value = ASN1_item_d2i(NULL, &p, length, item)) != NULL);
    rc = 0;
err:
    OPENSSL_free(der);
    QELINT_EXIT(rc);
}

/* ---- Building a request in pieces --------------------------------------- */

QEL_X509_REQ_INFO* QEL_X509Req_RequestInfo_New(EVP_PKEY* key) {
    QELINT_ENTER();
    X509_REQ* result = NULL;
    X509_REQ* info = NULL;
    QELINT_CHECK(key != NULL, "chybny vstupni parametr funkce");
    QELINT_CHECK_OSSL((info = X509_REQ_new()) != NULL && X509_REQ_set_version(info, 0) &&
                      X509_REQ_set_pubkey(info, key));
    ASN1_OBJECT* alg = NULL;
    /* The algorithm is looked up for the trace only; an unknown one does not stop the build. */
    X509_PUBKEY_get0_param(&alg, NULL, NULL, NULL, X509_REQ_get_X509_PUBKEY(info));
    int nid = alg != NULL ? OBJ_obj2nid(alg) : NID_undef;
    qel_bt_msg("algoritmus verejneho klice = %s", nid != NID_undef ? OBJ_nid2ln(nid) : "UNKNOWN");
    qel_bt_msg("delka klice = %db", EVP_PKEY_get_bits(key));
    /* Ownership passes to result, and the NULL keeps the cleanup below from freeing what is
       returned. After a failure result is still NULL. */
    result = info;
    info = NULL;
err:
    X509_REQ_free(info);
    QELINT_EXIT(AS_INFO(result));
}

/* Appends one component to the info's subject, so the order of the calls is the order of the
   components in the name. */
int QEL_X509Req_RequestInfo_AddSubjectComponent(QEL_X509_REQ_INFO* info, const char* oid, const char* value) {
    QELINT_ENTER();
    int rc = -1;
    ASN1_OBJECT* obj = NULL;
    QELINT_CHECK(info != NULL && oid != NULL && *oid != '\0' && value != NULL && *value != '\0',
                 "chybne vstupni parametry funkce");
    /* The 1 accepts dotted digits only, so a short name such as CN is refused. */
    QELINT_CHECK((obj = OBJ_txt2obj(oid, 1)) != NULL, "chybne OID '%s'", oid);
    int nid = OBJ_obj2nid(obj);
    /* Serial number and country are defined as PrintableString and the PKCS#9 e-mail address as
       IA5String. The rest, unknown OIDs included, goes in as UTF8String. */
    int type = V_ASN1_UTF8STRING;
    if (nid == NID_serialNumber || nid == NID_countryName)
        type = V_ASN1_PRINTABLESTRING;
    else if (nid == NID_pkcs9_emailAddress)
        type = V_ASN1_IA5STRING;
    X509_NAME* subject = X509_REQ_get_subject_name(AS_REQ(info));
    /* The type is a plain tag, so OpenSSL stores the bytes as given and the value must already be
       in that encoding. The first -1 takes the length from the terminating zero, the second
       appends at the end, and 0 starts a new RDN. */
    if (!X509_NAME_add_entry_by_OBJ(subject, obj, type, (const unsigned char*)value, -1, -1, 0)) {
        qel_bt_err_msg("chyba pridani polozky OID='%s' hodnota='%s'", oid, value);
        QELINT_FAIL_OSSL();
    }
    qel_bt_msg("OID(%s) hodnota='%s' kodovani=%lu", oid, value, (unsigned long)type);
    rc = 0;
err:
    ASN1_OBJECT_free(obj);
    QELINT_EXIT(rc);
}

/* The subjectAltName extension of the comma-separated e-mail addresses. */
static X509_EXTENSION* san_email_extension(const char* emails) {
    X509_EXTENSION* ext = NULL;
    /* The list "A,B" becomes "A,email:B" here and "email:A,email:B" below, the form in which
       OpenSSL's subjectAltName parser expects several addresses. */
    char* list = QEL_Str_Replace(NULL, emails, ",", ",email:");
    if (list != NULL) {
        /* The sizeof counts the six characters of the prefix and the terminating zero, so a list
           of 9 characters needs 16 bytes. */
        size_t size = strlen(list) + sizeof "email:";
        char* text = QELint_Malloc(size);
        snprintf(text, size, "email:%s", list);
        ext = X509V3_EXT_conf_nid(NULL, NULL, NID_subject_alt_name, text);
        free(text);
        free(list);
    }
    return ext;
}

/* Replaces the request's extension request by the list. 1 / 0. */
static int replace_extension_request(X509_REQ* request, STACK_OF(X509_EXTENSION) * exts) {
    int index;
    /* The search starts afresh after each deletion because the indexes shift. With the old
       attributes gone, the list given is the whole extension request. */
    while ((index = X509_REQ_get_attr_by_NID(request, NID_ext_req, -1)) >= 0)
        X509_ATTRIBUTE_free(X509_REQ_delete_attr(request, index));
    /* The list is encoded into the attribute, so exts stays with the caller. */
    return X509_REQ_add_extensions(request, exts);
}

int QEL_X509Req_RequestInfo_AddSANEmail(QEL_X509_REQ_INFO* info, const char* emails) {
    QELINT_ENTER();
    int rc = -1;
    X509_EXTENSION* ext = NULL;
    STACK_OF(X509_EXTENSION)* exts = NULL;
    QELINT_CHECK(info != NULL && emails != NULL && *emails != '\0', "chybne vstupni parametry funkce");
    if ((ext = san_email_extension(emails)) == NULL) {
        qel_bt_err_msg("chyba vytvoreni SAN Email rozsireni");
        QELINT_FAIL_OSSL();
    }
    /* The extension joins those already requested, in the info itself. */
    X509_REQ* request = AS_REQ(info);
    /* The returned list is a decoded copy: pushing to it does not change the request until the
       list is written back below. */
    if ((exts = X509_REQ_get_extensions(request)) == NULL)
        exts = sk_X509_EXTENSION_new_null();
    int pushed = exts != NULL && sk_X509_EXTENSION_push(exts, ext) > 0;
    if (pushed)
        ext = NULL; /* the list holds it now */
    if (!pushed || !replace_extension_request(request, exts)) {
        qel_bt_err_msg("chyba pridani SAN Email rozsireni do pomocne zadosti");
        QELINT_FAIL_OSSL();
    }
    qel_bt_msg("SAN Email='%s'", emails);
    rc = 0;
err:
    /* Runs on success too, since the request holds its own encoding. ext is set here only if the
       list did not take it, so nothing is freed twice. */
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_EXTENSION_free(ext);
    QELINT_EXIT(rc);
}

/* Sets the signature algorithm {nid, NULL} of the request. 1 / 0. */
static int set_signature_algorithm(X509_REQ* request, int signatureNid) {
    X509_ALGOR* alg = X509_ALGOR_new();
    ASN1_OBJECT* obj = OBJ_nid2obj(signatureNid);
    /* A length of 0 refuses a NID whose object has no OID, such as NID_undef. X509_ALGOR_set0
       stores obj in alg rather than copying it. */
    int ok = alg != NULL && obj != NULL && OBJ_length(obj) != 0 && X509_ALGOR_set0(alg, obj, V_ASN1_NULL, NULL) &&
             X509_REQ_set1_signature_algo(request, alg);
    /* The request took a copy, so alg is freed on success as well. */
    X509_ALGOR_free(alg);
    return ok;
}

/* Sets the signature value to the BIO's bytes, a BIT STRING without unused
 * bits. The byte count, or -1. */
static int set_signature_value(X509_REQ* request, BIO* signature) {
    unsigned char* bytes = NULL;
    int length = QELint_Bio2Mem(signature, &bytes);
    int ok = length >= 0 && QEL_X509_REQ_set_signature(request, bytes, length);
    free(bytes);
    if (!ok)
        return -1;
    /* Without the flag the encoder would work out the unused bits from trailing zeros: a signature
       ending in 0x80 would be written with 7 unused bits. The flag with a count of 0 keeps every
       bit. */
    const ASN1_BIT_STRING* sig = NULL;
    X509_REQ_get0_signature(request, &sig, NULL);
    ((ASN1_BIT_STRING*)sig)->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    ((ASN1_BIT_STRING*)sig)->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return length;
}

/* The info is copied, so it stays with the caller and can be used again. Without a signature BIO
   the request has its algorithm set but an empty signature. The bytes given are stored without
   being verified against the info. */
X509_REQ* QEL_X509Req_Create(QEL_X509_REQ_INFO* info, int signatureNid, BIO* signature) {
    QELINT_ENTER();
    X509_REQ* result = NULL;
    X509_REQ* request = NULL;
    QELINT_CHECK(info != NULL && signatureNid != 0, "chybne vstupni parametry funkce");
    QELINT_CHECK_OSSL((request = X509_REQ_new()) != NULL && QEL_X509_REQ_set_X509_REQ_INFO(request, info));
    /* A NULL buffer makes OpenSSL allocate the text, hence OPENSSL_free. It serves the trace only,
       so a NULL result is no error. */
    char* subject = X509_NAME_oneline(X509_REQ_get_subject_name(request), NULL, 0);
    qel_bt_msg("subject= %s", subject != NULL ? subject : "");
    OPENSSL_free(subject);
    QELINT_CHECK_OSSL(set_signature_algorithm(request, signatureNid));
    qel_bt_msg("algoritmus podpisu= %s", OBJ_nid2ln(signatureNid));
    if (signature != NULL) {
        int length = set_signature_value(request, signature);
        QELINT_CHECK_OSSL(length >= 0);
        qel_bt_msg("delka podpisu= %d", length);
    }
    result = request;
    request = NULL;
err:
    X509_REQ_free(request);
    QELINT_EXIT(result);
}
