#pragma once
/* Comparison error entries: each difference found when a certificate's
 * content is compared with what was expected is one 64-bit entry naming
 * the element on each side and the reason.
 *
 * Entry array: word 0 holds the number of entries n, words 1..n the
 * entries. Entry layout (bit 0 least significant):
 *   bits  0-15 index2, 16-23 reason2, 32-47 index1, 48-55 reason1.
 * The caller owns the array and releases it with free(). */
#include <stdint.h>

#include <openssl/x509.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct stack_st_X509_EXTENSION;

/* Special element indexes: a DN attribute type or an extension when the
 * entry does not point at an element that exists, or no element. */
#define QEL_ERRENTRY_IDX_C 0xFF01u
#define QEL_ERRENTRY_IDX_CN 0xFF02u
#define QEL_ERRENTRY_IDX_L 0xFF03u
#define QEL_ERRENTRY_IDX_SERIALNUMBER 0xFF04u
#define QEL_ERRENTRY_IDX_O 0xFF05u
#define QEL_ERRENTRY_IDX_GN 0xFF06u
#define QEL_ERRENTRY_IDX_SURNAME 0xFF07u
#define QEL_ERRENTRY_IDX_OU 0xFF08u
#define QEL_ERRENTRY_IDX_ST 0xFF09u
#define QEL_ERRENTRY_IDX_EMAILADDRESS 0xFF0Au
#define QEL_ERRENTRY_IDX_STREET 0xFF0Bu
#define QEL_ERRENTRY_IDX_TITLE 0xFF0Cu
#define QEL_ERRENTRY_IDX_POSTALCODE 0xFF0Du
#define QEL_ERRENTRY_IDX_NAME 0xFF0Eu
#define QEL_ERRENTRY_IDX_INITIALS 0xFF0Fu
#define QEL_ERRENTRY_IDX_GENERATIONQUALIFIER 0xFF10u
#define QEL_ERRENTRY_IDX_PSEUDONYM 0xFF11u
#define QEL_ERRENTRY_IDX_ORGANIZATIONIDENTIFIER 0xFF12u
#define QEL_ERRENTRY_IDX_DESCRIPTION 0xFF13u
#define QEL_ERRENTRY_IDX_DNQUALIFIER 0xFF14u
#define QEL_ERRENTRY_IDX_DMDNAME 0xFF15u
#define QEL_ERRENTRY_IDX_BUSINESSCATEGORY 0xFF16u
#define QEL_ERRENTRY_IDX_JURISDICTIONC 0xFF17u
#define QEL_ERRENTRY_IDX_JURISDICTIONST 0xFF18u
#define QEL_ERRENTRY_IDX_JURISDICTIONL 0xFF19u
#define QEL_ERRENTRY_IDX_SUBJECTKEYIDENTIFIER 0xFF65u
#define QEL_ERRENTRY_IDX_KEYUSAGE 0xFF66u
#define QEL_ERRENTRY_IDX_CRLDISTRIBUTIONPOINTS 0xFF67u
#define QEL_ERRENTRY_IDX_CERTIFICATEPOLICIES 0xFF68u
#define QEL_ERRENTRY_IDX_AUTHORITYKEYIDENTIFIER 0xFF69u
#define QEL_ERRENTRY_IDX_BASICCONSTRAINTS 0xFF6Au
#define QEL_ERRENTRY_IDX_AUTHORITYINFOACCESS 0xFF6Bu
#define QEL_ERRENTRY_IDX_QCSTATEMENTS 0xFF6Cu
#define QEL_ERRENTRY_IDX_EXTENDEDKEYUSAGE 0xFF6Du
#define QEL_ERRENTRY_IDX_SUBJECTALTNAME 0xFF6Eu
#define QEL_ERRENTRY_IDX_ANY 0xFFC7u

/* Reasons. */
#define QEL_ERRENTRY_REASON_TYPE 1u
#define QEL_ERRENTRY_REASON_LENGTH 2u
#define QEL_ERRENTRY_REASON_SYNTAX 3u
#define QEL_ERRENTRY_REASON_UNEXPECTED 4u
#define QEL_ERRENTRY_REASON_COUNT 5u
#define QEL_ERRENTRY_REASON_CRITICAL 6u
#define QEL_ERRENTRY_REASON_VALUE 7u

/* Appends one entry to *array (created when *array is NULL; indexes are cut
 * to 16 bits, reasons to 8 bits). Returns the new number of entries, 0 for
 * a NULL address. */
QEL_OPENSSL_EXPORT int QEL_OpenSSL_SetError_Compare(uint64_t** array, unsigned int index1, unsigned int reason1,
                                                    unsigned int index2, unsigned int reason2);

/* Removes the entry at `position` (counted from 1). Returns the new number
 * of entries, -1 for a NULL array or a position outside 1..n. */
QEL_OPENSSL_EXPORT int QEL_OpenSSL_RemoveError(uint64_t* array, int position);

/* The entries as text, one per entry: `format` (default "%s: %s"; it must
 * hold exactly two "%s", "%%" writes a percent sign) with the first side's
 * element (an entry of `name`, or the special index's text) and the
 * reason, joined by `separator` (default "\n"). "no error" for an array
 * without entries. malloc'ed; NULL for a bad format. */
QEL_OPENSSL_EXPORT char* QEL_X509Name_PrintErrors(const X509_NAME* name, const uint64_t* array, const char* format,
                                                  const char* separator);

/* As QEL_X509Name_PrintErrors, the elements being the extensions of
 * `extensions`. */
QEL_OPENSSL_EXPORT char* QEL_X509Ext_PrintErrors(const struct stack_st_X509_EXTENSION* extensions,
                                                 const uint64_t* array, const char* format, const char* separator);

#ifdef __cplusplus
}
#endif
