#pragma once
/* Private to the extension sources of the layer: the method templates and
 * printers behind the extension-method registry, the run-time selection of
 * QC statement infos, and the coders of the types that select by run-time
 * NIDs. */
#include <openssl/asn1t.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed selectors of the QC statement infos (the ASN.1 tables' values). */
enum {
    QC_SEL_OTHER = 0,
    QC_SEL_SEMANTICS = 1,
    QC_SEL_PDS = 2,
    QC_SEL_QCTYPE = 3,
    QC_SEL_PSD2 = 4,
};
/* Selector of a statement id's NID. */
int QELint_QcStatement_Selector(int nid);

/* d2i_/i2d_/_new/_free whose coders register the layer's objects first. */
#define QELINT_IMPLEMENT_ASN1_FUNCTIONS_OBJ(type)                                    \
    type* d2i_##type(type** a, const unsigned char** in, long len) {                 \
        (void)QELint_Obj_Ensure();                                                   \
        return (type*)ASN1_item_d2i((ASN1_VALUE**)a, in, len, ASN1_ITEM_rptr(type)); \
    }                                                                                \
    int i2d_##type(const type* a, unsigned char** out) {                             \
        (void)QELint_Obj_Ensure();                                                   \
        return ASN1_item_i2d((const ASN1_VALUE*)a, out, ASN1_ITEM_rptr(type));       \
    }                                                                                \
    IMPLEMENT_ASN1_ALLOC_FUNCTIONS(type)

/* Printers and parsers of the methods (OpenSSL's slot signatures). */
int i2r_qcstats(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent);
void* r2i_qcstats(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* text);
int i2r_certhash(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent);
int i2r_ExpiredCertsOnCrl(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent);
int i2r_qelcertinterconn(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent);
int i2r_qelmobilesign(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent);
int i2r_qelstats(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent);
char* i2s_qeltandorid(const X509V3_EXT_METHOD* method, void* ext);
STACK_OF(CONF_VALUE) * i2v_generalnames(const X509V3_EXT_METHOD* method, void* ext, STACK_OF(CONF_VALUE) * list);

/* Adds the method (a copy; its NID set to nid) to the layer's registry and,
 * when add_to_openssl is non-zero, to OpenSSL's list: 0 / -1, traced. */
int QELint_X509Ext_RegisterMethod(const X509V3_EXT_METHOD* tmpl, int nid, int add_to_openssl);

/* Registration of the method of one of the layer's objects (a QEL_OBJ_ID):
 * registers the objects when needed, then the method with the object's NID,
 * also in OpenSSL's list. 0 / -1, traced. */
int QELint_X509Ext_AddObjectMethod(const X509V3_EXT_METHOD* tmpl, int object_id);

#ifdef __cplusplus
}
#endif
