/*
 * Encodes bytes as Base64 with optional line breaks and decodes such text one character at a time.
 * The decoder collects up to four 6-bit values, writes the bytes they complete, and repeats until
 * the text's zero or a "=" ends a group. Value() classifies the characters by range, without a
 * lookup table.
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
    /* Rounds down so that a break never splits a group: 70 becomes 68, and 3 becomes 0, meaning no
       breaks. */
    lineLength -= lineLength % 4;
    if (!out || (!in && length))
        return SC_BASE64_ERROR_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < length; i += 3) {
        const size_t left = length - i;
        /* The bytes 0x4D 0x61 form 0x4D6100, giving the values 19, 22 and 4, then one pad: "TWE=". */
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
    /* `onLine` is 0 when the loop has just ended a line, which avoids a second newline. */
    if (lineLength >= 4 && onLine > 0) {
        NEED(1);
        out[used++] = '\n';
    }
    NEED(1);
    out[used] = '\0';
    return 0;
}

/* Returns the 6-bit value, or -1 for a character outside the alphabet. The caller handles line
   breaks, "=" and the zero first, since they would give -1 too. */
static int Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int sc_base64_decode(const char* in, unsigned char* out, size_t outSize) {
    size_t used = 0;
    if (!in)
        return 0;
    if (!out)
        outSize = 0;
    for (;;) {
        unsigned long bits = 0;
        int count = 0;
        int ended = 0; /* the text's zero or "=" ended the group */
        while (count < 4) {
            const unsigned char c = (unsigned char)*in;
            if (c == '\0' || c == '=') {
                ended = 1;
                if (c == '=')
                    ++in;
                break;
            }
            ++in;
            /* Line breaks may fall inside a group, as they don't raise `count`. */
            if (c == '\n' || c == '\r')
                continue;
            const int value = Value(c);
            if (value < 0)
                return SC_BASE64_ERROR_INVALID_CHARACTER;
            bits = bits << 6 | (unsigned long)value;
            ++count;
        }
        /* n characters carry 6n bits: the top floor(6n/8) bytes. */
        const int bytes = count * 6 / 8;
        /* Three characters carry 18 bits: shifted by 6 they line up with bit 23, and two bytes are
           taken from the top. */
        bits <<= 6 * (4 - count);
        for (int i = 0; i < bytes; ++i) {
            NEED(1);
            /* The count is returned as int, so it must not pass INT_MAX even if the buffer is
               larger. */
            if (used >= (size_t)INT_MAX)
                return SC_BASE64_ERROR_BUFFER_TOO_SMALL;
            out[used++] = (unsigned char)(bits >> (16 - 8 * i));
        }
        if (ended || count < 4 || bytes == 0)
            return (int)used;
    }
}
