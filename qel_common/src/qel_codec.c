/*
 * Converts bytes to text and back in four notations: hex, Base64, URL percent escapes and packed
 * decimal. Each converter works out an exact or upper size first, takes one block of that size and
 * fills it through a moving write pointer, so a size formula and its write loop have to be changed
 * together. Results are new blocks released with free, and refused input gives null. The only
 * shared data are constant tables, so calls do not affect one another.
 */
#include "qel_common/qel_codec.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qel_xalloc.h"

static const char kHexDigits[] = "0123456789ABCDEF";

/* Value of an ASCII hex digit, or -1 (bytes of 0x80 and above are never
 * digits, whatever the locale says). */
static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* a * b + c, ending the process when the size cannot be represented (such a
 * block could never be allocated). */
static size_t size_mul_add(size_t a, size_t b, size_t c) {
    size_t product, sum;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum))
        abort();
    return sum;
}

/* Null data is refused only when count is above zero; a count of zero gives an empty string. The
   size adds the separators between bytes, two digits per byte and the closing zero: three bytes
   with ":" need 2 * 1 + 3 * 2 + 1 = 9. */
char* QEL_str2hex(const unsigned char* data, size_t count, const char* sep) {
    if (!data && count)
        return NULL;
    if (!sep)
        sep = "";
    size_t sepLength = strlen(sep);
    size_t total = count ? size_mul_add(count - 1, sepLength, size_mul_add(count, 2, 1)) : 1;
    char* out = qel_xmalloc(total);
    char* o = out;
    for (size_t i = 0; i < count; ++i) {
        if (i && sepLength) {
            memcpy(o, sep, sepLength);
            o += sepLength;
        }
        o[0] = kHexDigits[data[i] >> 4];
        o[1] = kHexDigits[data[i] & 0x0F];
        o += 2;
    }
    *o = '\0';
    return out;
}

/* Works in two passes: the first counts the hex digits, the second pairs them up. Other characters
   are skipped wherever they stand, so "1F:2a" gives 1F 2A. No digit, or an odd number of them,
   gives null: "0x1F" has three, since its leading 0 counts. */
unsigned char* QEL_hex2str(const char* text, size_t* count) {
    if (!text)
        return NULL;
    size_t digits = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
        digits += hex_value(*p) >= 0;
    if (digits == 0 || digits % 2)
        return NULL;
    unsigned char* out = qel_xcalloc(digits / 2 + 1, 1);
    unsigned char* o = out;
    /* Holds the first digit of a pair until its partner arrives; -1 means the next digit starts a
       new byte. */
    int high = -1;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        int v = hex_value(*p);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            *o++ = (unsigned char)(high << 4 | v);
            high = -1;
        }
    }
    if (count)
        *count = digits / 2;
    return out;
}

/* ---- Base64 ---- */

static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Both marks use bits above the six of a Base64 value, so OR-ing several table entries and testing
   once shows whether one of them is a mark. */
enum { B64_PAD = 0x40, B64_SKIP = 0x80 };

/* Decoding table: 0..63 for the alphabet, B64_PAD for "=", B64_SKIP for
 * everything else. */
static const unsigned char kBase64Values[256] = {
#define S B64_SKIP
    S,  S,  S,  S,  S,  S,  S,  S,  S,  S,       S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,
    S,  S,  S,  S,  S,  S,  S,  S,  S,  S,       S,  S,  S,  S,  S,  S,  S,  62, S,  S,  S,  63, 52, 53, 54, 55,
    56, 57, 58, 59, 60, 61, S,  S,  S,  B64_PAD, S,  S,  S,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
    13, 14, 15, 16, 17, 18, 19, 20, 21, 22,      23, 24, 25, S,  S,  S,  S,  S,  S,  26, 27, 28, 29, 30, 31, 32,
    33, 34, 35, 36, 37, 38, 39, 40, 41, 42,      43, 44, 45, 46, 47, 48, 49, 50, 51, S,  S,  S,  S,  S,  S,  S,
    S,  S,  S,  S,  S,  S,  S,  S,  S,  S,       S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,
    S,  S,  S,  S,  S,  S,  S,  S,  S,  S,       S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,
    S,  S,  S,  S,  S,  S,  S,  S,  S,  S,       S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,
    S,  S,  S,  S,  S,  S,  S,  S,  S,  S,       S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,
    S,  S,  S,  S,  S,  S,  S,  S,  S,  S,       S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,  S,
#undef S
};

/* Packs three bytes into 24 bits and cuts them into four 6-bit table indexes: 01 02 03 gives 0,
   16, 8, 3, written as "AQID". The first index needs no mask because v stays below 2^24. */
static inline char* encode_groups(char* o, const unsigned char* p, size_t groups) {
    for (size_t g = 0; g < groups; ++g, p += 3, o += 4) {
        uint32_t v = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
        o[0] = kBase64[v >> 18];
        o[1] = kBase64[(v >> 12) & 0x3F];
        o[2] = kBase64[(v >> 6) & 0x3F];
        o[3] = kBase64[v & 0x3F];
    }
    return o;
}

char* QEL_base64_encode(const unsigned char* data, long count, unsigned int lineLength, const char* sep) {
    if (!data || count <= 0 || (lineLength && !sep))
        return NULL;
    size_t n = (size_t)count;
    size_t groups = n / 3 + (n % 3 != 0);
    size_t sepLength = sep ? strlen(sep) : 0;
    /* Groups on a full line; the separator follows each full line that input
     * still follows. */
    size_t perLine = !sep ? SIZE_MAX : lineLength ? ((size_t)lineLength + 3) / 4 : 1;
    /* Line lengths are rounded up to whole groups: 10 gives (10 + 3) / 4 = 3 groups. Using groups
       - 1 leaves out a separator at the very end: 10 bytes make 4 groups and one break, 9 bytes
       make 3 groups and none. */
    size_t breaks = sep ? (groups - 1) / perLine : 0;
    char* out = qel_xmalloc(size_mul_add(breaks, sepLength, size_mul_add(groups, 4, 1)));

    char* o = out;
    const unsigned char* p = data;
    size_t fullGroups = n / 3;
    size_t done = 0;
    while (done < fullGroups) {
        size_t run = fullGroups - done < perLine ? fullGroups - done : perLine;
        o = encode_groups(o, p, run);
        p += 3 * run;
        done += run;
        /* Must write exactly the separators counted in breaks, or the block overflows. Without a
           separator perLine is SIZE_MAX, which no run reaches, so a null sep is not read. */
        if (run == perLine && (done < fullGroups || n % 3)) {
            memcpy(o, sep, sepLength);
            o += sepLength;
        }
    }
    /* One or two leftover bytes are filled up with zero bits on the right: a single 01 gives
       indexes 0 and 16, hence "AQ==". */
    if (n % 3) {
        uint32_t v = (uint32_t)p[0] << 16 | (n % 3 == 2 ? (uint32_t)p[1] << 8 : 0);
        o[0] = kBase64[v >> 18];
        o[1] = kBase64[(v >> 12) & 0x3F];
        o[2] = n % 3 == 2 ? kBase64[(v >> 6) & 0x3F] : '=';
        o[3] = '=';
        o += 4;
    }
    *o = '\0';
    return out;
}

/* Whole groups of four alphabet characters are decoded at once; around anything else the text is
   read one character at a time until the group is complete. Characters outside the alphabet are
   skipped, and the first "=" ends the decoding. */
unsigned char* QEL_base64_decode(const char* text, size_t* count) {
    if (!text || !*text)
        return NULL;
    size_t length = strlen(text);
    /* Three bytes for every four characters; the 4 extra bytes cover up to two from an incomplete
       group and the closing zero. */
    unsigned char* out = qel_xmalloc(length / 4 * 3 + 4);
    unsigned char* o = out;
    const unsigned char* p = (const unsigned char*)text;
    const unsigned char* end = p + length;
    uint32_t bits = 0;
    int inGroup = 0; /* characters of the current group of four */
    int padded = 0;
    for (;;) {
        if (inGroup == 0) {
            /* Whole groups of four alphabet characters. */
            while (end - p >= 4) {
                uint32_t a = kBase64Values[p[0]], b = kBase64Values[p[1]];
                uint32_t c = kBase64Values[p[2]], d = kBase64Values[p[3]];
                /* p has not moved yet, so the code below reads this group again character by
                   character. */
                if ((a | b | c | d) & (B64_PAD | B64_SKIP))
                    break;
                uint32_t v = a << 18 | b << 12 | c << 6 | d;
                o[0] = (unsigned char)(v >> 16);
                o[1] = (unsigned char)(v >> 8);
                o[2] = (unsigned char)v;
                o += 3;
                p += 4;
            }
        }
        if (p == end)
            break;
        unsigned v = kBase64Values[*p++];
        if (v == B64_PAD) {
            padded = 1;
            break;
        }
        if (v == B64_SKIP)
            continue;
        bits = bits << 6 | v;
        /* Each byte is written as soon as its eight bits are there, and the cast drops bits
           written earlier. For "AQI=", bits is 16 after two characters and 16 >> 4 is 1; after
           three it is 1032, and 1032 >> 2 is 258, stored as 2. */
        switch (++inGroup) {
        case 2:
            *o++ = (unsigned char)(bits >> 4);
            break;
        case 3:
            *o++ = (unsigned char)(bits >> 2);
            break;
        case 4:
            *o++ = (unsigned char)bits;
            inGroup = 0;
            bits = 0;
            break;
        }
    }
    /* A partial group counts only when "=" closed it; text that just ends there gives null. */
    if (inGroup && !padded) {
        free(out);
        return NULL;
    }
    *o = 0;
    if (count)
        *count = (size_t)(o - out);
    return out;
}

/* ---- URL ---- */

char* QEL_URL_decode(const char* text) {
    if (!text)
        return NULL;
    /* An escape shrinks from three characters to one, so the text's own length is enough; the zero
       fill provides the terminator. */
    char* out = qel_xcalloc(strlen(text) + 1, 1);
    char* o = out;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        if (*p == '+') {
            *o++ = ' ';
        } else if (*p == '%') {
            int high = hex_value(p[1]);
            /* p[2] is read only when p[1] is a digit, so a "%" at the end of the text stops at the
               closing zero instead of reading past it. */
            int low = high >= 0 ? hex_value(p[2]) : -1;
            if (low < 0) {
                free(out);
                return NULL;
            }
            *o++ = (char)(high << 4 | low);
            p += 2;
        } else {
            *o++ = (char)*p;
        }
    }
    return out;
}

/* ---- packed decimal ---- */

unsigned char* QEL_dec2bcd(const char* text, size_t* count) {
    if (!text || !count)
        return NULL;
    size_t length = strlen(text);
    for (size_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9')
            return NULL;
    unsigned char* out = qel_xcalloc(length / 2 + 2, 1);
    unsigned char* o = out;
    size_t i = 0;
    /* With an odd length the first digit gets a byte of its own, so that the rest pairs up: "123"
       gives 01 23. */
    if (length % 2)
        *o++ = (unsigned char)(text[i++] - '0');
    for (; i < length; i += 2)
        *o++ = (unsigned char)((text[i] - '0') << 4 | (text[i + 1] - '0'));
    *count = (length + 1) / 2;
    return out;
}

char* QEL_bcd2dec(const unsigned char* data, size_t count) {
    if (!data || !count)
        return NULL;
    for (size_t i = 0; i < count; ++i)
        if ((data[i] >> 4) > 9 || (data[i] & 0x0F) > 9)
            return NULL;
    char* out = qel_xcalloc(size_mul_add(count, 2, 1), 1);
    char* o = out;
    for (size_t i = 0; i < count; ++i) {
        /* Only the very first high digit is dropped when zero: 01 23 gives "123", but 00 12 gives
           "012". */
        if (i > 0 || data[i] >> 4)
            *o++ = (char)('0' + (data[i] >> 4));
        *o++ = (char)('0' + (data[i] & 0x0F));
    }
    return out;
}
