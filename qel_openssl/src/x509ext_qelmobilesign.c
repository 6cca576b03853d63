/* The authority's mobile-signature extension. */
#include <openssl/asn1t.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_ext_priv.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_privext.h"
#include "qel_openssl/qel_x509ext_methods.h"

/* Models the extension as a SET OF one-field sequences and prints one line per element. OpenSSL
   decodes through the template named in the method table and passes the resulting stack to the
   printer. DER sorts the elements of a SET OF by their encoding, so lines may come out in another
   order than the one in which elements were added. */
ASN1_SEQUENCE(QEL_MOBILE_SIGN_INFO) = {
    ASN1_SIMPLE(QEL_MOBILE_SIGN_INFO, appName, DISPLAYTEXT),
} ASN1_SEQUENCE_END(QEL_MOBILE_SIGN_INFO)

ASN1_ITEM_TEMPLATE(QEL_MOBILE_SIGN) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF, 0, MobileSign, QEL_MOBILE_SIGN_INFO)
    ASN1_ITEM_TEMPLATE_END(QEL_MOBILE_SIGN)

IMPLEMENT_ASN1_FUNCTIONS(QEL_MOBILE_SIGN_INFO)
IMPLEMENT_ASN1_FUNCTIONS(QEL_MOBILE_SIGN)

int i2r_qelmobilesign(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent) {
    (void)method;
    const QEL_MOBILE_SIGN* value = ext;
    for (int i = 0; i < sk_QEL_MOBILE_SIGN_INFO_num(value); ++i) {
        /* The break goes between elements, so the output has no trailing newline and an empty set
           prints nothing. */
        if (i > 0)
            BIO_puts(out, "\n");
        BIO_printf(out, "%*sAppName: ", indent, "");
        ASN1_STRING_print(out, sk_QEL_MOBILE_SIGN_INFO_value(value, i)->appName);
    }
    return 1;
}

static const X509V3_EXT_METHOD s_method = {
    .ext_flags = X509V3_EXT_MULTILINE,
    .it = ASN1_ITEM_ref(QEL_MOBILE_SIGN),
    .i2r = i2r_qelmobilesign,
};

int QEL_X509Ext_QelMobileSignature_Add(void) {
    QELINT_ENTER();
    int rc = QELint_X509Ext_AddObjectMethod(&s_method, QEL_OBJ_QelMobileSignature);
    QELINT_EXIT(rc);
}
