#pragma once
/* Distinguished names: normalisation, conversion to UTF-8, the two SHA-1
 * identities of a name, searching, sorting, comparison, name items in a
 * chosen character set and one-line printing.
 *
 * Every function leaves its input untouched. Names handed out are new
 * objects released with X509_NAME_free; texts and item lists are heap
 * blocks (texts: free, item lists: QEL_X509Name_FreeItems). */
#include <stddef.h>

#include <openssl/types.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of a name as texts: the attribute type as dotted OID and the
 * value (may be NULL). Both are malloc'ed and owned by the item list. */
typedef struct QEL_X509NAME_ITEM_st {
    char* oid;
    char* value;
} QEL_X509NAME_ITEM;

/* A constant pair {OID as dotted text, value}. Used as input of
 * QEL_X509Name_SetItems (value may be NULL) and as entry filter, where
 * the value is a prefix: NULL selects every entry of the OID, a text the
 * entries whose value matches it as prefix (the shorter of the two lengths
 * is compared, so an empty value or a value that is a beginning of the
 * prefix matches too). Arrays of pairs end with a pair whose oid is NULL. */
typedef struct QEL_X509NAME_CITEM_st {
    const char* oid;
    const char* value;
} QEL_X509NAME_CITEM;

/* New name whose entry values lose the characters listed in `chars`
 * (code points; `count` of them, a negative count removes nothing): runs of
 * removed characters between two kept characters become one `replacement`,
 * runs at the beginning and end vanish, and an entry whose value becomes
 * empty is left out. Supported value types: UTF8String, PrintableString,
 * IA5String, BMPString. NULL on failure. */
QEL_OPENSSL_EXPORT X509_NAME* QEL_X509Name_Normalizing(const X509_NAME* name, const unsigned long* chars, int count,
                                                       unsigned long replacement);

/* New name with every entry as UTF8String, each entry in its own RDN. */
QEL_OPENSSL_EXPORT X509_NAME* QEL_X509Name_ConversionToUTF8(const X509_NAME* name);

/* New name with the personal and organisational entry types converted to
 * UTF8String and the diacritics of the authority's firm name restored. */
QEL_OPENSSL_EXPORT X509_NAME* QEL_X509Name_AddDiacritics(const X509_NAME* name);

/* SHA-1 of the DER encoding of the name into `out` (size at least 20).
 * Returns the DER length, -1 on failure. */
QEL_OPENSSL_EXPORT int QEL_X509Name_SHA1(const X509_NAME* name, unsigned char* out, size_t outSize);

/* SHA-1 of the entry values converted to UTF-8 and sorted into the fixed
 * attribute order (entries matched by `exclude` left out), concatenated
 * without separators. Returns the length of the hashed data, -1 on
 * failure (also for an entry of a type outside the fixed order). */
QEL_OPENSSL_EXPORT int QEL_X509Name_SHA1_SortDNInUTF8(const X509_NAME* name, unsigned char* out, size_t outSize,
                                                      const QEL_X509NAME_CITEM* exclude);

/* As above without exclusions, with the bytes of `identification` hashed
 * after the values. Returns the total length hashed, -1 on failure. */
QEL_OPENSSL_EXPORT int QEL_X509Name_SHA1_SortDNInUTF8AndIdentification(const X509_NAME* name,
                                                                       const char* identification, unsigned char* out,
                                                                       size_t outSize);

/* Index of the first entry from `start` on (negative counts as 0) whose
 * OID text equals `oid` and whose value begins with `prefix` (optional),
 * or -1. */
QEL_OPENSSL_EXPORT int QEL_X509Name_FindEntry(const X509_NAME* name, const char* oid, const char* prefix, int start);

/* Number of entries QEL_X509Name_FindEntry finds one after the other, -1
 * for missing arguments. */
QEL_OPENSSL_EXPORT int QEL_X509Name_EntryCount(const X509_NAME* name, const char* oid, const char* prefix);

/* New name with the entries in the fixed order of 25 attribute types
 * (C, CN, ST, L, postalCode, street, O, organizationIdentifier, OU,
 * emailAddress, GN, initials, name, SN, title, serialNumber,
 * generationQualifier, pseudonym, description, dnQualifier, dmdName,
 * businessCategory, jurisdictionL, jurisdictionST, jurisdictionC), values
 * of one type ordered by their bytes. An entry of another type fails the
 * call unless `exclude` drops its whole type. */
QEL_OPENSSL_EXPORT X509_NAME* QEL_X509Name_Sort(const X509_NAME* name, const QEL_X509NAME_CITEM* exclude);

/* New name with the entries in ascending OID order, values of one type
 * ordered by their bytes. `include` (optional) is a NULL-terminated array
 * of pointers to pairs: when given, only entries that one of them selects
 * stay. `exclude` (optional) drops the entries it selects. */
QEL_OPENSSL_EXPORT X509_NAME* QEL_X509Name_SortByOid(const X509_NAME* name, const QEL_X509NAME_CITEM* const* include,
                                                     const QEL_X509NAME_CITEM* exclude);

/* 0 when the names are equal after conversion to UTF-8 and sorting by OID
 * (with the filters), 1 when they differ, -1 on failure. Two NULL names
 * are equal, one NULL name differs. */
QEL_OPENSSL_EXPORT int QEL_X509Name_Compare(const X509_NAME* name1, const X509_NAME* name2,
                                            const QEL_X509NAME_CITEM* const* include,
                                            const QEL_X509NAME_CITEM* exclude);

/* Releases an item list with its items and texts. */
QEL_OPENSSL_EXPORT void QEL_X509Name_FreeItems(QEL_X509NAME_ITEM** items);

/* New item list with copies of the constant pairs (ended by a pair whose
 * oid is NULL); NULL when there are more pairs than `capacity`. */
QEL_OPENSSL_EXPORT QEL_X509NAME_ITEM** QEL_X509Name_SetItems(unsigned int capacity, const QEL_X509NAME_CITEM* pairs);

/* New item list with one item per entry in entry order, the values
 * converted to the character set `charset` (an iconv name such as "UTF-8"
 * or "CP1250"); each character the set lacks becomes the byte
 * `replacement`. NULL on failure. */
QEL_OPENSSL_EXPORT QEL_X509NAME_ITEM** QEL_X509Name_GetItems(const X509_NAME* name, const char* charset,
                                                             int replacement);

/* One-line text of the name in the character set `charset` (malloc'ed).
 * `flags` are OpenSSL's name-print flags (XN_FLAG_*); 0 selects RFC 2253
 * separators (',' and '+'), a hex dump of unknown fields, stored order.
 * Escapes are resolved; NULL when a character cannot be converted. */
QEL_OPENSSL_EXPORT char* QEL_X509Name_Print(const X509_NAME* name, const char* charset, int flags);

#ifdef __cplusplus
}
#endif
