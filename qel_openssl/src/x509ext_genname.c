/* subjectAltName method whose other-names of known types print with their
 * values. */
#include <stdio.h>
#include <string.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_ext_priv.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_x509ext_methods.h"

/* Turns a subjectAltName extension into name and value pairs for printing, and parses one from
   configuration. Ordinary names are left to OpenSSL, while other-names go through othername_text,
   which fills a buffer of this size. Some of the known types have NIDs from the layer's own
   objects, so registration makes sure that these exist first. */
enum { OTHERNAME_TEXT = 256 };

/* Types unknown to OpenSSL share NID_undef, so that value is ruled out before the comparisons. */
static int is_known_othername(int nid) {
    return nid != NID_undef &&
           (nid == NID_ms_upn || nid == QEL_NID(QelUserId) || nid == QEL_NID(MpsvIk) || nid == QEL_NID(MpsvIds));
}

/* Values that are read as text; anything else is never read as a string. */
static int is_text_value(const ASN1_TYPE* value) {
    switch (value->type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_NUMERICSTRING:
        return value->value.asn1_string != NULL;
    default:
        return 0;
    }
}

/* The text must already end with a zero inside its OTHERNAME_TEXT bytes. What does not fit is cut
   off. */
static void append(char* text, const char* more) {
    size_t used = strlen(text);
    snprintf(text + used, OTHERNAME_TEXT - used, "%s", more);
}

/* "<type name>:<value>", ":<too long>", "<type name>:<no data>" or
 * ":<unsupported>" into text (OTHERNAME_TEXT bytes). */
static void othername_text(const OTHERNAME* other, char* text) {
    /* The zeros give append an empty string to start from and also end the text after the memcpy
       below, which writes no terminator. */
    memset(text, 0, OTHERNAME_TEXT);
    if (other == NULL || !is_known_othername(OBJ_obj2nid(other->type_id))) {
        append(text, ":<unsupported>");
        return;
    }
    i2t_ASN1_OBJECT(text, OTHERNAME_TEXT - 1, other->type_id);
    text[OTHERNAME_TEXT - 1] = '\0';
    const size_t nameLength = strlen(text);
    const ASN1_TYPE* value = other->value;
    if (value == NULL) {
        append(text, ":<no data>");
        return;
    }
    if (!is_text_value(value)) {
        append(text, ":<unsupported>");
        return;
    }
    const ASN1_STRING* s = value->value.asn1_string;
    const int length = ASN1_STRING_length(s);
    /* With a type name of 20 characters a value of 234 bytes still fits: 20 + 1 for the colon +
       234 is 255, which leaves the last byte zero. */
    if (length < 0 || (size_t)length >= 255 - nameLength) {
        memset(text, 0, OTHERNAME_TEXT);
        append(text, ":<too long>");
        return;
    }
    text[nameLength] = ':';
    /* Up to a zero byte, if the value holds one. */
    const unsigned char* bytes = ASN1_STRING_get0_data(s);
    size_t n = 0;
    while (n < (size_t)length && bytes[n] != 0)
        ++n;
    memcpy(text + nameLength + 1, bytes, n);
}

/* Adds the names to list and returns it. On failure the whole list is freed, entries passed in by
   the caller included, so the caller must not use it again. */
STACK_OF(CONF_VALUE) * i2v_generalnames(const X509V3_EXT_METHOD* method, void* ext, STACK_OF(CONF_VALUE) * list) {
    const GENERAL_NAMES* names = ext;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_OTHERNAME) {
            STACK_OF(CONF_VALUE)* grown = i2v_GENERAL_NAME((X509V3_EXT_METHOD*)method, name, list);
            if (grown == NULL) {
                sk_CONF_VALUE_pop_free(list, X509V3_conf_free);
                return NULL;
            }
            list = grown;
            continue;
        }
        char text[OTHERNAME_TEXT];
        othername_text(name->d.otherName, text);
        if (!X509V3_add_value("othername", text, &list)) {
            sk_CONF_VALUE_pop_free(list, X509V3_conf_free);
            return NULL;
        }
    }
    /* NULL means failure to the caller, so an extension without names gives an empty list instead. */
    if (list == NULL)
        list = sk_CONF_VALUE_new_null();
    return list;
}

/* The method table wants a parser that returns void*, which v2i_GENERAL_NAMES does not. */
static void* v2i_names(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, STACK_OF(CONF_VALUE) * values) {
    return v2i_GENERAL_NAMES(method, ctx, values);
}

static const X509V3_EXT_METHOD s_method = {
    .ext_nid = NID_subject_alt_name,
    .ext_flags = X509V3_EXT_MULTILINE,
    .it = ASN1_ITEM_ref(GENERAL_NAMES),
    .i2v = i2v_generalnames,
    .v2i = v2i_names,
};

int QEL_X509Ext_SubjectAltName_Add(void) {
    QELINT_ENTER();
    int rc = -1;
    if (QELint_Obj_Ensure() != 0)
        goto err;
    /* OpenSSL searches its built-in subjectAltName method first: the
     * layer's lives in the layer's registry only. */
    rc = QELint_X509Ext_RegisterMethod(&s_method, NID_subject_alt_name, 0);
err:
    QELINT_EXIT(rc);
}
