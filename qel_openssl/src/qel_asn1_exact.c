/* External items that decode like OpenSSL's ANY and AlgorithmIdentifier
 * items and refuse values that would not be written back as read
 * (qel_asn1_exact.h). */
#include "qel_asn1_exact.h"

#include <string.h>

#include <openssl/err.h>
#include <openssl/x509.h>

typedef struct {
    const char* what; /* for the error's data */
    const ASN1_ITEM* (*base)(void);
    /* Whether the decoded value holds an element of universal tag 0. */
    int (*has_tag0)(const ASN1_VALUE* value);
} EXACT_OPS;

static const EXACT_OPS* exact_ops(const ASN1_ITEM* it) {
    const ASN1_EXTERN_FUNCS* ef = it->funcs;
    return ef->app_data;
}

static int exact_new(ASN1_VALUE** pval, const ASN1_ITEM* it) {
    return ASN1_item_ex_new(pval, exact_ops(it)->base());
}

static void exact_free(ASN1_VALUE** pval, const ASN1_ITEM* it) {
    ASN1_item_ex_free(pval, exact_ops(it)->base());
}

static void exact_clear(ASN1_VALUE** pval, const ASN1_ITEM* it) {
    (void)it;
    *pval = NULL;
}

/* Whether the value's DER under the base item is the `length` bytes at `read`. */
static int encodes_as_read(const ASN1_VALUE** pval, const ASN1_ITEM* base, int tag, int aclass,
                           const unsigned char* read, long length) {
    int size = ASN1_item_ex_i2d(pval, NULL, base, tag, aclass);
    if (size <= 0 || size != length)
        return 0;
    unsigned char* der = OPENSSL_malloc(size);
    if (der == NULL)
        return 0;
    unsigned char* out = der;
    int same = ASN1_item_ex_i2d(pval, &out, base, tag, aclass) == size && memcmp(der, read, size) == 0;
    OPENSSL_free(der);
    return same;
}

static int exact_d2i(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM* it, int tag, int aclass,
                     char opt, ASN1_TLC* ctx) {
    const EXACT_OPS* ops = exact_ops(it);
    const ASN1_ITEM* base = ops->base();
    const unsigned char* p = *in;
    int ret = ASN1_item_ex_d2i(pval, &p, len, base, tag, aclass, opt, ctx);
    if (ret <= 0)
        return ret; /* an error, or an optional field that is absent (-1) */
    if (ops->has_tag0(*pval)) {
        ERR_raise_data(ERR_LIB_ASN1, ASN1_R_UNEXPECTED_EOC, "element of universal tag 0 in an %s", ops->what);
    } else if (!encodes_as_read((const ASN1_VALUE**)pval, base, tag, aclass, *in, (long)(p - *in))) {
        ERR_raise_data(ERR_LIB_ASN1, ASN1_R_ILLEGAL_FORMAT, "%s not in DER", ops->what);
    } else {
        *in = p;
        return 1;
    }
    ASN1_item_ex_free(pval, base);
    return 0;
}

static int exact_i2d(const ASN1_VALUE** pval, unsigned char** out, const ASN1_ITEM* it, int tag, int aclass) {
    return ASN1_item_ex_i2d(pval, out, exact_ops(it)->base(), tag, aclass);
}

/* The value printed as OpenSSL prints a field of the base item: the parent
 * has written the indent and the field's name, a structure continues on the
 * next line, a primitive value on the same one. ASN1_item_print writes the
 * indent and the item's name first; both are left out. The print slot gets no item,
 * so one function per item. */
static int print_as(BIO* out, const ASN1_VALUE* value, int indent, const ASN1_ITEM* it, const ASN1_PCTX* pctx,
                    int structure) {
    ASN1_PCTX* field = ASN1_PCTX_new();
    BIO* text = BIO_new(BIO_s_mem());
    int ok = field != NULL && text != NULL;
    if (ok) {
        if (pctx != NULL) {
            ASN1_PCTX_set_flags(field, ASN1_PCTX_get_flags(pctx));
            ASN1_PCTX_set_nm_flags(field, ASN1_PCTX_get_nm_flags(pctx));
            ASN1_PCTX_set_cert_flags(field, ASN1_PCTX_get_cert_flags(pctx));
            ASN1_PCTX_set_oid_flags(field, ASN1_PCTX_get_oid_flags(pctx));
            ASN1_PCTX_set_str_flags(field, ASN1_PCTX_get_str_flags(pctx));
        }
        ASN1_PCTX_set_flags(field, ASN1_PCTX_get_flags(field) | ASN1_PCTX_FLAGS_NO_STRUCT_NAME);
        ok = ASN1_item_print(text, value, indent, it, field) > 0;
    }
    if (ok) {
        char* data = NULL;
        const long length = BIO_get_mem_data(text, &data);
        long skip = 0;
        while (skip < indent && skip < length && data[skip] == ' ')
            ++skip;
        /* OpenSSL starts a structure on a new line when a name stands before it. */
        const unsigned long noNames = ASN1_PCTX_FLAGS_NO_FIELD_NAME | ASN1_PCTX_FLAGS_NO_STRUCT_NAME;
        const int newLine = structure && (pctx == NULL || (ASN1_PCTX_get_flags(pctx) & noNames) != noNames);
        ok = (!newLine || BIO_puts(out, "\n") == 1) &&
             BIO_write(out, data + skip, (int)(length - skip)) == length - skip;
    }
    BIO_free(text);
    ASN1_PCTX_free(field);
    return ok;
}

static int print_any(BIO* out, const ASN1_VALUE** pval, int indent, const char* fname, const ASN1_PCTX* pctx) {
    (void)fname;
    return print_as(out, *pval, indent, ASN1_ITEM_rptr(ASN1_ANY), pctx, 0);
}

static int print_algor(BIO* out, const ASN1_VALUE** pval, int indent, const char* fname, const ASN1_PCTX* pctx) {
    (void)fname;
    return print_as(out, *pval, indent, ASN1_ITEM_rptr(X509_ALGOR), pctx, 1);
}

static int any_has_tag0(const ASN1_VALUE* value) {
    return ((const ASN1_TYPE*)value)->type == V_ASN1_EOC;
}

static int algor_has_tag0(const ASN1_VALUE* value) {
    const ASN1_TYPE* parameter = ((const X509_ALGOR*)value)->parameter;
    return parameter != NULL && parameter->type == V_ASN1_EOC;
}

static const ASN1_ITEM* any_item(void) {
    return ASN1_ITEM_rptr(ASN1_ANY);
}

static const ASN1_ITEM* algor_item(void) {
    return ASN1_ITEM_rptr(X509_ALGOR);
}

#define QELINT_EXACT_ITEM(name, ops, print, utype_)                                            \
    static const ASN1_EXTERN_FUNCS name##_ef = {.app_data = (void*)&ops,                       \
                                                .asn1_ex_new = exact_new,                      \
                                                .asn1_ex_free = exact_free,                    \
                                                .asn1_ex_clear = exact_clear,                  \
                                                .asn1_ex_d2i = exact_d2i,                      \
                                                .asn1_ex_i2d = exact_i2d,                      \
                                                .asn1_ex_print = print};                       \
    const ASN1_ITEM* name##_it(void) {                                                         \
        static const ASN1_ITEM item = {                                                        \
            .itype = ASN1_ITYPE_EXTERN, .utype = utype_, .funcs = &name##_ef, .sname = #name}; \
        return &item;                                                                          \
    }

static const EXACT_OPS any_ops = {"ANY value", any_item, any_has_tag0};
static const EXACT_OPS algor_ops = {"AlgorithmIdentifier", algor_item, algor_has_tag0};

QELINT_EXACT_ITEM(QELINT_EXACT_ANY, any_ops, print_any, V_ASN1_ANY)
QELINT_EXACT_ITEM(QELINT_EXACT_X509_ALGOR, algor_ops, print_algor, V_ASN1_SEQUENCE)
