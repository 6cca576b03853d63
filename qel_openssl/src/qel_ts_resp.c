/* The layer's TimeStampResp (token kept as a CMS ContentInfo), TSTInfo
 * extraction, printing and status.
 *
 * OpenSSL 3.0 does not export the item of TS_STATUS_INFO, and a
 * ContentInfo decoded as a sub-item would miss the library-context set-up
 * that d2i_CMS_ContentInfo does; both fields are therefore external items
 * over OpenSSL's public d2i/i2d/new/free functions. */
#include <string.h>

#include <openssl/asn1t.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ts.h>

#include "internal/internal.h"
#include "qel_openssl/qel_ts.h"

/* ---- external items ------------------------------------------------------ */

typedef void* (*qel_ext_new_fn)(void);
typedef void (*qel_ext_free_fn)(void*);
typedef void* (*qel_ext_d2i_fn)(void**, const unsigned char**, long);
typedef int (*qel_ext_i2d_fn)(const void*, unsigned char**);

/* The types are erased to void pointers so that one set of ASN.1 callbacks can serve both wrapped
   structures. */
typedef struct {
    qel_ext_new_fn create;
    qel_ext_free_fn release;
    qel_ext_d2i_fn decode;
    qel_ext_i2d_fn encode;
} QEL_EXT_OPS;

/* The item's funcs field leads to the ASN1_EXTERN_FUNCS table, whose app_data carries the
   operations of the wrapped type. */
static const QEL_EXT_OPS* qel_ext_ops(const ASN1_ITEM* it) {
    const ASN1_EXTERN_FUNCS* ef = it->funcs;
    return ef->app_data;
}

static int qel_ext_new(ASN1_VALUE** pval, const ASN1_ITEM* it) {
    *pval = qel_ext_ops(it)->create();
    return *pval != NULL;
}

/* The pointer is reset after the release, so a second call on the same field does nothing. */
static void qel_ext_free(ASN1_VALUE** pval, const ASN1_ITEM* it) {
    if (*pval != NULL)
        qel_ext_ops(it)->release(*pval);
    *pval = NULL;
}

/* Marks the field as empty without releasing anything; a value still held there would be lost. */
static void qel_ext_clear(ASN1_VALUE** pval, const ASN1_ITEM* it) {
    (void)it;
    *pval = NULL;
}

/* Both wrapped types are untagged SEQUENCEs. An optional field that is not
 * there answers -1. */
static int qel_ext_d2i(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM* it, int tag, int aclass,
                       char opt, ASN1_TLC* ctx) {
    (void)aclass;
    (void)ctx;
    /* A tag of -1 means that the template asks for no implicit tag. The wrapped decoders read only
       their own SEQUENCE tag, so another request is refused. */
    if (tag != -1)
        return 0;
    const unsigned char* p = *in;
    long plen = 0;
    int ptag = 0, pclass = 0;
    /* The header is read through the copy p, so *in has not moved when the field turns out to be
       absent. 0x80 is the error bit of ASN1_get_object, which lets empty input take the same path
       as a broken header. */
    int info = len > 0 ? ASN1_get_object(&p, &plen, &ptag, &pclass, len) : 0x80;
    if (info & 0x80 || ptag != V_ASN1_SEQUENCE || pclass != V_ASN1_UNIVERSAL) {
        if (opt)
            return -1;
        ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
        return 0;
    }
    /* Decoding into a new object keeps the old value intact on failure; only after success is the
       old one released and replaced. The decoder itself advances *in past the bytes it used. */
    void* value = qel_ext_ops(it)->decode(NULL, in, len);
    if (value == NULL)
        return 0;
    qel_ext_free(pval, it);
    *pval = value;
    return 1;
}

static int qel_ext_i2d(const ASN1_VALUE** pval, unsigned char** out, const ASN1_ITEM* it, int tag, int aclass) {
    (void)aclass;
    /* Encoding has the same limit on tags as decoding. With out NULL the wrapped encoder only
       returns the length, which the enclosing SEQUENCE needs before it writes. */
    if (tag != -1 || *pval == NULL)
        return -1;
    return qel_ext_ops(it)->encode(*pval, out);
}

/* Builds the callback table and the name##_it function through which the ASN1_SIMPLE and ASN1_OPT
   templates find an item. Both objects are static, so the returned pointer stays valid for the
   whole run. */
#define QEL_EXT_ITEM(name, ops)                                                                         \
    static const ASN1_EXTERN_FUNCS name##_ef = {.app_data = (void*)&ops,                                \
                                                .asn1_ex_new = qel_ext_new,                             \
                                                .asn1_ex_free = qel_ext_free,                           \
                                                .asn1_ex_clear = qel_ext_clear,                         \
                                                .asn1_ex_d2i = qel_ext_d2i,                             \
                                                .asn1_ex_i2d = qel_ext_i2d};                            \
    static const ASN1_ITEM* name##_it(void) {                                                           \
        static const ASN1_ITEM item = {                                                                 \
            .itype = ASN1_ITYPE_EXTERN, .utype = V_ASN1_SEQUENCE, .funcs = &name##_ef, .sname = #name}; \
        return &item;                                                                                   \
    }

/* The initializers are positional and must follow the field order of QEL_EXT_OPS: new, free, d2i,
   i2d. The casts hide a mix-up of types from the compiler. */
static const QEL_EXT_OPS qel_status_ops = {(qel_ext_new_fn)TS_STATUS_INFO_new, (qel_ext_free_fn)TS_STATUS_INFO_free,
                                           (qel_ext_d2i_fn)d2i_TS_STATUS_INFO, (qel_ext_i2d_fn)i2d_TS_STATUS_INFO};
static const QEL_EXT_OPS qel_cms_ops = {(qel_ext_new_fn)CMS_ContentInfo_new, (qel_ext_free_fn)CMS_ContentInfo_free,
                                        (qel_ext_d2i_fn)d2i_CMS_ContentInfo, (qel_ext_i2d_fn)i2d_CMS_ContentInfo};

QEL_EXT_ITEM(QEL_TS_STATUS_INFO_EXT, qel_status_ops)
QEL_EXT_ITEM(QEL_CMS_CONTENTINFO_EXT, qel_cms_ops)

ASN1_SEQUENCE(QEL_TS_RESP) = {
    ASN1_SIMPLE(QEL_TS_RESP, status_info, QEL_TS_STATUS_INFO_EXT),
    ASN1_OPT(QEL_TS_RESP, token, QEL_CMS_CONTENTINFO_EXT),
} ASN1_SEQUENCE_END(QEL_TS_RESP)

IMPLEMENT_ASN1_FUNCTIONS(QEL_TS_RESP)

QEL_TS_RESP
*d2i_QEL_TS_RESP_bio(BIO* bp, QEL_TS_RESP** a) {
    return ASN1_item_d2i_bio(QEL_TS_RESP_it(), bp, a);
}

int i2d_QEL_TS_RESP_bio(BIO* bp, const QEL_TS_RESP* a) {
    return ASN1_item_i2d_bio(QEL_TS_RESP_it(), bp, a);
}

/* ---- TSTInfo, printing, status ------------------------------------------- */

TS_TST_INFO* QEL_TS_CMS_to_TSTInfo(const CMS_ContentInfo* token) {
    if (token == NULL)
        return NULL;
    /* Only SignedData can carry the TSTInfo; any other content type is reported on the OpenSSL
       error queue. */
    if (OBJ_obj2nid(CMS_get0_type(token)) != NID_pkcs7_signed) {
        ERR_raise(ERR_LIB_CMS, CMS_R_CONTENT_TYPE_NOT_SIGNED_DATA);
        return NULL;
    }
    /* CMS_get0_content only reads, but is declared on a modifiable object. */
    ASN1_OCTET_STRING** content = CMS_get0_content((CMS_ContentInfo*)token);
    if (content == NULL)
        return NULL;
    /* The slot exists but is empty when the signature is detached. CMS_get0_content does not count
       that as an error, so one is queued here. */
    if (*content == NULL) {
        ERR_raise(ERR_LIB_CMS, CMS_R_NO_CONTENT);
        return NULL;
    }
    /* d2i advances the pointer it is given, hence the local p. The result is a separate object
       that the caller frees with TS_TST_INFO_free; the token keeps its content. */
    const unsigned char* p = ASN1_STRING_get0_data(*content);
    return d2i_TS_TST_INFO(NULL, &p, ASN1_STRING_length(*content));
}

int QEL_TS_RESP_print_bio(BIO* bio, const QEL_TS_RESP* resp) {
    BIO_printf(bio, "Status info:\n");
    if (resp != NULL && resp->status_info != NULL)
        TS_STATUS_INFO_print_bio(bio, resp->status_info);
    BIO_printf(bio, "\nTST info:\n");
    /* A missing response, a missing token and a token whose TSTInfo cannot be decoded all end in
       "Not included." The return value is 1 in these cases too. */
    TS_TST_INFO* tst = resp != NULL ? QEL_TS_CMS_to_TSTInfo(resp->token) : NULL;
    if (tst != NULL)
        TS_TST_INFO_print_bio(bio, tst);
    else
        BIO_printf(bio, "\tNot included.\n");
    TS_TST_INFO_free(tst);
    return 1;
}

/* Returns the status number, or -1 when there is none to read. Both outputs are optional and are
   reset before the first return, so the caller finds either NULL or an object it must free. */
long QEL_TS_RESP_get_status(const QEL_TS_RESP* resp, ASN1_BIT_STRING** failureInfo, char** text) {
    if (failureInfo != NULL)
        *failureInfo = NULL;
    if (text != NULL)
        *text = NULL;
    if (resp == NULL || resp->status_info == NULL)
        return -1;
    if (failureInfo != NULL) {
        const ASN1_BIT_STRING* bits = TS_STATUS_INFO_get0_failure_info(resp->status_info);
        /* The bits belong to the response; the duplicate lets the caller keep them after the
           response is freed. */
        if (bits != NULL)
            *failureInfo = ASN1_STRING_dup(bits);
    }
    if (text != NULL) {
        BIO* mem = BIO_new(BIO_s_mem());
        if (mem != NULL && TS_STATUS_INFO_print_bio(mem, resp->status_info) > 0) {
            char* data = NULL;
            long length = BIO_get_mem_data(mem, &data);
            /* The data of a memory BIO has no terminating zero and disappears with the BIO, so it
               is copied first: 20 characters take 21 bytes. The caller releases the text with
               OPENSSL_free. */
            if (length >= 0) {
                *text = OPENSSL_malloc((size_t)length + 1);
                if (*text != NULL) {
                    if (length > 0)
                        memcpy(*text, data, (size_t)length);
                    (*text)[length] = '\0';
                }
            }
        }
        BIO_free(mem);
    }
    return ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(resp->status_info));
}
