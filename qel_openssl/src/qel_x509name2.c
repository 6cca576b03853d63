/* Distinguished-name items in a chosen character set and one-line printing. */
#include "qel_openssl/qel_x509name.h"

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "qel_common/qel_str.h"
#include "qel_common/qel_utf8.h"
#include "internal/internal.h"
#include "qel_x509name_items.h"

/* Default print flags: ',' between RDNs and '+' inside one, no blanks, a
 * hex dump of unknown fields, RFC 2253 string escapes. */
#define PRINT_FLAGS_DEFAULT (XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS | ASN1_STRFLGS_RFC2253)

/* The value of an entry as UTF-8 text (malloc'ed, terminated), or, for a
 * string type OpenSSL cannot convert, its RFC 2253 print form. */
static char* value_utf8(const ASN1_STRING* value) {
    unsigned char* utf8 = NULL;
    /* A type that does not convert gets its print form: the conversion's
     * error is no failure of the caller and leaves the queue again. */
    ERR_set_mark();
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    ERR_pop_to_mark();
    if (len >= 0) {
        char* text = QELint_Malloc((size_t)len + 1);
        memcpy(text, utf8, (size_t)len);
        text[len] = '\0';
        OPENSSL_free(utf8);
        return text;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    char* text = NULL;
    if (bio != NULL && ASN1_STRING_print_ex(bio, value, ASN1_STRFLGS_RFC2253) >= 0 && BIO_write(bio, "", 1) == 1) {
        BUF_MEM* mem = NULL;
        BIO_get_mem_ptr(bio, &mem);
        text = QELint_Strdup(mem->data);
    }
    BIO_free(bio);
    return text;
}

/* Converts `len` bytes of UTF-8 (the terminating zero included) with `cd`;
 * each character the target lacks is skipped and `replacement` written in
 * its place. The converted text (malloc'ed), or NULL when the input is not
 * valid UTF-8 at a rejected character or iconv fails otherwise. */
static char* convert_replacing(iconv_t cd, const char* text, size_t len, int replacement) {
    size_t cap = len * 4 + 4, used = 0;
    char* out = QELint_Malloc(cap);
    char* in = (char*)text;
    size_t inLeft = len;
    iconv(cd, NULL, NULL, NULL, NULL);
    while (inLeft > 0) {
        char* o = out + used;
        size_t outLeft = cap - used;
        size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
        used = cap - outLeft;
        if (rc != (size_t)-1)
            break;
        int err = errno;
        unsigned long cp;
        size_t n = err == EILSEQ ? QEL_Utf8_Decode((const unsigned char*)in, inLeft, &cp) : 0;
        if (err != E2BIG && n == 0) {
            free(out);
            return NULL;
        }
        if (err == E2BIG || used == cap) {
            cap *= 2;
            out = QELint_Realloc(out, cap);
        }
        if (err == EILSEQ) {
            in += n;
            inLeft -= n;
            out[used++] = (char)replacement;
        }
    }
    return out;
}

/* Whether the zero-terminated text is well-formed UTF-8 throughout. */
static int well_formed_utf8(const char* text) {
    const unsigned char* s = (const unsigned char*)text;
    size_t len = strlen(text);
    for (size_t i = 0; i < len;) {
        unsigned long cp;
        size_t n = QEL_Utf8_Decode(s + i, len - i, &cp);
        if (n == 0)
            return 0;
        i += n;
    }
    return 1;
}

static void errno_error(const char* what) {
    qel_bt_err_msg("%s: %s: errno=\"%s\"", "QEL_X509Name_GetItems", what, strerror(errno));
}

/* The converter from UTF-8 into the target charset of QEL_X509Name_GetItems.
 * Well-formed UTF-8 into UTF-8 is the text itself: for that charset the
 * converter is opened only when a value is not well-formed (which OpenSSL's
 * UTF-8 always is), not for every name of every certificate. */
typedef struct {
    const char* charset;
    int toUtf8;
    iconv_t cd;
} Target;

/* The text in the target charset (malloc'ed), or NULL. */
static char* convert_to_target(Target* target, const char* utf8, int replacement) {
    if (target->toUtf8 && well_formed_utf8(utf8))
        return QELint_Strdup(utf8);
    if (target->cd == (iconv_t)-1 && (target->cd = iconv_open(target->charset, "UTF-8")) == (iconv_t)-1) {
        errno_error("iconv_open");
        return NULL;
    }
    return convert_replacing(target->cd, utf8, strlen(utf8) + 1, replacement);
}

/* Fills the item of one entry: its dotted OID and its value in the target
 * charset. 0 / -1. */
static int fill_item(QEL_X509NAME_ITEM* item, const X509_NAME_ENTRY* entry, Target* target, int replacement) {
    int rc = -1;
    char* utf8 = NULL;
    char oid[1024];
    int n = OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
    QELINT_CHECK_OSSL(n > 0 && n < (int)sizeof oid);
    item->oid = QELint_Strdup(oid);
    QELINT_CHECK_OSSL((utf8 = value_utf8(X509_NAME_ENTRY_get_data(entry))) != NULL);
    if ((item->value = convert_to_target(target, utf8, replacement)) != NULL)
        rc = 0;
err:
    free(utf8);
    return rc;
}

QEL_X509NAME_ITEM** QEL_X509Name_GetItems(const X509_NAME* name, const char* charset, int replacement) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    QEL_X509NAME_ITEM** result = NULL;
    QEL_X509NAME_ITEM** items = NULL;
    Target target = {charset, 0, (iconv_t)-1};
    QELINT_CHECK(name != NULL && charset != NULL, "%s: parametry funkce", __func__);
    target.toUtf8 = strcmp(charset, "UTF-8") == 0;
    if (!target.toUtf8 && (target.cd = iconv_open(charset, "UTF-8")) == (iconv_t)-1) {
        errno_error("iconv_open");
        goto err;
    }
    int count = X509_NAME_entry_count(name);
    if (g_iQEL_OpenSSL_LibraryMode == 1)
        qel_bt_msg("pocet polozek DN: %i", count);
    items = QELint_X509NameItems_New((size_t)count);
    for (int i = 0; i < count; ++i) {
        QELINT_CHECK(fill_item(items[i], X509_NAME_get_entry(name, i), &target, replacement) == 0, "%s", __func__);
    }
    result = items;
    items = NULL;
err:
    if (target.cd != (iconv_t)-1 && iconv_close(target.cd) != 0) {
        errno_error("iconv_close");
        qel_bt_err_msg("%s", __func__);
        QEL_X509Name_FreeItems(result);
        result = NULL;
    }
    if (items != NULL)
        QEL_X509Name_FreeItems(items);
    QELINT_EXIT(result);
}

char* QEL_X509Name_Print(const X509_NAME* name, const char* charset, int flags) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    char* text = NULL;
    BIO* bio = NULL;
    BUF_MEM* mem = NULL;
    QELINT_CHECK(name != NULL && charset != NULL, "%s: parametry funkce", __func__);
    unsigned long printFlags =
        flags == 0 ? PRINT_FLAGS_DEFAULT : ((unsigned long)(unsigned int)flags | ASN1_STRFLGS_RFC2253);
    QELINT_CHECK_OSSL((bio = BIO_new(BIO_s_mem())) != NULL);
    QELINT_CHECK_OSSL(X509_NAME_print_ex(bio, name, 0, printFlags) >= 0 && BIO_write(bio, "", 1) == 1);
    BIO_get_mem_ptr(bio, &mem);
    QELINT_CHECK_OSSL(mem != NULL);
    text = QEL_Str_ConvertFromRFC2253(NULL, mem->data, charset);
err:
    BIO_free(bio);
    QELINT_EXIT(text);
}
