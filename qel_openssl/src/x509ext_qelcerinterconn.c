/* The authority's certificates-interconnection extension. */
#include <openssl/asn1t.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_ext_priv.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_privext.h"
#include "qel_openssl/qel_x509ext_methods.h"

/* Lets OpenSSL decode, encode and print a certificate-interconnection value. The template drives
   the decoding, and the i2r printer then receives the decoded structure as its ext argument.
   OpenSSL can find that printer by object only after the Add function has registered the method
   table. */
ASN1_SEQUENCE(QEL_CERT_INTERCONNECTION) = {
    ASN1_SIMPLE(QEL_CERT_INTERCONNECTION, id, ASN1_UTF8STRING),
    ASN1_SIMPLE(QEL_CERT_INTERCONNECTION, certCount, ASN1_INTEGER),
    /* No default: always encoded, and required when decoding. */
    ASN1_SIMPLE(QEL_CERT_INTERCONNECTION, masterCert, ASN1_BOOLEAN),
    ASN1_OPT(QEL_CERT_INTERCONNECTION, productName, ASN1_UTF8STRING),
} ASN1_SEQUENCE_END(QEL_CERT_INTERCONNECTION)

IMPLEMENT_ASN1_FUNCTIONS(QEL_CERT_INTERCONNECTION)

int i2r_qelcertinterconn(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent) {
    (void)method;
    const QEL_CERT_INTERCONNECTION* value = ext;
    /* An empty string padded to width indent gives the margin: indent 4 writes four spaces before
       "ID: ". */
    BIO_printf(out, "%*sID: ", indent, "");
    ASN1_STRING_print(out, value->id);
    if (value->masterCert)
        BIO_puts(out, " (master)");
    /* ASN1_INTEGER_get gives -1 for a count that does not fit a long. */
    BIO_printf(out, "\n%*sCertCount: %li", indent, "", ASN1_INTEGER_get(value->certCount));
    /* The field is optional in the template, so NULL means it was absent. */
    if (value->productName != NULL) {
        BIO_printf(out, "\n%*sProductName: ", indent, "");
        ASN1_STRING_print(out, value->productName);
    }
    return 1;
}

static const X509V3_EXT_METHOD s_method = {
    .ext_flags = X509V3_EXT_MULTILINE,
    .it = ASN1_ITEM_ref(QEL_CERT_INTERCONNECTION),
    .i2r = i2r_qelcertinterconn,
};

int QEL_X509Ext_QelCertInterconnection_Add(void) {
    QELINT_ENTER();
    int rc = QELint_X509Ext_AddObjectMethod(&s_method, QEL_OBJ_QelCertInterconnection);
    QELINT_EXIT(rc);
}
