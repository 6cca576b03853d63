/* The authority's statements extension (a sequence of texts). */
#include <openssl/asn1t.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_ext_priv.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_privext.h"
#include "qel_openssl/qel_x509ext_methods.h"

/* Models the extension as a SEQUENCE OF display texts and prints each on its own indented line.
   The template makes OpenSSL decode to a stack of strings, which the printer walks in encoded
   order once the method is registered. */
ASN1_ITEM_TEMPLATE(QEL_STATEMENTS) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, Statements, DISPLAYTEXT)
    ASN1_ITEM_TEMPLATE_END(QEL_STATEMENTS)

IMPLEMENT_ASN1_FUNCTIONS(QEL_STATEMENTS)

int i2r_qelstats(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent) {
    (void)method;
    const QEL_STATEMENTS* value = ext;
    for (int i = 0; i < sk_ASN1_STRING_num(value); ++i) {
        /* Breaks only separate entries: two texts give one newline, and an empty sequence gives no
           output but still succeeds. */
        if (i > 0)
            BIO_puts(out, "\n");
        BIO_printf(out, "%*s", indent, "");
        ASN1_STRING_print(out, sk_ASN1_STRING_value(value, i));
    }
    return 1;
}

static const X509V3_EXT_METHOD s_method = {
    .ext_flags = X509V3_EXT_MULTILINE,
    .it = ASN1_ITEM_ref(QEL_STATEMENTS),
    .i2r = i2r_qelstats,
};

int QEL_X509Ext_QelStatements_Add(void) {
    QELINT_ENTER();
    int rc = QELint_X509Ext_AddObjectMethod(&s_method, QEL_OBJ_QelStatements);
    QELINT_EXIT(rc);
}
