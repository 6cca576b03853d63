/* The authority's certificate-pair identifier extension (VisibleString). */
#include <stdlib.h>
#include <string.h>

#include <openssl/asn1t.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_ext_priv.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_x509ext_methods.h"

/* Turns a decoded VisibleString into a newly allocated C string, which OpenSSL prints and frees
   for the registered object. A NULL value yields NULL, while running out of memory ends the
   process. */
char* i2s_qeltandorid(const X509V3_EXT_METHOD* method, void* ext) {
    (void)method;
    const ASN1_STRING* value = ext;
    if (value == NULL)
        return NULL;
    int length = ASN1_STRING_length(value);
    if (length < 0)
        length = 0;
    /* OpenSSL releases the text with OPENSSL_free. */
    char* text = OPENSSL_malloc((size_t)length + 1);
    if (text == NULL)
        abort();
    /* An empty string may have no data pointer, so the copy is skipped and the result is just the
       terminator. */
    if (length > 0)
        memcpy(text, ASN1_STRING_get0_data(value), (size_t)length);
    text[length] = '\0';
    return text;
}

static const X509V3_EXT_METHOD s_method = {
    .it = ASN1_ITEM_ref(ASN1_VISIBLESTRING),
    .i2s = i2s_qeltandorid,
};

int QEL_X509Ext_QelTandorId_Add(void) {
    QELINT_ENTER();
    int rc = QELint_X509Ext_AddObjectMethod(&s_method, QEL_OBJ_QelTandorId);
    QELINT_EXIT(rc);
}
