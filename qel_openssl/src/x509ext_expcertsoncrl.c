/* X.509 CRL extension expiredCertsOnCRL (a GeneralizedTime). */
#include <openssl/asn1t.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_ext_priv.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_x509ext_methods.h"

/* Prints the expiredCertsOnCRL extension as one indented time, and registers the method that
   decodes it as a GeneralizedTime. */
int i2r_ExpiredCertsOnCrl(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent) {
    (void)method;
    BIO_printf(out, "%*s", indent, "");
    ASN1_GENERALIZEDTIME_print(out, ext);
    return 1;
}

/* No NID is set here, because the object given at registration says which extension the method
   serves. */
static const X509V3_EXT_METHOD s_method = {
    .it = ASN1_ITEM_ref(ASN1_GENERALIZEDTIME),
    .i2r = i2r_ExpiredCertsOnCrl,
};

int QEL_X509Ext_ExpiredCertsOnCRL_Add(void) {
    QELINT_ENTER();
    int rc = QELint_X509Ext_AddObjectMethod(&s_method, QEL_OBJ_expiredCertsOnCRL);
    QELINT_EXIT(rc);
}
