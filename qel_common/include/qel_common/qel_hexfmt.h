#pragma once
/* Hexadecimal helpers of the C++ Utils classes (request builder and
 * validation-service libraries). They live here once and are not exported:
 * the exported forms are the classes' own members. Results are malloc blocks
 * released with free(); a failed allocation ends the process with abort(). */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value of the hex digits of text, read from its end back to an 'x' or 'X'
 * (so "0x1F" is 31); only the last eight digits count. Any other character
 * counts as its distance from '0', as the Utils classes always did. A null
 * text is 0. */
int32_t QEL_hex_htoi(const char* text);

/* Lower-case hex text of count bytes; with sep, sep stands before every group
 * of group bytes but the first (a group below 1 counts as 1). Null bytes or
 * a count of 0 give the empty text. */
char* QEL_hex_bin2text(const unsigned char* data, size_t count, int group, const char* sep);

/* Bytes of the length characters of text read two at a time, each piece
 * through QEL_hex_htoi (a last single character is a piece of its own).
 * *count gets the byte count; an empty or null text gives null and 0. */
unsigned char* QEL_hex_pairs2bin(const char* text, size_t length, size_t* count);

#ifdef __cplusplus
}
#endif
