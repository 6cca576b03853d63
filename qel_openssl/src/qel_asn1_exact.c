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

/* The value printed as the base item prints it (the parent has written the
 * field's name); the print slot gets no item, so one function per item. */
static int print_any(BIO* out, const ASN1_VALUE** pval, int indent, const char* fname, const ASN1_PCTX* pctx) {
    (void)fname;
    return ASN1_item_print(out, *pval, indent, ASN1_ITEM_rptr(ASN1_ANY), pctx);
}

static int print_algor(BIO* out, const ASN1_VALUE** pval, int indent, const char* fname, const ASN1_PCTX* pctx) {
    (void)fname;
    return ASN1_item_print(out, *pval, indent, ASN1_ITEM_rptr(X509_ALGOR), pctx);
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
