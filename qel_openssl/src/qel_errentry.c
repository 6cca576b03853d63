/* Comparison error entries: a growable array of 64-bit entries and their
 * printing against a name or a list of extensions. */
#include "qel_openssl/qel_errentry.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "qel_common/qel_dstr.h"
#include "internal/internal.h"

/* Entries are added in blocks of this many. */
#define ERRENTRY_BLOCK 4u

/* An entry packs two sides: index1 in bits 32-47, reason1 in bits 48-55, index2 in bits 0-15 and
   reason2 in bits 16-23. Element 0 of an array is the number of entries and the entries follow
   from element 1, so positions are 1-based. Only the first side is unpacked here, because the
   printers show no more than that. */
#define ENTRY_INDEX1(e) ((unsigned int)(((e) >> 32) & 0xFFFFu))
#define ENTRY_REASON1(e) ((unsigned int)(((e) >> 48) & 0xFFu))

/* Appends one entry and returns the new count, or 0 when array is null. A null *array starts a new
   array. The block may move when it grows, so the caller must go on with the pointer stored back
   in *array. */
int QEL_OpenSSL_SetError_Compare(uint64_t** array, unsigned int index1, unsigned int reason1, unsigned int index2,
                                 unsigned int reason2) {
    QELINT_ENTER();
    int count = 0;
    QELINT_CHECK(array != NULL, "parametry funkce");
    uint64_t* a = *array;
    uint64_t n = a ? a[0] : 0;
    if (a == NULL) {
        qel_bt_msg("alokace pameti pro %u prvku", ERRENTRY_BLOCK);
        /* One element more than the block, for the count in element 0. */
        a = QELint_Calloc(ERRENTRY_BLOCK + 1, sizeof *a);
    } else if (n % ERRENTRY_BLOCK == 0) {
        qel_bt_msg("realokace pameti z %u na %u prvku", (unsigned int)n, (unsigned int)(n + ERRENTRY_BLOCK));
        a = QELint_Realloc(a, (size_t)(n + ERRENTRY_BLOCK + 1) * sizeof *a);
        memset(a + n + 1, 0, ERRENTRY_BLOCK * sizeof *a);
    }
    *array = a;

    /* The masks keep an oversized value from spilling into the neighbouring field. Index 2 with
       reason 1 gives 0x0001000200000000. */
    uint64_t entry = ((uint64_t)(index1 & 0xFFFFu) << 32) | ((uint64_t)(reason1 & 0xFFu) << 48);
    qel_bt_msg("#%u: index1=%u reason1=%u (0x%016llX)", (unsigned int)(n + 1), index1 & 0xFFFFu, reason1 & 0xFFu,
               (unsigned long long)entry);
    /* A second side of index 0 and reason 0 leaves the low half zero, so it looks the same as no
       second side. */
    if ((index2 & 0xFFFFu) != 0 || (reason2 & 0xFFu) != 0) {
        entry |= (uint64_t)(index2 & 0xFFFFu) | ((uint64_t)(reason2 & 0xFFu) << 16);
        qel_bt_msg("#%u: index2=%u reason2=%u (0x%016llX)", (unsigned int)(n + 1), index2 & 0xFFFFu, reason2 & 0xFFu,
                   (unsigned long long)entry);
    }
    a[n + 1] = entry;
    a[0] = n + 1;
    count = (int)(n + 1);
err:
    QELINT_EXIT(count);
}

/* Removes the entry at a 1-based position and returns the remaining count, or -1 for a null array
   or a position outside 1 to count. The memory is not shrunk here. */
int QEL_OpenSSL_RemoveError(uint64_t* array, int position) {
    QELINT_ENTER();
    int count = -1;
    QELINT_CHECK(array != NULL && position >= 1 && (uint64_t)position <= array[0], "parametry funkce");
    uint64_t n = array[0];
    qel_bt_msg("odstranena polozka #%i (0x%016llX)", position, (unsigned long long)array[position]);
    /* Closes the gap: with five entries and position 2, entries 3 to 5 move to 2 to 4, and the
       stale fifth is then zeroed. Removing the last entry moves nothing. */
    memmove(array + position, array + position + 1, (size_t)(n - (uint64_t)position) * sizeof *array);
    array[n] = 0;
    array[0] = n - 1;
    count = (int)(n - 1);
    qel_bt_msg("pole nyni obsahuje %i polozek", count);
err:
    QELINT_EXIT(count);
}

/* Indexes that name an element by its kind instead of its position, for instance one that has no
   place in the list. They are looked up only when the index is not below the element count. */
static const struct {
    unsigned int index;
    const char* text;
} kSpecialIndexes[] = {
    {0xFF01, "C"},
    {0xFF02, "CN"},
    {0xFF03, "L"},
    {0xFF04, "serialNumber"},
    {0xFF05, "O"},
    {0xFF06, "GN"},
    {0xFF07, "surname"},
    {0xFF08, "OU"},
    {0xFF09, "ST"},
    {0xFF0A, "emailAddress"},
    {0xFF0B, "street"},
    {0xFF0C, "title"},
    {0xFF0D, "postalCode"},
    {0xFF0E, "name"},
    {0xFF0F, "initials"},
    {0xFF10, "generationQualifier"},
    {0xFF11, "pseudonym"},
    {0xFF12, "organizationIdentifier"},
    {0xFF13, "description"},
    {0xFF14, "dnQualifier"},
    {0xFF15, "dmdName"},
    {0xFF16, "businessCategory"},
    {0xFF17, "jurisdictionC"},
    {0xFF18, "jurisdictionST"},
    {0xFF19, "jurisdictionL"},
    {0xFF65, "subjectKeyIdentifier"},
    {0xFF66, "keyUsage"},
    {0xFF67, "crlDistributionPoints"},
    {0xFF68, "certificatePolicies"},
    {0xFF69, "authorityKeyIdentifier"},
    {0xFF6A, "basicConstraints"},
    {0xFF6B, "authorityInfoAccess"},
    {0xFF6C, "qcStatements"},
    {0xFF6D, "extendedKeyUsage"},
    {0xFF6E, "subjectAltName"},
    {0xFFC7, "ANY"},
};

/* The reason code is the position in this table, so the order must not change: 2 is "length". */
static const char* const kReasons[] = {"unknown",    "type",  "length",   "syntax",
                                       "unexpected", "count", "critical", "value"};

static const char* reason_text(unsigned int reason) {
    return reason < sizeof kReasons / sizeof kReasons[0] ? kReasons[reason] : "unknown";
}

static const char* special_index_text(unsigned int index) {
    for (size_t i = 0; i < sizeof kSpecialIndexes / sizeof kSpecialIndexes[0]; ++i)
        if (kSpecialIndexes[i].index == index)
            return kSpecialIndexes[i].text;
    return "UNDEF";
}

/* Prefers the short name to the long one. An object without a NID in OpenSSL's table gives
   "UNDEF", not its dotted OID. */
static const char* object_text(const ASN1_OBJECT* obj) {
    int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    if (nid == NID_undef)
        return "UNDEF";
    const char* text = OBJ_nid2sn(nid);
    if (text == NULL)
        text = OBJ_nid2ln(nid);
    return text ? text : "UNDEF";
}

/* The format may hold exactly two "%s" (element, then reason) and "%%";
 * any other conversion is refused, since the text is expanded here and
 * never handed to printf. */
static int format_valid(const char* format) {
    int strings = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        /* A lone % at the end sees the terminating zero in p[1] and is refused, so the scan does
           not run past the string. */
        if (p[1] == '%') {
            ++p;
        } else if (p[1] == 's') {
            ++strings;
            ++p;
        } else {
            return 0;
        }
    }
    return strings == 2;
}

/* Expects a format that passed format_valid: args has two places and next is not checked against
   them. */
static void put_formatted(QEL_DSTR* out, const char* format, const char* element, const char* reason) {
    const char* args[2] = {element, reason};
    int next = 0;
    for (const char* p = format; *p; ++p) {
        if (*p == '%' && p[1] == '%') {
            QEL_dstr_putchar(out, '%');
            ++p;
        } else if (*p == '%' && p[1] == 's') {
            QEL_dstr_putnstr(out, args[next++], -1);
            ++p;
        } else {
            QEL_dstr_putchar(out, *p);
        }
    }
}

typedef const ASN1_OBJECT* (*element_object_fn)(const void* elements, int index);

/* Common body of both printers; objectAt hides whether the elements are name entries or
   extensions. Returns NULL for a bad format, but an empty or null array gives "no error" before
   the format is looked at. */
static char* print_errors(const void* elements, int count, element_object_fn objectAt, const uint64_t* array,
                          const char* format, const char* separator) {
    if (array == NULL || array[0] == 0) {
        qel_bt_msg("no error");
        return QELint_Strdup("no error");
    }
    if (format != NULL && !format_valid(format)) {
        qel_bt_err_msg("parametry funkce - entryformat");
        return NULL;
    }
    if (format == NULL)
        format = "%s: %s";
    if (separator == NULL)
        separator = "\n";

    QEL_DSTR* out = QEL_dstr_new();
    for (uint64_t i = 1; i <= array[0]; ++i) {
        unsigned int index1 = ENTRY_INDEX1(array[i]);
        /* Indexes below count are 0-based positions in the list, the rest go to the special table:
           with five elements, 1 is the second element and 0xFF02 is "CN". */
        const char* element =
            index1 < (unsigned int)count ? object_text(objectAt(elements, (int)index1)) : special_index_text(index1);
        if (i > 1)
            QEL_dstr_putnstr(out, separator, -1);
        put_formatted(out, format, element, reason_text(ENTRY_REASON1(array[i])));
    }
    char* text = QEL_dstr_close(out);
    qel_bt_msg("%s", text);
    return text;
}

static const ASN1_OBJECT* name_entry_object(const void* elements, int index) {
    return X509_NAME_ENTRY_get_object(X509_NAME_get_entry((const X509_NAME*)elements, index));
}

static const ASN1_OBJECT* extension_object(const void* elements, int index) {
    return X509_EXTENSION_get_object(sk_X509_EXTENSION_value((const STACK_OF(X509_EXTENSION)*)elements, index));
}

char* QEL_X509Name_PrintErrors(const X509_NAME* name, const uint64_t* array, const char* format,
                               const char* separator) {
    QELINT_ENTER();
    /* A null name counts as empty, so name_entry_object is not called and each index is looked up
       in the special table. */
    int count = name ? X509_NAME_entry_count(name) : 0;
    char* text = print_errors(name, count, name_entry_object, array, format, separator);
    QELINT_EXIT(text);
}

char* QEL_X509Ext_PrintErrors(const struct stack_st_X509_EXTENSION* extensions, const uint64_t* array,
                              const char* format, const char* separator) {
    QELINT_ENTER();
    int count = extensions ? sk_X509_EXTENSION_num(extensions) : 0;
    char* text = print_errors(extensions, count, extension_object, array, format, separator);
    QELINT_EXIT(text);
}
