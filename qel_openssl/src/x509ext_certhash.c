/* Common PKI (ISIS-MTT) certificate hash extension. */
#include <openssl/asn1t.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_asn1_exact.h"
#include "qel_ext_priv.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_privext.h"
#include "qel_openssl/qel_x509ext_methods.h"

/* Describes the certificate hash extension as a sequence of algorithm and octet string, and
   registers a method that prints it. The method's item decodes the extension, and i2r_certhash
   receives the resulting structure. */
ASN1_SEQUENCE(COMMON_PKI_CERT_HASH) = {
    ASN1_SIMPLE(COMMON_PKI_CERT_HASH, hashAlgorithm, QELINT_EXACT_X509_ALGOR),
    ASN1_SIMPLE(COMMON_PKI_CERT_HASH, certificateHash, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(COMMON_PKI_CERT_HASH)

IMPLEMENT_ASN1_FUNCTIONS(COMMON_PKI_CERT_HASH)

int i2r_certhash(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent) {
    (void)method;
    const COMMON_PKI_CERT_HASH* hash = ext;
    if (hash == NULL)
        return 0;
    if (hash->hashAlgorithm != NULL) {
        BIO_printf(out, "%*sAlgorithm: ", indent, "");
        i2a_ASN1_OBJECT(out, hash->hashAlgorithm->algorithm);
    }
    /* The break comes before the label because the algorithm line was left open; the hash line is
       left open too. */
    BIO_printf(out, "\n%*sHash: ", indent, "");
    i2a_ASN1_STRING(out, hash->certificateHash, V_ASN1_OCTET_STRING);
    return 1;
}

static const X509V3_EXT_METHOD s_method = {
    .ext_flags = X509V3_EXT_MULTILINE,
    .it = ASN1_ITEM_ref(COMMON_PKI_CERT_HASH),
    .i2r = i2r_certhash,
};

/* The method names no NID of its own; the object passed here ties it to its extension. */
int QEL_X509Ext_CommonPkiCertHash_Add(void) {
    QELINT_ENTER();
    int rc = QELint_X509Ext_AddObjectMethod(&s_method, QEL_OBJ_CommonPkiCertHash);
    QELINT_EXIT(rc);
}
