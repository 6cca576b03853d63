/* Distinguished-name items in a chosen character set and one-line printing. */
#include "qel_openssl/qel_x509name.h"

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "qel_common/qel_str.h"
#include "qel_names_priv.h"

/* Default print flags: ',' between RDNs and '+' inside one, no blanks, a
 * hex dump of unknown fields, RFC 2253 string escapes. */
#define PRINT_FLAGS_DEFAULT (XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS | ASN1_STRFLGS_RFC2253)

/* The value of an entry as UTF-8 text (OPENSSL_malloc'ed, terminated), or,
 * for a string type OpenSSL cannot convert, its RFC 2253 print form. */
static char* ValueUtf8(const ASN1_STRING* value) {
    unsigned char* utf8 = NULL;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len >= 0) {
        char* text = OPENSSL_malloc((size_t)len + 1);
        if (text == NULL)
            abort();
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
        text = OPENSSL_strdup(mem->data);
        if (text == NULL)
            abort();
    }
    BIO_free(bio);
    return text;
}

/* Converts `len` bytes of UTF-8 (the terminating zero included) with `cd`;
 * each character the target lacks is skipped and `replacement` written in
 * its place. The converted text (malloc'ed), or NULL when the input is not
 * valid UTF-8 at a rejected character or iconv fails otherwise. */
static char* ConvertReplacing(iconv_t cd, const char* text, size_t len, int replacement) {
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
        size_t n = err == EILSEQ ? QN_Utf8Decode((const unsigned char*)in, inLeft, &cp) : 0;
        if (err != E2BIG && n == 0) {
            free(out);
            return NULL;
        }
        if (err == E2BIG || used == cap) {
            cap *= 2;
            char* grown = realloc(out, cap);
            if (grown == NULL)
                abort();
            out = grown;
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
static int WellFormedUtf8(const char* text) {
    const unsigned char* s = (const unsigned char*)text;
    size_t len = strlen(text);
    for (size_t i = 0; i < len;) {
        unsigned long cp;
        size_t n = QN_Utf8Decode(s + i, len - i, &cp);
        if (n == 0)
            return 0;
        i += n;
    }
    return 1;
}

static void ErrnoError(const char* what) {
    qel_bt_err_msg("%s: %s: errno=\"%s\"", "QEL_X509Name_GetItems", what, strerror(errno));
}

QEL_X509NAME_ITEM** QEL_X509Name_GetItems(const X509_NAME* name, const char* charset, int replacement) {
    QN_SCOPE_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    if (name == NULL || charset == NULL) {
        qel_bt_err_msg("%s: parametry funkce", "QEL_X509Name_GetItems");
        QN_LEAVE();
        return NULL;
    }
    /* Well-formed UTF-8 into UTF-8 is the text itself: for that charset the
     * converter is opened only when a value is not well-formed (which
     * OpenSSL's UTF-8 always is), not for every name of every certificate. */
    const int toUtf8 = strcmp(charset, "UTF-8") == 0;
    iconv_t cd = toUtf8 ? (iconv_t)-1 : iconv_open(charset, "UTF-8");
    if (!toUtf8 && cd == (iconv_t)-1) {
        ErrnoError("iconv_open");
        QN_LEAVE();
        return NULL;
    }
    int count = X509_NAME_entry_count(name);
    if (g_iQEL_OpenSSL_LibraryMode == 1)
        qel_bt_msg("pocet polozek DN: %i", count);
    QEL_X509NAME_ITEM** items = QELint_Calloc((size_t)count + 1, sizeof *items);
    int failed = 0;
    for (int i = 0; i < count && !failed; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        QEL_X509NAME_ITEM* item = QELint_Calloc(1, sizeof *item);
        items[i] = item;
        char oid[1024];
        int n = OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
        if (n <= 0 || n >= (int)sizeof oid) {
            failed = 1;
            break;
        }
        item->oid = QELint_Strdup(oid);
        char* utf8 = ValueUtf8(X509_NAME_ENTRY_get_data(entry));
        if (utf8 == NULL) {
            failed = 1;
            break;
        }
        if (toUtf8 && WellFormedUtf8(utf8)) {
            item->value = QELint_Strdup(utf8);
        } else {
            if (cd == (iconv_t)-1)
                cd = iconv_open(charset, "UTF-8");
            if (cd == (iconv_t)-1)
                ErrnoError("iconv_open");
            else
                item->value = ConvertReplacing(cd, utf8, strlen(utf8) + 1, replacement);
        }
        OPENSSL_free(utf8);
        failed = item->value == NULL;
    }
    if (cd != (iconv_t)-1 && iconv_close(cd) != 0) {
        ErrnoError("iconv_close");
        failed = 1;
    }
    if (failed) {
        qel_bt_err_msg("%s", "QEL_X509Name_GetItems");
        QN_OSSL_MSG();
        QEL_X509Name_FreeItems(items);
        QN_LEAVE();
        return NULL;
    }
    QN_LEAVE();
    return items;
}

char* QEL_X509Name_Print(const X509_NAME* name, const char* charset, int flags) {
    QN_SCOPE_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    if (name == NULL || charset == NULL) {
        qel_bt_err_msg("%s: parametry funkce", "QEL_X509Name_Print");
        QN_LEAVE();
        return NULL;
    }
    unsigned long printFlags =
        flags == 0 ? PRINT_FLAGS_DEFAULT : ((unsigned long)(unsigned int)flags | ASN1_STRFLGS_RFC2253);
    BIO* bio = BIO_new(BIO_s_mem());
    BUF_MEM* mem = NULL;
    if (bio == NULL || X509_NAME_print_ex(bio, name, 0, printFlags) < 0 || BIO_write(bio, "", 1) != 1 ||
        (BIO_get_mem_ptr(bio, &mem), mem == NULL)) {
        qel_bt_err_msg("%s", "QEL_X509Name_Print");
        QN_OSSL_MSG();
        BIO_free(bio);
        QN_LEAVE();
        return NULL;
    }
    char* text = QEL_Str_ConvertFromRFC2253(NULL, mem->data, charset);
    BIO_free(bio);
    QN_LEAVE();
    return text;
}
