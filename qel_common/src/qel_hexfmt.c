/*
 * Turns hex text into numbers or bytes and bytes into lowercase hex text. One digit reader serves
 * both the number conversion and the byte conversion, which feeds it pieces of at most two
 * characters.
 */
#include "qel_common/qel_hexfmt.h"

#include <string.h>

#include "qel_xalloc.h"

/* Reads from the last character backwards and stops at an "x", so "0x1F" gives 15 + 1 * 16 = 31.
   The weight wraps to 0 after eight digits, so digits further left add nothing. */
static int32_t htoi_n(const char* text, size_t length) {
    uint32_t value = 0;
    uint32_t weight = 1;
    for (size_t i = length; i-- > 0;) {
        const char c = text[i];
        if (c == 'x' || c == 'X')
            break;
        uint32_t digit;
        if (c >= 'a' && c <= 'f')
            digit = (uint32_t)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = (uint32_t)(c - 'A' + 10);
        else
            digit = (uint32_t)(c - '0'); /* not rejected */
        value += digit * weight;
        weight *= 16;
    }
    return (int32_t)value;
}

int32_t QEL_hex_htoi(const char* text) {
    return text ? htoi_n(text, strlen(text)) : 0;
}

char* QEL_hex_bin2text(const unsigned char* data, size_t count, int group, const char* sep) {
    static const char digits[] = "0123456789abcdef";
    if (!data)
        count = 0;
    const size_t step = group < 1 ? 1 : (size_t)group;
    const size_t sepLength = sep ? strlen(sep) : 0;
    /* Counts separators between groups only: five bytes in groups of two give (5 - 1) / 2 = 2. */
    const size_t groups = count ? (count - 1) / step : 0;
    char* out = qel_xmalloc(count * 2 + groups * sepLength + 1);
    char* o = out;
    for (size_t i = 0; i < count; ++i) {
        if (sepLength && i > 0 && i % step == 0) {
            memcpy(o, sep, sepLength);
            o += sepLength;
        }
        *o++ = digits[data[i] >> 4];
        *o++ = digits[data[i] & 0x0F];
    }
    *o = '\0';
    return out;
}

/* An odd last character becomes a byte of its own: "ABC" gives AB 0C. The result has no closing
   zero, so the caller needs count. */
unsigned char* QEL_hex_pairs2bin(const char* text, size_t length, size_t* count) {
    if (!text)
        length = 0;
    if (count)
        *count = 0;
    if (length == 0)
        return NULL;
    const size_t n = (length + 1) / 2;
    unsigned char* out = qel_xmalloc(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t piece = length - 2 * i >= 2 ? 2 : 1;
        /* a zero byte inside a piece ends that piece */
        out[i] = (unsigned char)(htoi_n(text + 2 * i, strnlen(text + 2 * i, piece)) & 0xFF);
    }
    if (count)
        *count = n;
    return out;
}
