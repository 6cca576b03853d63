/*
 * Encodes bytes as Base64 with optional line breaks, and decodes it back into a bounded buffer.
 * The decoder alternates between two paths: a fast one for unbroken groups of four characters, and
 * a slow one that handles line breaks, the end of the text and a nearly full buffer for one group
 * before the fast one is tried again. Both functions check room before they write, so output
 * produced before an error stays in the buffer.
 */
#include "QELCardloftCore/sc_base64.h"

#include <limits.h>

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Room for `count` more bytes. */
#define NEED(count)                                  \
    do {                                             \
        if (outSize - used < (size_t)(count))        \
            return SC_BASE64_ERROR_BUFFER_TOO_SMALL; \
    } while (0)

int sc_base64_encode(const unsigned char* in, size_t length, char* out, size_t outSize, size_t lineLength) {
    size_t used = 0;
    size_t onLine = 0;
    /* Lines hold whole groups only: 66 becomes 64, and anything below 4 becomes 0, which turns
       line breaks off. */
    lineLength -= lineLength % 4;
    if (!out || (!in && length))
        return SC_BASE64_ERROR_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < length; i += 3) {
        const size_t left = length - i;
        /* Missing bytes of the last group count as zero. The single byte 0x4D gives 0x4D0000,
           whose first two 6-bit values are 19 and 16: "TQ==". */
        const unsigned long group =
            (unsigned long)in[i] << 16 | (left > 1 ? (unsigned long)in[i + 1] << 8 : 0) | (left > 2 ? in[i + 2] : 0);
        NEED(4);
        out[used++] = kAlphabet[group >> 18 & 0x3F];
        out[used++] = kAlphabet[group >> 12 & 0x3F];
        out[used++] = left > 1 ? kAlphabet[group >> 6 & 0x3F] : '=';
        out[used++] = left > 2 ? kAlphabet[group & 0x3F] : '=';
        onLine += 4;
        if (lineLength >= 4 && onLine == lineLength) {
            NEED(1);
            out[used++] = '\n';
            onLine = 0;
        }
    }
    /* A partly filled last line gets its newline here; a full one already got it in the loop, so
       the text never ends in two. */
    if (lineLength >= 4 && onLine > 0) {
        NEED(1);
        out[used++] = '\n';
    }
    /* The terminator needs room as well: 3 bytes without line breaks take 5 bytes of output. */
    NEED(1);
    out[used] = '\0';
    return 0;
}

/* Every byte's class: its 6-bit value, or one of these. */
enum { INVALID = -1, SKIP = -2, PAD = -3, END = -4 };
static const signed char kDecode[256] = {
    -4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -2, -1, -1, -2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61,
    -1, -1, -1, -3, -1, -1, -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, -1, -1, -1, -1, -1, -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
    45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

/* Returns the number of bytes, or an error code. Without an output buffer the room is 0, so the
   first decoded byte reports a buffer that is too small. */
int sc_base64_decode(const char* in, unsigned char* out, size_t outSize) {
    const unsigned char* p = (const unsigned char*)in;
    size_t used = 0;
    if (!in)
        return 0;
    if (!out)
        outSize = 0;
    if (outSize > (size_t)INT_MAX)
        outSize = (size_t)INT_MAX; /* the byte count is returned as int */
    for (;;) {
        /* Fast path: four alphabet characters in a row and room for three
         * bytes. */
        while (outSize - used >= 3) {
            /* Each character is tested before the next is read, so the text's zero stops the reads
               there. `p` moves only after a full group, so on a break the slow path sees the same
               characters again. */
            const int a = kDecode[p[0]];
            if (a < 0)
                break;
            const int b = kDecode[p[1]];
            if (b < 0)
                break;
            const int c = kDecode[p[2]];
            if (c < 0)
                break;
            const int d = kDecode[p[3]];
            if (d < 0)
                break;
            const unsigned long bits =
                (unsigned long)a << 18 | (unsigned long)b << 12 | (unsigned long)c << 6 | (unsigned long)d;
            out[used++] = (unsigned char)(bits >> 16);
            out[used++] = (unsigned char)(bits >> 8);
            out[used++] = (unsigned char)bits;
            p += 4;
        }
        unsigned long bits = 0;
        int count = 0;
        int ended = 0; /* the text's zero or "=" ended the group */
        while (count < 4) {
            const int value = kDecode[*p];
            if (value == END || value == PAD) {
                ended = 1;
                if (value == PAD)
                    ++p;
                break;
            }
            ++p;
            if (value == SKIP)
                continue;
            if (value == INVALID)
                return SC_BASE64_ERROR_INVALID_CHARACTER;
            bits = bits << 6 | (unsigned long)value;
            ++count;
        }
        /* n characters carry 6n bits: the top floor(6n/8) bytes. */
        const int bytes = count * 6 / 8;
        /* Moves a short group to the top of the 24 bits, as the encoder laid it out. "TQ" gives
           1232, shifted by 12 to 0x4D0000, and one byte, 0x4D, is taken from the top. */
        bits <<= 6 * (4 - count);
        for (int i = 0; i < bytes; ++i) {
            NEED(1);
            out[used++] = (unsigned char)(bits >> (16 - 8 * i));
        }
        /* Only a full group without an end mark goes round again, so text after the first "="
           isn't decoded. */
        if (ended || count < 4 || bytes == 0)
            return (int)used;
    }
}
