#pragma once
/* Text codecs: hexadecimal, Base64 (RFC 4648 alphabet, "=" padding), URL
 * decoding and packed decimal (BCD). Results are malloc blocks that the
 * caller releases with free(); bad input gives null. A failed allocation ends
 * the process with abort(). */
#include <stddef.h>

#include "qel_common/qel_common_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Two upper-case hex digits per byte, sep (null: none) between bytes. Zero
 * bytes give the empty text; null bytes with a non-zero count give null. */
QEL_COMMON_EXPORT char* QEL_str2hex(const unsigned char* data, size_t count, const char* sep);

/* Bytes spelt by the hex digits of text (0-9, A-F, a-f); every other
 * character is skipped. Null when there are no digits or an odd number of
 * them. A zero byte follows the data; *count (optional) gets the byte count. */
QEL_COMMON_EXPORT unsigned char* QEL_hex2str(const char* text, size_t* count);

/* Base64 text of count bytes. After each group of four characters that
 * brings the current line to lineLength or more, sep is inserted unless the
 * input is used up (so lines hold lineLength rounded up to a multiple of 4;
 * lineLength 0 breaks after every group). sep never ends the text. With
 * lineLength 0 a null sep inserts nothing; with lineLength > 0 it is an
 * error. Null for null bytes or a count below 1. */
QEL_COMMON_EXPORT char* QEL_base64_encode(const unsigned char* data, long count, unsigned int lineLength,
                                          const char* sep);

/* Bytes of a Base64 text. Characters outside the alphabet are skipped; the
 * first "=" ends the text (bits of an unfinished byte are dropped). A text
 * that ends without "=" inside a group of four, and an empty text, give null.
 * A zero byte follows the data; *count (optional) gets the byte count. */
QEL_COMMON_EXPORT unsigned char* QEL_base64_decode(const char* text, size_t* count);

/* "+" becomes a blank and "%XX" the byte XX; null when a "%" is not followed
 * by two hex digits. The result is zero-terminated (a "%00" ends it). */
QEL_COMMON_EXPORT char* QEL_URL_decode(const char* text);

/* Packed decimal of a text of decimal digits, two digits per byte, high
 * nibble first; an odd count of digits gets a leading 0 nibble. Null when
 * text or count is null or a character is not a digit. The block is
 * followed by at least one zero byte; *count gets (digits + 1) / 2. */
QEL_COMMON_EXPORT unsigned char* QEL_dec2bcd(const char* text, size_t* count);

/* Decimal text of count packed-decimal bytes; the leading zero of the first
 * byte is dropped (0x01 0x23 gives "123"). Null for null bytes, a count of 0
 * or a nibble that is not a decimal digit. */
QEL_COMMON_EXPORT char* QEL_bcd2dec(const unsigned char* data, size_t count);

#ifdef __cplusplus
}
#endif
