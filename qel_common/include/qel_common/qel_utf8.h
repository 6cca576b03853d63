#pragma once
/* Strict UTF-8 of single characters, for the converters that must agree
 * with iconv's "UTF-8": only shortest forms of Unicode scalar values (no
 * surrogates, nothing above U+10FFFF). Header only. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Length (1-4) of the well-formed UTF-8 sequence at s (at most len bytes)
 * with its code point in *cp, or 0 for a malformed, overlong or truncated
 * sequence, a surrogate or a value above 0x10FFFF. */
static inline size_t QEL_Utf8_Decode(const unsigned char* s, size_t len, unsigned long* cp) {
    if (len == 0)
        return 0;
    unsigned char b = s[0];
    size_t n;
    unsigned long c, min;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, c = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (s[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *cp = c;
    return n;
}

/* Writes the UTF-8 form of cp (up to 4 bytes); 0 above 0x10FFFF. */
static inline size_t QEL_Utf8_Encode(unsigned long cp, unsigned char* out) {
    if (cp < 0x80) {
        out[0] = (unsigned char)cp;
        return 1;
    } else if (cp < 0x800) {
        out[0] = (unsigned char)(0xC0 | (cp >> 6));
        out[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    } else if (cp < 0x10000) {
        out[0] = (unsigned char)(0xE0 | (cp >> 12));
        out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (unsigned char)(0x80 | (cp & 0x3F));
        return 3;
    } else if (cp <= 0x10FFFF) {
        out[0] = (unsigned char)(0xF0 | (cp >> 18));
        out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
        out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        out[3] = (unsigned char)(0x80 | (cp & 0x3F));
        return 4;
    }
    return 0;
}

#ifdef __cplusplus
}
#endif
