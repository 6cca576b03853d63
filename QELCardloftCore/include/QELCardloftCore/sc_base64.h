#pragma once
/* The card core's base64 codec (RFC 4648 section 4 alphabet, "=" padding)
 * over caller buffers, for the card classes and the key material. */
#include <stddef.h>

#include "QELCardloftCore/CardloftCoreExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Invalid input character; output buffer too small. */
#define SC_BASE64_ERROR_INVALID_CHARACTER (-1300)
#define SC_BASE64_ERROR_BUFFER_TOO_SMALL (-1303)

/* Encodes `length` bytes into `out` (`outSize` bytes) followed by a zero
 * byte. The line length is rounded down to a multiple of 4; when that is at
 * least 4, a line feed follows every line of that many characters and ends
 * the last, unfinished line. 0, or SC_BASE64_ERROR_BUFFER_TOO_SMALL (the
 * output is then unfinished). */
QELCARDLOFTCORE_EXPORT int sc_base64_encode(const unsigned char* in, size_t length, char* out, size_t outSize,
                                            size_t lineLength);

/* Decodes the zero-terminated text into `out`: groups of up to four
 * alphabet characters, line feeds and carriage returns inside a group
 * skipped, "=" ending a group; decoding stops after a short group. The byte
 * count, SC_BASE64_ERROR_INVALID_CHARACTER for any other character (a space,
 * a tab, a byte of 0x80 or above), or SC_BASE64_ERROR_BUFFER_TOO_SMALL. */
QELCARDLOFTCORE_EXPORT int sc_base64_decode(const char* in, unsigned char* out, size_t outSize);

#ifdef __cplusplus
}
#endif
