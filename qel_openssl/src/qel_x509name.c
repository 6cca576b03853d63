/* Distinguished names: normalisation, conversion to UTF-8, the two SHA-1
 * identities, searching, sorting and comparison. */
#include "qel_openssl/qel_x509name.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "qel_common/qel_list.h"
#include "qel_common/qel_utf8.h"
#include "qel_openssl/qel_der.h"
#include "internal/internal.h"
#include "qel_openssl/qel_obj.h"

#define SHA1_SIZE 20

/* The fixed attribute order of QEL_X509Name_Sort. */
static const char* const kSortOrder[] = {
    "2.5.4.6",                  /* C */
    "2.5.4.3",                  /* CN */
    "2.5.4.8",                  /* ST */
    "2.5.4.7",                  /* L */
    "2.5.4.17",                 /* postalCode */
    "2.5.4.9",                  /* street */
    "2.5.4.10",                 /* O */
    "2.5.4.97",                 /* organizationIdentifier */
    "2.5.4.11",                 /* OU */
    "1.2.840.113549.1.9.1",     /* emailAddress */
    "2.5.4.42",                 /* GN */
    "2.5.4.43",                 /* initials */
    "2.5.4.41",                 /* name */
    "2.5.4.4",                  /* SN */
    "2.5.4.12",                 /* title */
    "2.5.4.5",                  /* serialNumber */
    "2.5.4.44",                 /* generationQualifier */
    "2.5.4.65",                 /* pseudonym */
    "2.5.4.13",                 /* description */
    "2.5.4.46",                 /* dnQualifier */
    "2.5.4.54",                 /* dmdName */
    "2.5.4.15",                 /* businessCategory */
    "1.3.6.1.4.1.311.60.2.1.1", /* jurisdictionL */
    "1.3.6.1.4.1.311.60.2.1.2", /* jurisdictionST */
    "1.3.6.1.4.1.311.60.2.1.3", /* jurisdictionC */
};
#define SORT_ORDER_COUNT (sizeof kSortOrder / sizeof kSortOrder[0])

/* ---- entry helpers ------------------------------------------------------ */

/* Dotted OID text of the entry's type into buf; the length the text needs,
 * 0 when it cannot be made. */
static int entry_oid_text(const X509_NAME_ENTRY* entry, char* buf, int size) {
    int n = OBJ_obj2txt(buf, size, X509_NAME_ENTRY_get_object(entry), 1);
    if (n <= 0)
        buf[0] = '\0';
    return n < 0 ? 0 : n;
}

static const char* long_name(const char* oidText) {
    return QEL_Obj_Oid2Name(oidText, 1);
}

/* A filter pair selects the value: a NULL prefix selects all, else the
 * shorter of prefix and value is compared. */
static int prefix_matches(const ASN1_STRING* value, const char* prefix) {
    if (prefix == NULL)
        return 1;
    size_t plen = strlen(prefix);
    size_t vlen = (size_t)ASN1_STRING_length(value);
    size_t n = plen < vlen ? plen : vlen;
    return n == 0 || memcmp(ASN1_STRING_get0_data(value), prefix, n) == 0;
}

static int excluded_type(const char* oidText, const QEL_X509NAME_CITEM* exclude) {
    for (; exclude != NULL && exclude->oid != NULL; ++exclude)
        if (exclude->value == NULL && strcmp(exclude->oid, oidText) == 0)
            return 1;
    return 0;
}

static int excluded(const char* oidText, const ASN1_STRING* value, const QEL_X509NAME_CITEM* exclude) {
    for (; exclude != NULL && exclude->oid != NULL; ++exclude)
        if (strcmp(exclude->oid, oidText) == 0 && prefix_matches(value, exclude->value))
            return 1;
    return 0;
}

static int included(const char* oidText, const ASN1_STRING* value, const QEL_X509NAME_CITEM* const* include) {
    if (include == NULL)
        return 1;
    for (; *include != NULL; ++include)
        if ((*include)->oid != NULL && strcmp((*include)->oid, oidText) == 0 &&
            prefix_matches(value, (*include)->value))
            return 1;
    return 0;
}

/* Appends a copy of the entry to `out` as a new single-entry RDN. */
static int append_entry(X509_NAME* out, const X509_NAME_ENTRY* entry) {
    return X509_NAME_add_entry(out, entry, -1, 0);
}

/* Appends a new single-entry RDN of the entry's type with the given value. */
static int append_value(X509_NAME* out, const X509_NAME_ENTRY* entry, int type, const unsigned char* bytes, int len) {
    return X509_NAME_add_entry_by_OBJ(out, X509_NAME_ENTRY_get_object(entry), type, bytes, len, -1, 0);
}

/* The entry's value as UTF-8 (malloc'ed into *out, its length in *len).
 * UTF8String is copied, PrintableString and IA5String bytes are taken as
 * code points 0-255, BMPString as big-endian 2-byte units. 0, or -1 for
 * another string type or a BMPString of odd length. */
static int value_to_utf8(const ASN1_STRING* value, unsigned char** out, int* len) {
    const unsigned char* b = ASN1_STRING_get0_data(value);
    int n = ASN1_STRING_length(value);
    unsigned char* buf;
    int pos = 0;
    switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
        buf = QELint_Malloc((size_t)n + 1);
        if (n > 0)
            memcpy(buf, b, (size_t)n);
        pos = n;
        break;
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
        buf = QELint_Malloc((size_t)n * 2 + 1);
        for (int i = 0; i < n; ++i)
            pos += (int)QEL_Utf8_Encode(b[i], buf + pos);
        break;
    case V_ASN1_BMPSTRING:
        if (n % 2 != 0) {
            qel_bt_err_msg("neplatna delka BMPString: %i", n);
            return -1;
        }
        buf = QELint_Malloc((size_t)n * 2 + 1);
        for (int i = 0; i < n; i += 2)
            pos += (int)QEL_Utf8_Encode(((unsigned long)b[i] << 8) | b[i + 1], buf + pos);
        break;
    default:
        qel_bt_err_msg("nepodporovany typ polozky DN");
        return -1;
    }
    *out = buf;
    *len = pos;
    return 0;
}

/* ---- normalisation ------------------------------------------------------ */

static int in_set(unsigned long c, const unsigned long* chars, int count) {
    for (int i = 0; i < count; ++i)
        if (chars[i] == c)
            return 1;
    return 0;
}

/* The entry's value without the removed characters (runs between kept
 * characters replaced by one replacement), malloc'ed into *out. 0 / -1. */
static int normalize_value(const ASN1_STRING* value, const unsigned long* chars, int count, unsigned long replacement,
                           unsigned char** out, int* outLen) {
    int type = ASN1_STRING_type(value);
    unsigned char repl[4];
    size_t replLen;
    size_t unit; /* character width for the fixed-width types, 0 for UTF-8 */
    switch (type) {
    case V_ASN1_UTF8STRING:
        replLen = QEL_Utf8_Encode(replacement, repl);
        if (replLen == 0) {
            qel_bt_err_msg("znak onechar=%lu je mimo rozsah UTF8String", replacement);
            return -1;
        }
        unit = 0;
        break;
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
        if (replacement > 0xFF) {
            qel_bt_err_msg("znak onechar=%lu je mimo rozsah IA5String", replacement);
            return -1;
        }
        repl[0] = (unsigned char)replacement;
        replLen = 1;
        unit = 1;
        break;
    case V_ASN1_BMPSTRING:
        if (replacement > 0xFFFF) {
            qel_bt_err_msg("znak onechar=%lu je mimo rozsah BMPString", replacement);
            return -1;
        }
        repl[0] = (unsigned char)(replacement >> 8);
        repl[1] = (unsigned char)replacement;
        replLen = 2;
        unit = 2;
        break;
    default:
        qel_bt_err_msg("nepodporovany typ polozky DN");
        return -1;
    }

    const unsigned char* b = ASN1_STRING_get0_data(value);
    size_t len = (size_t)ASN1_STRING_length(value);
    /* Every replacement stands for at least one removed byte. */
    unsigned char* buf = QELint_Malloc(len * 4 + 1);
    size_t pos = 0;
    int kept = 0, pending = 0;
    for (size_t i = 0; i < len;) {
        unsigned long c;
        size_t n;
        if (unit == 0) {
            n = QEL_Utf8_Decode(b + i, len - i, &c);
            if (n == 0) {
                qel_bt_err_msg("neplatna sekvence UTF-8 na pozici %u", (unsigned)i);
                free(buf);
                return -1;
            }
        } else if (unit == 2) {
            if (len - i < 2) {
                qel_bt_err_msg("neplatna delka BMPString: %u", (unsigned)len);
                free(buf);
                return -1;
            }
            n = 2;
            c = ((unsigned long)b[i] << 8) | b[i + 1];
        } else {
            n = 1;
            c = b[i];
        }
        if (in_set(c, chars, count)) {
            pending = kept;
        } else {
            if (pending) {
                memcpy(buf + pos, repl, replLen);
                pos += replLen;
                pending = 0;
            }
            memcpy(buf + pos, b + i, n);
            pos += n;
            kept = 1;
        }
        i += n;
    }
    *out = buf;
    *outLen = (int)pos;
    return 0;
}

/* ---- rebuilding a name entry by entry ----------------------------------- */

/* What an entry becomes in the rebuilt name. */
enum { ENTRY_FAILED = -1, ENTRY_NEW_VALUE = 0, ENTRY_KEPT = 1, ENTRY_DROPPED = 2 };

/* The new value of one entry (malloc'ed into *bytes, of string type *type)
 * or what else becomes of it; a failure is recorded. */
typedef int (*entry_rule)(const X509_NAME_ENTRY* entry, const void* ctx, unsigned char** bytes, int* length, int* type);

/* A new name with one single-entry RDN per entry of `name` that the rule
 * keeps or gives a new value; NULL on failure. */
static X509_NAME* rebuild_name(const X509_NAME* name, entry_rule rule, const void* ctx) {
    X509_NAME* result = NULL;
    X509_NAME* out = NULL;
    unsigned char* bytes = NULL;
    QELINT_CHECK_OSSL((out = X509_NAME_new()) != NULL);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        int length = 0, type = 0;
        switch (rule(entry, ctx, &bytes, &length, &type)) {
        case ENTRY_NEW_VALUE:
            QELINT_CHECK_OSSL(append_value(out, entry, type, bytes, length));
            break;
        case ENTRY_KEPT:
            QELINT_CHECK_OSSL(append_entry(out, entry));
            break;
        case ENTRY_DROPPED:
            break;
        default:
            goto err;
        }
        free(bytes);
        bytes = NULL;
    }
    result = out;
    out = NULL;
err:
    free(bytes);
    X509_NAME_free(out);
    return result;
}

/* The characters removed by normalisation and their replacement. */
typedef struct {
    const unsigned long* chars;
    int count;
    unsigned long replacement;
} normalization;

static int normalized_entry(const X509_NAME_ENTRY* entry, const void* ctx, unsigned char** bytes, int* length,
                            int* type) {
    const normalization* n = ctx;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    *type = ASN1_STRING_type(value);
    if (normalize_value(value, n->chars, n->count, n->replacement, bytes, length) != 0)
        return ENTRY_FAILED;
    /* An entry with nothing left is left out. */
    return *length == 0 ? ENTRY_DROPPED : ENTRY_NEW_VALUE;
}

X509_NAME* QEL_X509Name_Normalizing(const X509_NAME* name, const unsigned long* chars, int count,
                                    unsigned long replacement) {
    QELINT_ENTER();
    X509_NAME* out = NULL;
    QELINT_CHECK(name != NULL && chars != NULL && count != 0, "parametry funkce");
    const normalization rule = {chars, count, replacement};
    out = rebuild_name(name, normalized_entry, &rule);
err:
    QELINT_EXIT(out);
}

/* ---- conversion to UTF-8 ------------------------------------------------ */

static int utf8_entry(const X509_NAME_ENTRY* entry, const void* ctx, unsigned char** bytes, int* length, int* type) {
    (void)ctx;
    *type = V_ASN1_UTF8STRING;
    return value_to_utf8(X509_NAME_ENTRY_get_data(entry), bytes, length) == 0 ? ENTRY_NEW_VALUE : ENTRY_FAILED;
}

static X509_NAME* convert_to_utf8(const X509_NAME* name) {
    return rebuild_name(name, utf8_entry, NULL);
}

X509_NAME* QEL_X509Name_ConversionToUTF8(const X509_NAME* name) {
    QELINT_ENTER();
    X509_NAME* out = NULL;
    QELINT_CHECK(name != NULL, "parametry funkce");
    out = convert_to_utf8(name);
err:
    QELINT_EXIT(out);
}

/* ---- diacritics of the firm name ---------------------------------------- */

static const char kFirmPlain[] = "Orvenska";
static const char kFirmAccented[] = "Orv\xC3\xA9nska";

static int converted_by_diacritics(int nid) {
    switch (nid) {
    case NID_commonName:
    case NID_localityName:
    case NID_stateOrProvinceName:
    case NID_organizationName:
    case NID_organizationalUnitName:
    case NID_givenName:
    case NID_surname:
    case NID_initials:
    case NID_name:
    case NID_generationQualifier:
        return 1;
    default:
        return 0;
    }
}

/* When the value holds the plain firm name, a new value with its first
 * occurrence accented (malloc'ed), else NULL. */
static unsigned char* accent_firm_name(const unsigned char* bytes, int len, int* newLen) {
    size_t plain = sizeof kFirmPlain - 1, accented = sizeof kFirmAccented - 1;
    for (int i = 0; i + (int)plain <= len; ++i) {
        if (memcmp(bytes + i, kFirmPlain, plain) != 0)
            continue;
        unsigned char* out = QELint_Malloc((size_t)len + accented - plain + 1);
        memcpy(out, bytes, (size_t)i);
        memcpy(out + i, kFirmAccented, accented);
        memcpy(out + i + accented, bytes + i + plain, (size_t)len - (size_t)i - plain);
        *newLen = len + (int)(accented - plain);
        return out;
    }
    return NULL;
}

/* The UTF-8 value of an organizationName with the firm's name accented; the
 * replacement is traced. Takes over *bytes. */
static void accent_organization(unsigned char** bytes, int* len) {
    int accentedLen = 0;
    unsigned char* accented = accent_firm_name(*bytes, *len, &accentedLen);
    if (accented == NULL)
        return;
    char* before = QELint_Calloc((size_t)*len + 1, 1);
    memcpy(before, *bytes, (size_t)*len);
    char* after = QELint_Calloc((size_t)accentedLen + 1, 1);
    memcpy(after, accented, (size_t)accentedLen);
    qel_bt_msg("nahrada hodnoty polozky %s: '%s' -> '%s'", "organizationName", before, after);
    free(before);
    free(after);
    free(*bytes);
    *bytes = accented;
    *len = accentedLen;
}

/* The entries of the converted types in UTF-8, the organisation's with the
 * firm's name accented; the others as they are. */
static int diacritics_entry(const X509_NAME_ENTRY* entry, const void* ctx, unsigned char** bytes, int* length,
                            int* type) {
    (void)ctx;
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    if (!converted_by_diacritics(nid))
        return ENTRY_KEPT;
    *type = V_ASN1_UTF8STRING;
    if (value_to_utf8(X509_NAME_ENTRY_get_data(entry), bytes, length) != 0)
        return ENTRY_FAILED;
    if (nid == NID_organizationName)
        accent_organization(bytes, length);
    return ENTRY_NEW_VALUE;
}

X509_NAME* QEL_X509Name_AddDiacritics(const X509_NAME* name) {
    QELINT_ENTER();
    X509_NAME* out = NULL;
    QELINT_CHECK(name != NULL, "parametry funkce");
    if ((out = rebuild_name(name, diacritics_entry, NULL)) != NULL) {
        char* text = QEL_X509Name_Print(out, "UTF-8", 0);
        qel_bt_msg("%s", text ? text : "(null)");
        free(text);
    }
err:
    QELINT_EXIT(out);
}

/* ---- searching ---------------------------------------------------------- */

static int find_entry(const X509_NAME* name, const char* oid, const char* prefix, int start) {
    qel_bt_msg("oid='%s' prefix='%s' indexfrom=%i", oid, prefix ? prefix : "(null)", start);
    if (start < 0)
        start = 0;
    int count = X509_NAME_entry_count(name);
    int found = -1;
    size_t plen = prefix ? strlen(prefix) : 0;
    for (int i = start; i < count && found < 0; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char text[4096];
        int n = entry_oid_text(entry, text, sizeof text);
        if (n <= 0 || n >= (int)sizeof text || strcmp(text, oid) != 0)
            continue;
        if (prefix != NULL) {
            char* value = NULL;
            QELint_Asn1String2Str(X509_NAME_ENTRY_get_data(entry), &value);
            /* The copy ends at the value's first zero byte. */
            int matches = value != NULL && strlen(value) >= plen && memcmp(value, prefix, plen) == 0;
            if (!matches)
                qel_bt_msg("index=%i: prefix se neshoduje s hodnotou '%s'", i, value ? value : "");
            free(value);
            if (!matches)
                continue;
        }
        found = i;
    }
    qel_bt_msg("EntryIndex=%i", found);
    return found;
}

int QEL_X509Name_FindEntry(const X509_NAME* name, const char* oid, const char* prefix, int start) {
    QELINT_ENTER();
    int found = -1;
    QELINT_CHECK(name != NULL && oid != NULL, "parametry funkce");
    found = find_entry(name, oid, prefix, start);
err:
    QELINT_EXIT(found);
}

int QEL_X509Name_EntryCount(const X509_NAME* name, const char* oid, const char* prefix) {
    QELINT_ENTER();
    int count = -1;
    QELINT_CHECK(name != NULL && oid != NULL, "parametry funkce");
    qel_bt_msg("oid='%s' prefix='%s'", oid, prefix ? prefix : "(null)");
    count = 0;
    for (int i = find_entry(name, oid, prefix, 0); i >= 0; i = find_entry(name, oid, prefix, i + 1))
        ++count;
    qel_bt_msg("EntryCount=%i", count);
err:
    QELINT_EXIT(count);
}

/* ---- sorting -------------------------------------------------------------
 * Items of the sort lists: the entry index (int) followed by the value
 * bytes and one zero byte. The zero byte keeps an empty value longer than
 * the key offset and does not change the byte order of the values. */

#define ITEM_KEY_OFFSET ((uint32_t)sizeof(int))

static int add_sort_item(QEL_LIST* list, int index, const ASN1_STRING* value) {
    size_t vlen = (size_t)ASN1_STRING_length(value);
    size_t size = sizeof index + vlen + 1;
    unsigned char* item = QELint_Calloc(size, 1);
    memcpy(item, &index, sizeof index);
    if (vlen > 0)
        memcpy(item + sizeof index, ASN1_STRING_get0_data(value), vlen);
    int64_t rc = QEL_List_AddItem(list, item, (uint32_t)size);
    free(item);
    if (rc < 0) {
        qel_bt_err_msg("QEL_List_AddItem");
        return -1;
    }
    return 0;
}

static int sort_items(QEL_LIST* list) {
    if (QEL_List_SortEx(list, ITEM_KEY_OFFSET, 0, QEL_List_SortCB_memasc, NULL) != 1) {
        qel_bt_err_msg("QEL_List_SortEx");
        return -1;
    }
    return 0;
}

/* Appends the entries of `name` in the order of the list's items. */
static int append_listed(X509_NAME* out, const X509_NAME* name, QEL_LIST* list) {
    int rc = -1;
    if (QEL_List_GetNumber(list) == 0)
        return 0;
    QELINT_CHECK(QEL_List_SetCurrentItem(list, QEL_LIST_FIRST) == 1, "QEL_List_SetCurrentItem");
    do {
        int index;
        memcpy(&index, QEL_List_GetCurrentItemData(list), sizeof index);
        QELINT_CHECK_OSSL(append_entry(out, X509_NAME_get_entry(name, index)));
    } while (QEL_List_SetCurrentItem(list, QEL_LIST_NEXT) == 1);
    rc = 0;
err:
    return rc;
}

/* 0 when every entry not excluded by type has a place in the fixed order. */
static int check_fixed_order(const X509_NAME* name, const QEL_X509NAME_CITEM* exclude) {
    int rc = -1;
    qel_bt_msg("AKCE: kontrola vyskytu nepodporovanych polozek");
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        char oid[256];
        int n = entry_oid_text(X509_NAME_get_entry(name, i), oid, sizeof oid);
        QELINT_CHECK(n > 0 && n < (int)sizeof oid, "interni chyba - nepodporovana polozka %s", "?");
        if (excluded_type(oid, exclude))
            continue;
        const char* longName = long_name(oid);
        qel_bt_msg("%s", longName);
        size_t t = 0;
        while (t < SORT_ORDER_COUNT && strcmp(kSortOrder[t], oid) != 0)
            ++t;
        QELINT_CHECK(t < SORT_ORDER_COUNT, "interni chyba - nepodporovana polozka %s", longName);
    }
    rc = 0;
err:
    return rc;
}

/* Appends the entries of `name` of one type of the fixed order, sorted by
 * value, leaving out the excluded ones. */
static int append_fixed_type(X509_NAME* out, const X509_NAME* name, const char* typeOid,
                             const QEL_X509NAME_CITEM* exclude) {
    int rc = -1;
    QEL_LIST* list = QEL_List_New();
    QELINT_CHECK(list != NULL, "QEL_List_New");
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char oid[256];
        int n = entry_oid_text(entry, oid, sizeof oid);
        if (n <= 0 || n >= (int)sizeof oid || strcmp(oid, typeOid) != 0)
            continue;
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        if (!excluded(oid, value, exclude) && add_sort_item(list, i, value) != 0)
            goto err;
    }
    qel_bt_msg("name=%s count=%i", long_name(typeOid), (int)QEL_List_GetNumber(list));
    if (sort_items(list) != 0 || append_listed(out, name, list) != 0)
        goto err;
    rc = 0;
err:
    QEL_List_Delete(list);
    return rc;
}

static X509_NAME* sort_fixed(const X509_NAME* name, const QEL_X509NAME_CITEM* exclude) {
    X509_NAME* result = NULL;
    X509_NAME* out = NULL;
    if (check_fixed_order(name, exclude) != 0)
        goto err;
    qel_bt_msg("AKCE: vyber a serazeni polozek");
    QELINT_CHECK_OSSL((out = X509_NAME_new()) != NULL);
    for (size_t t = 0; t < SORT_ORDER_COUNT; ++t) {
        if (!excluded_type(kSortOrder[t], exclude) && append_fixed_type(out, name, kSortOrder[t], exclude) != 0)
            goto err;
    }
    result = out;
    out = NULL;
err:
    X509_NAME_free(out);
    return result;
}

X509_NAME* QEL_X509Name_Sort(const X509_NAME* name, const QEL_X509NAME_CITEM* exclude) {
    QELINT_ENTER();
    X509_NAME* out = NULL;
    QELINT_CHECK(name != NULL, "parametry funkce");
    out = sort_fixed(name, exclude);
err:
    QELINT_EXIT(out);
}

static int compare_objects(const void* a, const void* b) {
    return OBJ_cmp(*(const ASN1_OBJECT* const*)a, *(const ASN1_OBJECT* const*)b);
}

/* The attribute types of the name, each once, in ascending OID order
 * (calloc'ed; their number in *count). */
static const ASN1_OBJECT** distinct_types(const X509_NAME* name, int* count) {
    int entries = X509_NAME_entry_count(name);
    const ASN1_OBJECT** types = QELint_Calloc((size_t)entries + 1, sizeof *types);
    int n = 0;
    for (int i = 0; i < entries; ++i) {
        const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i));
        int seen = 0;
        for (int t = 0; t < n && !seen; ++t)
            seen = OBJ_cmp(types[t], obj) == 0;
        if (!seen)
            types[n++] = obj;
    }
    qsort(types, (size_t)n, sizeof *types, compare_objects);
    *count = n;
    return types;
}

/* Traces how many entries of the type stay, under its long name (or OID). */
static void trace_type_count(const ASN1_OBJECT* obj, int count) {
    int nid = OBJ_obj2nid(obj);
    char oid[256];
    const char* longName = nid != NID_undef ? OBJ_nid2ln(nid) : NULL;
    if (longName == NULL) {
        OBJ_obj2txt(oid, sizeof oid, obj, 1);
        longName = oid;
    }
    qel_bt_msg("name=%s count=%i", longName, count);
}

/* The entries of one type that the filters keep, as a list sorted by value;
 * NULL on failure. */
static QEL_LIST* sorted_entries_of_type(const X509_NAME* name, const ASN1_OBJECT* type,
                                        const QEL_X509NAME_CITEM* const* include, const QEL_X509NAME_CITEM* exclude) {
    QEL_LIST* result = NULL;
    QEL_LIST* list = QEL_List_New();
    QELINT_CHECK(list != NULL, "QEL_List_New");
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (OBJ_cmp(X509_NAME_ENTRY_get_object(entry), type) != 0)
            continue;
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        char oid[256];
        int n = entry_oid_text(entry, oid, sizeof oid);
        if (n >= (int)sizeof oid) {
            /* Too long for the filters: the entry stays. */
            qel_bt_err_msg("SkipEntry: pro OID vyzadovan buffer %iB", n + 1);
        } else if (!included(oid, value, include) || excluded(oid, value, exclude)) {
            qel_bt_msg("polozka #%i vyjmuta", i);
            continue;
        }
        if (add_sort_item(list, i, value) != 0)
            goto err;
    }
    trace_type_count(type, (int)QEL_List_GetNumber(list));
    if (sort_items(list) != 0)
        goto err;
    result = list;
    list = NULL;
err:
    QEL_List_Delete(list);
    return result;
}

static X509_NAME* sort_by_oid(const X509_NAME* name, const QEL_X509NAME_CITEM* const* include,
                              const QEL_X509NAME_CITEM* exclude) {
    X509_NAME* result = NULL;
    X509_NAME* out = NULL;
    QEL_LIST* all = NULL;
    QEL_LIST* list = NULL;
    int typeCount = 0;
    qel_bt_msg("AKCE: vyber a serazeni polozek");
    const ASN1_OBJECT** types = distinct_types(name, &typeCount);
    QELINT_CHECK((all = QEL_List_New()) != NULL, "QEL_List_New");
    for (int t = 0; t < typeCount; ++t) {
        if ((list = sorted_entries_of_type(name, types[t], include, exclude)) == NULL)
            goto err;
        QELINT_CHECK(QEL_List_Merge(all, list) == 0, "QEL_List_Merge");
        list = NULL; /* merged into `all` */
    }
    qel_bt_msg("AKCE: sestaveni vystupniho DN");
    QELINT_CHECK_OSSL((out = X509_NAME_new()) != NULL);
    if (append_listed(out, name, all) != 0)
        goto err;
    result = out;
    out = NULL;
err:
    X509_NAME_free(out);
    QEL_List_Delete(list);
    QEL_List_Delete(all);
    free(types);
    return result;
}

X509_NAME* QEL_X509Name_SortByOid(const X509_NAME* name, const QEL_X509NAME_CITEM* const* include,
                                  const QEL_X509NAME_CITEM* exclude) {
    QELINT_ENTER();
    X509_NAME* out = NULL;
    QELINT_CHECK(name != NULL, "parametry funkce");
    out = sort_by_oid(name, include, exclude);
err:
    QELINT_EXIT(out);
}

/* ---- comparison ---------------------------------------------------------
 * Two names are equal when their entries, converted to UTF-8, filtered and
 * put in OID order (values sorted by bytes within a type), have the same
 * canonical form as OpenSSL's X509_NAME_cmp builds it: per entry the DER of
 * SET { SEQUENCE { type, UTF8String value } } with the value's leading and
 * trailing white space dropped, inner runs of white space collapsed to one
 * blank and ASCII letters in lower case. The forms are built here straight
 * from the entries instead of building, encoding and canonicalising two new
 * names, with the same outcome and the same traces. */

/* One entry of a name being compared. */
typedef struct {
    const ASN1_OBJECT* obj;
    const unsigned char* value; /* UTF-8: the entry's own bytes or `converted` */
    int len;
    unsigned char* converted; /* malloc'ed when the value was not UTF8String */
    int index;                /* position in the name */
    int kept;                 /* passed the filters */
} CmpEntry;

static void free_cmp_entries(CmpEntry* entries, int count) {
    for (int i = 0; i < count; ++i)
        free(entries[i].converted);
    free(entries);
}

/* The entries of `name` with their values in UTF-8, in name order; NULL when
 * a value cannot be converted (traced as by QEL_X509Name_ConversionToUTF8). */
static CmpEntry* cmp_entries_of(const X509_NAME* name, int* count) {
    *count = X509_NAME_entry_count(name);
    CmpEntry* entries = QELint_Calloc((size_t)*count + 1, sizeof *entries);
    for (int i = 0; i < *count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        CmpEntry* e = &entries[i];
        e->obj = X509_NAME_ENTRY_get_object(entry);
        e->index = i;
        if (ASN1_STRING_type(value) == V_ASN1_UTF8STRING) {
            e->value = ASN1_STRING_get0_data(value);
            e->len = ASN1_STRING_length(value);
        } else if (value_to_utf8(value, &e->converted, &e->len) == 0) {
            e->value = e->converted;
        } else {
            free_cmp_entries(entries, i);
            return NULL;
        }
    }
    return entries;
}

/* Type in OID order (OBJ_cmp), then position: the types' groups, each in
 * name order. */
static int by_type_then_index(const void* a, const void* b) {
    const CmpEntry* x = a;
    const CmpEntry* y = b;
    int c = OBJ_cmp(x->obj, y->obj);
    return c != 0 ? c : (x->index > y->index) - (x->index < y->index);
}

/* Within a type: value bytes (a shorter value first when it begins the
 * other), equal values in name order. */
static int by_value_then_index(const void* a, const void* b) {
    const CmpEntry* x = a;
    const CmpEntry* y = b;
    int c = QEL_List_SortCB_memasc(x->value, (uint32_t)x->len, y->value, (uint32_t)y->len, NULL);
    return c != 0 ? c : (x->index > y->index) - (x->index < y->index);
}

/* Marks the entry kept unless the filters drop it (the rules and traces of
 * QEL_X509Name_SortByOid). The OID text is needed for the filters and to
 * report one too long for them; a type of at most 63 content bytes has a
 * text of at most 4 * 63 + 2 characters, which always fits. */
static void filter_entry(CmpEntry* e, const QEL_X509NAME_CITEM* const* include, const QEL_X509NAME_CITEM* exclude) {
    e->kept = 1;
    if (include == NULL && exclude == NULL && OBJ_length(e->obj) <= 63)
        return;
    char oid[256];
    int n = OBJ_obj2txt(oid, sizeof oid, e->obj, 1);
    if (n <= 0)
        oid[0] = '\0';
    if (n >= (int)sizeof oid) {
        qel_bt_err_msg("SkipEntry: pro OID vyzadovan buffer %iB", n + 1);
        return;
    }
    /* A view of the converted value for the filter helpers. */
    ASN1_STRING value = {e->len, V_ASN1_UTF8STRING, (unsigned char*)e->value, 0};
    if (!included(oid, &value, include) || excluded(oid, &value, exclude)) {
        qel_bt_msg("polozka #%i vyjmuta", e->index);
        e->kept = 0;
    }
}

/* Filters and orders the entries as QEL_X509Name_SortByOid does; the kept
 * ones end up at the front in their final order. Their number. */
static int select_in_oid_order(CmpEntry* entries, int count, const QEL_X509NAME_CITEM* const* include,
                               const QEL_X509NAME_CITEM* exclude) {
    qel_bt_msg("AKCE: vyber a serazeni polozek");
    qsort(entries, (size_t)count, sizeof *entries, by_type_then_index);
    int kept = 0;
    for (int group = 0; group < count;) {
        int end = group + 1;
        while (end < count && OBJ_cmp(entries[end].obj, entries[group].obj) == 0)
            ++end;
        int groupStart = kept;
        for (int i = group; i < end; ++i) {
            filter_entry(&entries[i], include, exclude);
            if (entries[i].kept) {
                CmpEntry e = entries[i];
                entries[i] = entries[kept];
                entries[kept++] = e;
            }
        }
        trace_type_count(entries[groupStart < kept ? groupStart : group].obj, kept - groupStart);
        qsort(entries + groupStart, (size_t)(kept - groupStart), sizeof *entries, by_value_then_index);
        group = end;
    }
    qel_bt_msg("AKCE: sestaveni vystupniho DN");
    return kept;
}

/* OpenSSL's ASCII white space: blank, tab, line feed, vertical tab, form
 * feed, carriage return. */
static int canon_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/* The canonical form of a UTF-8 value into out (room for len bytes); its
 * length. */
static size_t canon_value(const unsigned char* from, size_t len, unsigned char* out) {
    while (len > 0 && canon_space(*from)) {
        ++from;
        --len;
    }
    while (len > 0 && canon_space(from[len - 1]))
        --len;
    size_t n = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = from[i];
        if (c >= 0x80) {
            out[n++] = c;
            ++i;
        } else if (canon_space(c)) {
            out[n++] = ' ';
            while (canon_space(from[i])) /* ends before the last, non-space byte */
                ++i;
        } else {
            out[n++] = (unsigned char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            ++i;
        }
    }
    return n;
}

/* The canonical encoding of the first `count` entries (malloc'ed into *der,
 * NULL for none); -1 when OpenSSL would fail to build it: a value that is
 * not valid UTF-8 (checked by OpenSSL's own string copy) or a type without
 * an encoding. */
static int canonical_encoding(const CmpEntry* entries, int count, unsigned char** der, size_t* derLen) {
    int rc = -1;
    size_t longest = 0;
    for (int i = 0; i < count; ++i)
        if ((size_t)entries[i].len > longest)
            longest = (size_t)entries[i].len;
    unsigned char* value = QELint_Malloc(longest + 1);
    QELINT_DER_BUF out = {NULL, 0, 0}, pair = {NULL, 0, 0}, rdn = {NULL, 0, 0};
    for (int i = 0; i < count; ++i) {
        const CmpEntry* e = &entries[i];
        QELINT_CHECK(OBJ_length(e->obj) != 0, "polozka #%i: typ bez kodovani", e->index);
        QELINT_CHECK_OSSL(ASN1_mbstring_copy(NULL, e->value, e->len, MBSTRING_UTF8, B_ASN1_UTF8STRING) >= 0);
        /* SET { SEQUENCE { type, UTF8String value } }, one per entry. */
        pair.length = rdn.length = 0;
        QELint_DerBuf_AppendTlv(&pair, V_ASN1_OBJECT, OBJ_get0_data(e->obj), OBJ_length(e->obj));
        QELint_DerBuf_AppendTlv(&pair, V_ASN1_UTF8STRING, value, canon_value(e->value, (size_t)e->len, value));
        QELint_DerBuf_AppendTlv(&rdn, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, pair.data, pair.length);
        QELint_DerBuf_AppendTlv(&out, V_ASN1_SET | V_ASN1_CONSTRUCTED, rdn.data, rdn.length);
    }
    *der = out.data;
    *derLen = out.length;
    out.data = NULL;
    rc = 0;
err:
    QELint_DerBuf_Free(&out);
    QELint_DerBuf_Free(&rdn);
    QELint_DerBuf_Free(&pair);
    free(value);
    return rc;
}

/* X509_NAME_cmp's verdict over two canonical encodings: -1, 0 or 1. */
static int compare_encodings(const unsigned char* a, size_t aLen, const unsigned char* b, size_t bLen) {
    if (aLen != bLen)
        return aLen < bLen ? -1 : 1;
    int c = aLen == 0 ? 0 : memcmp(a, b, aLen);
    return (c > 0) - (c < 0);
}

/* One name prepared for comparison: its entries, the kept ones first in
 * their final order. */
typedef struct {
    CmpEntry* entries;
    int count;
    int kept;
} CmpName;

/* Converts, filters and orders the entries of `name`; 0, or -1 when a value
 * cannot be converted. */
static int prepare_for_compare(const X509_NAME* name, const QEL_X509NAME_CITEM* const* include,
                               const QEL_X509NAME_CITEM* exclude, CmpName* out) {
    out->entries = cmp_entries_of(name, &out->count);
    if (out->entries == NULL)
        return -1;
    out->kept = select_in_oid_order(out->entries, out->count, include, exclude);
    return 0;
}

/* X509_NAME_cmp of the two prepared names as new names: -1, 0 or 1, or -2
 * when a canonical encoding cannot be made. */
static int compare_canonical(const CmpName* a, const CmpName* b) {
    unsigned char *derA = NULL, *derB = NULL;
    size_t lenA = 0, lenB = 0;
    int cmp = -2;
    if (canonical_encoding(a->entries, a->kept, &derA, &lenA) == 0 &&
        canonical_encoding(b->entries, b->kept, &derB, &lenB) == 0)
        cmp = compare_encodings(derA, lenA, derB, lenB);
    free(derA);
    free(derB);
    return cmp;
}

int QEL_X509Name_Compare(const X509_NAME* name1, const X509_NAME* name2, const QEL_X509NAME_CITEM* const* include,
                         const QEL_X509NAME_CITEM* exclude) {
    QELINT_ENTER();
    int rc = -1;
    CmpName a = {NULL, 0, 0}, b = {NULL, 0, 0};
    if (name1 == NULL || name2 == NULL) {
        qel_bt_msg("null parametr(y)");
        rc = name1 == name2 ? 0 : 1;
        goto err;
    }
    qel_bt_msg("ConvertDnToUTF8AndSortByOid #1");
    if (prepare_for_compare(name1, include, exclude, &a) != 0)
        goto err;
    qel_bt_msg("ConvertDnToUTF8AndSortByOid #2");
    if (prepare_for_compare(name2, include, exclude, &b) != 0)
        goto err;
    int cmp = compare_canonical(&a, &b);
    qel_bt_msg("X509_NAME_cmp = %i", cmp);
    rc = cmp == 0 ? 0 : cmp == -2 ? -1 : 1;
err:
    if (b.entries != NULL)
        free_cmp_entries(b.entries, b.count);
    if (a.entries != NULL)
        free_cmp_entries(a.entries, a.count);
    QELINT_EXIT(rc);
}

/* ---- SHA-1 identities --------------------------------------------------- */

static int sha1(const unsigned char* data, size_t len, unsigned char* out) {
    int rc = -1;
    unsigned int mdLen = 0;
    QELINT_CHECK_OSSL(EVP_Digest(data, len, out, &mdLen, EVP_sha1(), NULL) && mdLen == SHA1_SIZE);
    rc = 0;
err:
    return rc;
}

int QEL_X509Name_SHA1(const X509_NAME* name, unsigned char* out, size_t outSize) {
    QELINT_ENTER();
    int rc = -1;
    unsigned char* der = NULL;
    QELINT_CHECK(name != NULL && out != NULL && outSize >= SHA1_SIZE, "parametry funkce");
    int len = i2d_X509_NAME(name, &der);
    QELINT_CHECK_OSSL(len > 0);
    if (sha1(der, (size_t)len, out) == 0)
        rc = len;
err:
    OPENSSL_free(der);
    QELINT_EXIT(rc);
}

/* The values of the name converted to UTF-8 and sorted into the fixed
 * order, concatenated, followed by `tail` (may be NULL), hashed into out.
 * The length hashed, or -1. */
static int sha1_sorted(const X509_NAME* name, const QEL_X509NAME_CITEM* exclude, const char* tail, unsigned char* out) {
    int rc = -1;
    unsigned char* data = NULL;
    X509_NAME* sorted = NULL;
    X509_NAME* utf8 = convert_to_utf8(name);
    if (utf8 == NULL || (sorted = sort_fixed(utf8, exclude)) == NULL)
        goto err;
    size_t total = tail ? strlen(tail) : 0;
    for (int i = 0; i < X509_NAME_entry_count(sorted); ++i)
        total += (size_t)ASN1_STRING_length(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(sorted, i)));
    data = QELint_Malloc(total + 1);
    size_t pos = 0;
    for (int i = 0; i < X509_NAME_entry_count(sorted); ++i) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(sorted, i));
        size_t n = (size_t)ASN1_STRING_length(value);
        if (n > 0)
            memcpy(data + pos, ASN1_STRING_get0_data(value), n);
        pos += n;
    }
    if (tail != NULL && *tail)
        memcpy(data + pos, tail, strlen(tail));
    if (sha1(data, total, out) == 0)
        rc = (int)total;
err:
    free(data);
    X509_NAME_free(sorted);
    X509_NAME_free(utf8);
    return rc;
}

int QEL_X509Name_SHA1_SortDNInUTF8(const X509_NAME* name, unsigned char* out, size_t outSize,
                                   const QEL_X509NAME_CITEM* exclude) {
    QELINT_ENTER();
    int rc = -1;
    QELINT_CHECK(name != NULL && out != NULL && outSize >= SHA1_SIZE, "parametry funkce");
    rc = sha1_sorted(name, exclude, NULL, out);
err:
    QELINT_EXIT(rc);
}

int QEL_X509Name_SHA1_SortDNInUTF8AndIdentification(const X509_NAME* name, const char* identification,
                                                    unsigned char* out, size_t outSize) {
    QELINT_ENTER();
    int rc = -1;
    QELINT_CHECK(name != NULL && identification != NULL && out != NULL && outSize >= SHA1_SIZE, "parametry funkce");
    rc = sha1_sorted(name, NULL, identification, out);
err:
    QELINT_EXIT(rc);
}
