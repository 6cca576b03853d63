/* Helpers for zero-terminated byte strings. */
#include "qel_common/qel_str.h"

#include <ctype.h>
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qel_xalloc.h"

/* Stands in for the set when a trimming function is given a null one. */
static const char WHITE_SPACE[] = " \t\n\v\f\r";

/* Zero-filled block; a failed allocation ends the process. */
static void* str_alloc(size_t size) {
    return qel_xcalloc(1, size);
}

/* Needs no terminator of its own: the block is zero-filled and one byte longer than the copied
   part. */
static char* str_dup_n(const char* text, size_t n) {
    char* copy = str_alloc(n + 1);
    memcpy(copy, text, n);
    return copy;
}

static char* str_dup(const char* text) {
    return str_dup_n(text, strlen(text));
}

/* Hands a freshly built result to the caller: into out (which may overlap the
 * inputs, since the result was built apart) or as the new block itself. */
static char* deliver(char* out, char* result) {
    if (!out)
        return result;
    /* Copies up to and including the first zero byte. No size is passed, so the caller's out must
       have room for the whole result. */
    memmove(out, result, strlen(result) + 1);
    free(result);
    return out;
}

/* ---- predicates ---- */

static int all_bytes(const char* text, int (*accept)(unsigned char)) {
    /* Null and empty text pass all the tests built on this, so a caller that needs content must
       check for it separately. */
    if (!text)
        return 1;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
        if (!accept(*p))
            return 0;
    return 1;
}

static int is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
static int is_upper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}
static int is_lower(unsigned char c) {
    return c >= 'a' && c <= 'z';
}
static int is_az09(unsigned char c) {
    return is_upper(c) || is_digit(c);
}
static int is_azaz09(unsigned char c) {
    return is_upper(c) || is_lower(c) || is_digit(c);
}
static int is_printable(unsigned char c) {
    /* strchr also finds the terminator of its list, so a zero byte has to be excluded first. */
    return is_azaz09(c) || (c && strchr(" '()+,-./:=?", c));
}
static int is_ia5(unsigned char c) {
    return c < 0x80;
}
static int is_visible(unsigned char c) {
    return c >= 0x20 && c <= 0x7E;
}

int QEL_Str_IsDigit(const char* text) {
    return all_bytes(text, is_digit);
}
int QEL_Str_IsAZ09(const char* text) {
    return all_bytes(text, is_az09);
}
int QEL_Str_IsAZaz09(const char* text) {
    return all_bytes(text, is_azaz09);
}
int QEL_Str_IsPrintableString(const char* text) {
    return all_bytes(text, is_printable);
}
int QEL_Str_IsIA5String(const char* text) {
    return all_bytes(text, is_ia5);
}
int QEL_Str_IsVisibleString(const char* text) {
    return all_bytes(text, is_visible);
}

/* Byte count of the UTF-8 character at p (1 to 6), or 0 when it is malformed
 * (bad lead byte, a following byte not 10xxxxxx, or the text ends inside it).
 * The terminating zero counts as a character of one byte. */
static size_t utf8_char_length(const unsigned char* p) {
    unsigned char c = *p;
    size_t n;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0)
        n = 2;
    else if ((c & 0xF0) == 0xE0)
        n = 3;
    else if ((c & 0xF8) == 0xF0)
        n = 4;
    else if ((c & 0xFC) == 0xF8)
        n = 5;
    else if ((c & 0xFE) == 0xFC)
        n = 6;
    else
        return 0;
    /* Only the bit patterns are tested, not the code point. C3 A9 gives 2, while C3 followed by
       "A" gives 0. */
    for (size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) /* also stops at the terminator */
            return 0;
    return n;
}

int QEL_Str_IsUTF8(const char* text) {
    if (!text)
        return 1;
    const unsigned char* p = (const unsigned char*)text;
    while (*p) {
        size_t n = utf8_char_length(p);
        if (!n)
            return 0;
        p += n;
    }
    return 1;
}

/* ---- case, trimming, cutting ---- */

static char* map_bytes(char* out, const char* text, int (*map)(int)) {
    if (!text)
        return NULL;
    size_t len = strlen(text);
    if (!out)
        out = str_alloc(len + 1);
    /* The cast is required: where char is signed, bytes from 0x80 up would reach tolower or
       toupper as negative values, which they do not accept. Mapping goes byte by byte under the
       current locale, so out may be text itself. */
    for (size_t i = 0; i < len; ++i)
        out[i] = (char)map((unsigned char)text[i]);
    return out;
}

char* QEL_Str_ToLower(char* out, const char* text) {
    return map_bytes(out, text, tolower);
}
char* QEL_Str_ToUpper(char* out, const char* text) {
    return map_bytes(out, text, toupper);
}

static int in_set(char c, const char* set) {
    /* Without the test for zero, strchr would match the set's terminator and TrimLeft would run
       past the end of the text. An empty set matches nothing, so nothing is trimmed. */
    return c && strchr(set ? set : WHITE_SPACE, c) != NULL;
}

char* QEL_Str_TrimLeft(char* out, const char* text, const char* set) {
    if (!text)
        return NULL;
    while (in_set(*text, set))
        ++text;
    if (!out)
        return str_dup(text);
    /* memmove because out is often text itself, with the kept part starting further right in the
       same buffer. The terminator moves along with it. */
    memmove(out, text, strlen(text) + 1);
    return out;
}

char* QEL_Str_TrimRight(char* out, const char* text, const char* set) {
    if (!text)
        return NULL;
    /* end is the length still kept. It can fall to 0 for text made up of set characters only,
       which gives an empty string rather than null. */
    size_t end = strlen(text);
    while (end > 0 && in_set(text[end - 1], set))
        --end;
    if (!out)
        return str_dup_n(text, end);
    memmove(out, text, end);
    out[end] = '\0';
    return out;
}

char* QEL_Str_Trim(char* out, const char* text, const char* set) {
    if (!text)
        return NULL;
    /* In place, the right end goes first, so the left trim has fewer bytes to move, and no block
       is allocated. */
    if (out == text) {
        QEL_Str_TrimRight(out, text, set);
        return QEL_Str_TrimLeft(out, out, set);
    }
    /* For any other out, the right trim works on a copy, because text is const and must not be
       shortened here. */
    char* right = QEL_Str_TrimRight(NULL, text, set);
    char* result = QEL_Str_TrimLeft(out, right, set);
    if (result != right)
        free(right);
    return result;
}

char* QEL_Str_Mid(char* out, const char* text, uint32_t start, uint32_t count) {
    if (!text)
        return NULL;
    size_t len = strlen(text);
    /* A start equal to the length is allowed and gives an empty string; only a start beyond it
       gives null. */
    if (start > len)
        return NULL;
    /* count is cut down to what is left: "abcdef" with start 4 and count 10 has n = 2 and gives
       "ef". */
    size_t n = len - start;
    if (count < n)
        n = count;
    if (!out)
        return str_dup_n(text + start, n);
    memmove(out, text + start, n);
    out[n] = '\0';
    return out;
}

/* ---- replacing, quoting, joining ---- */

static size_t count_occurrences(const char* text, const char* pattern) {
    /* Counts matches that do not overlap, from left to right: "aa" occurs once in "aaa". The
       pattern must not be empty, since the search would then stay at the same place forever; both
       callers rule that out beforehand. */
    size_t n = 0, plen = strlen(pattern);
    for (const char* p = strstr(text, pattern); p; p = strstr(p + plen, pattern))
        ++n;
    return n;
}

char* QEL_Str_Replace(char* out, const char* text, const char* pattern, const char* replacement) {
    if (!text || !pattern || !replacement || !*pattern)
        return NULL;
    size_t len = strlen(text), plen = strlen(pattern), rlen = strlen(replacement);
    size_t n = count_occurrences(text, pattern);
    /* Exact size, which holds only because the loop below finds the same matches as the count. For
       "a.b.c" with "." replaced by "--" it is 5 - 2 + 4 + 1 = 8. */
    char* result = str_alloc(len - n * plen + n * rlen + 1);
    char* w = result;
    const char* p = text;
    for (const char* hit = strstr(p, pattern); hit; hit = strstr(p, pattern)) {
        memcpy(w, p, (size_t)(hit - p));
        w += hit - p;
        memcpy(w, replacement, rlen);
        w += rlen;
        /* Goes on after the match in the source text, so inserted replacements are not searched
           again. */
        p = hit + plen;
    }
    strcpy(w, p);
    return deliver(out, result);
}

/* Runs one full replacement per pattern, each on the result of the one before. Later patterns
   therefore also match text that earlier replacements put in, and the order of the arrays matters.
   The pattern array ends with null, and each pattern needs a replacement at the same index. */
char* QEL_Str_ReplaceArray(char* out, const char* text, const char* const* patterns, const char* const* replacements) {
    if (!text || !patterns || !replacements || !patterns[0])
        return NULL;
    const char* current = text;
    for (size_t i = 0; patterns[i]; ++i) {
        int last = patterns[i + 1] == NULL;
        /* Only the last pass writes to out; the passes before it produce temporary blocks, so out
           sees nothing but the final text. */
        char* next = QEL_Str_Replace(last ? out : NULL, current, patterns[i], replacements[i]);
        /* Frees the previous temporary block but not the caller's text, which is current during
           the first pass. Doing it before the null check also keeps a failed pass, such as one
           with an empty pattern, from leaking it. */
        if (current != text)
            free((char*)current);
        if (!next)
            return NULL;
        current = next;
    }
    return (char*)current;
}

char* QEL_Str_Envelop(char* out, const char* text, const char* envelope) {
    if (!text || !envelope)
        return NULL;
    size_t tlen = strlen(text), elen = strlen(envelope);
    char* result = str_alloc(tlen + 2 * elen + 1);
    memcpy(result, envelope, elen);
    memcpy(result + elen, text, tlen);
    memcpy(result + elen + tlen, envelope, elen);
    return deliver(out, result);
}

/* Writes each match of pattern twice and leaves the rest alone, so that a"b with a quote as
   pattern becomes a""b. Unlike in Replace, an empty pattern is no error and gives a plain copy. */
char* QEL_Str_Double(char* out, const char* text, const char* pattern) {
    if (!text || !pattern)
        return NULL;
    if (!*pattern)
        return deliver(out, str_dup(text));
    size_t len = strlen(text), plen = strlen(pattern);
    char* result = str_alloc(len + count_occurrences(text, pattern) * plen + 1);
    char* w = result;
    const char* p = text;
    for (const char* hit = strstr(p, pattern); hit; hit = strstr(p, pattern)) {
        /* Covers the text before the match and the match itself, so that only the second copy has
           to be added. */
        size_t upto = (size_t)(hit - p) + plen;
        memcpy(w, p, upto);
        w += upto;
        memcpy(w, pattern, plen);
        w += plen;
        p = hit + plen;
    }
    strcpy(w, p);
    return deliver(out, result);
}

/* Doubles the quotes inside the text before adding the outer pair; the other way round, the outer
   ones would be doubled as well. With a single quote, a'b becomes 'a''b'. */
char* QEL_Str_DoubleEnvelop(char* out, const char* text, const char* quote) {
    char* doubled = QEL_Str_Double(NULL, text, quote);
    if (!doubled)
        return NULL;
    char* result = QEL_Str_Envelop(out, doubled, quote);
    free(doubled);
    return result;
}

/* Null parts count as empty, so the result is not null even when all three are missing. Since the
   result is built apart, out may be first, which lets a list grow in place. */
char* QEL_Str_Append(char* out, const char* first, const char* separator, const char* second) {
    const char* f = first ? first : "";
    const char* s = separator ? separator : "";
    const char* t = second ? second : "";
    /* The separator is used only between two non-empty parts, so a list started from an empty
       string gets no leading separator. */
    int with_separator = *f && *s && *t;
    size_t flen = strlen(f), slen = with_separator ? strlen(s) : 0, tlen = strlen(t);
    char* result = str_alloc(flen + slen + tlen + 1);
    memcpy(result, f, flen);
    memcpy(result + flen, s, slen);
    memcpy(result + flen + slen, t, tlen);
    return deliver(out, result);
}

char* QEL_Str_Reverse(char* out, const char* text) {
    if (!text)
        return NULL;
    size_t len = strlen(text);
    char* result = str_alloc(len + 1);
    /* Reverses bytes, not characters: a UTF-8 character of several bytes comes out with its bytes
       in the wrong order. */
    for (size_t i = 0; i < len; ++i)
        result[i] = text[len - 1 - i];
    return deliver(out, result);
}

/* Returns one line per call and moves the cursor past it, until null marks the end. "a\r\n\nb"
   gives "a", "", "b" and then null. A line feed at the very end does not produce a further empty
   line. */
char* QEL_Str_GetLine(char* out, const char** cursor) {
    if (!cursor || !*cursor || !**cursor)
        return NULL;
    const char* start = *cursor;
    const char* lf = strchr(start, '\n');
    size_t len = lf ? (size_t)(lf - start) : strlen(start);
    *cursor = lf ? lf + 1 : start + len;
    /* A carriage return is dropped only in front of a line feed; at the end of a last line without
       one it stays. */
    if (lf && len > 0 && start[len - 1] == '\r')
        --len;
    return deliver(out, str_dup_n(start, len));
}

/* Parts are numbered from 1 and may be empty. In "a;b;;c" part 3 is an empty string, part 4 is "c"
   and part 5 is null, so null means that there is no such part. */
char* QEL_Str_GetPart(char* out, const char* text, const char* separator, int n) {
    if (!text || !separator || !*separator || n <= 0)
        return NULL;
    size_t slen = strlen(separator);
    const char* p = text;
    for (int i = 1; i < n; ++i) {
        const char* hit = strstr(p, separator);
        if (!hit)
            return NULL;
        p = hit + slen;
    }
    const char* end = strstr(p, separator);
    return deliver(out, str_dup_n(p, end ? (size_t)(end - p) : strlen(p)));
}

/* ---- escaping ---- */

char* QEL_Str_EscapeRegExpMetachars(const char* text) {
    /* The backslash first, so that inserted backslashes are not doubled. */
    static const char* const patterns[] = {"\\", "^", "$", ".", "[", "]", "|", "(", ")", "?", "*", "+", "{", "}", NULL};
    /* Matched to the patterns by index, so both lists must be changed together. For the input \.
       the first pass gives \\. and the later one for the dot gives \\\. as wanted. */
    static const char* const replacements[] = {"\\\\", "\\^", "\\$", "\\.", "\\[", "\\]", "\\|", "\\(",
                                               "\\)",  "\\?", "\\*", "\\+", "\\{", "\\}", NULL};
    return QEL_Str_ReplaceArray(NULL, text, patterns, replacements);
}

char* QEL_Str_EscapeHtmlChars(const char* text) {
    /* The ampersand must stay first, because the other replacements contain one: handled later, it
       would turn the &lt; made from < into &amp;lt;. */
    static const char* const patterns[] = {"&", "<", ">", "\"", "'", "/", "\\", NULL};
    static const char* const replacements[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;", "&#47;", "&#92;", NULL};
    return QEL_Str_ReplaceArray(NULL, text, patterns, replacements);
}

char* QEL_Str_EscapeNagiosChars(const char* text) {
    if (!text)
        return NULL;
    size_t len = strlen(text);
    char* result;
    /* Text of 80 bytes or more becomes its first 76 bytes plus three dots, 79 in all; 79 bytes or
       fewer stay whole. */
    if (len >= 80) {
        result = str_alloc(76 + 3 + 1);
        memcpy(result, text, 76);
        memcpy(result + 76, "...", 3);
    } else {
        result = str_dup(text);
    }
    for (unsigned char* p = (unsigned char*)result; *p; ++p)
        if (*p < 0x20 || *p >= 0x7F || *p == '\\' || *p == '|')
            *p = '?';
    return result;
}

/* ---- character-set conversion ---- */

/* glibc's iconv knows no "char": it stands for the locale's character set. */
static const char* iconv_name(const char* name) {
    /* The character set follows the program's setlocale call; before one it is that of the C
       locale. */
    return strcasecmp(name, "char") == 0 ? nl_langinfo(CODESET) : name;
}

/* Room for the terminator of any code unit up to four bytes wide. */
#define WIDE_TERMINATOR 4

char* QEL_Str_Convert(const char* text, const char* from, const char* to) {
    if (!text || !from || !to)
        return NULL;
    iconv_t cd = iconv_open(iconv_name(to), iconv_name(from));
    if (cd == (iconv_t)-1)
        return NULL;
    size_t len = strlen(text);
    /* Only a first guess, as the loop enlarges the block on demand. Three input bytes give 22, of
       which 18 are open to iconv and 4 stay reserved for the terminator. */
    size_t cap = 6 * len + WIDE_TERMINATOR;
    char* buf = str_alloc(cap);
    char* in = (char*)text;
    size_t inleft = len;
    size_t pos = 0;
    int ok = 0;
    /* The text, then (with null input) the shift back to the initial state. */
    for (int flushing = 0;;) {
        /* Worked out anew from pos on each turn, because growing the block may have moved it. */
        char* o = buf + pos;
        size_t oleft = cap - WIDE_TERMINATOR - pos;
        size_t r = flushing ? iconv(cd, NULL, NULL, &o, &oleft) : iconv(cd, &in, &inleft, &o, &oleft);
        pos = (size_t)(o - buf);
        if (r == (size_t)-1) {
            /* When the output is full, iconv has already advanced in and inleft past what it
               converted, so the next turn resumes there. Any other error, such as an invalid
               sequence or a character cut off at the end, fails the whole conversion. */
            if (errno != E2BIG)
                break;
            cap *= 2;
            buf = qel_xrealloc(buf, cap);
            continue;
        }
        if (flushing) {
            ok = 1;
            break;
        }
        flushing = 1;
    }
    if (iconv_close(cd) != 0)
        ok = 0;
    if (!ok) {
        free(buf);
        return NULL;
    }
    buf = qel_xrealloc(buf, pos + WIDE_TERMINATOR);
    /* Written out explicitly, since bytes gained by reallocation are not zeroed. Four zero bytes
       end the text for UTF-16 and UTF-32 targets too. */
    memset(buf + pos, 0, WIDE_TERMINATOR);
    return buf;
}

char* QEL_Str_ConvertFromUTF8Ex(char* out, const char* utf8, const char* to, const char* replacement, int hex) {
    if (!utf8 || !to)
        return NULL;
    iconv_t cd = iconv_open(iconv_name(to), "UTF-8");
    if (cd == (iconv_t)-1)
        return NULL;
    const int owned = out == NULL;
    /* Without hex or a replacement, a character that the target set lacks makes the conversion
       fail. */
    const int substitute = hex || replacement;
    size_t len = strlen(utf8);
    size_t cap = len + 1; /* a caller's output is taken to hold this much */
    char* buf = owned ? str_alloc(cap) : out;
    char* in = (char*)utf8;
    size_t inleft = len + 1; /* the terminator is converted with the text */
    size_t pos = 0;
    int ok = 0;

    for (int flushing = 0;;) {
        char* o = buf + pos;
        size_t oleft = cap - pos;
        /* On success the first call has used up all input including the terminator; one more call
           with null input then flushes the shift state. */
        size_t r = flushing ? iconv(cd, NULL, NULL, &o, &oleft) : iconv(cd, &in, &inleft, &o, &oleft);
        pos = (size_t)(o - buf);
        if (r != (size_t)-1) {
            if (flushing) {
                ok = 1;
                break;
            }
            flushing = 1;
            continue;
        }
        if (errno == E2BIG) {
            /* Only a block of our own grows (targets wider than UTF-8). */
            if (!owned)
                break;
            cap *= 2;
            buf = qel_xrealloc(buf, cap);
            continue;
        }
        if (errno != EILSEQ || !substitute || flushing)
            break;
        /* iconv reports the same error for malformed input and for characters that the target
           lacks. A length of 0 singles out the malformed case, which fails even when substitution
           is on. */
        size_t clen = utf8_char_length((const unsigned char*)in);
        if (clen == 0 || clen > inleft)
            break;
        /* Fits the longest case: six bytes of three characters each, plus the terminator. */
        char hexbuf[6 * 3 + 1];
        const char* sub = replacement;
        /* hex wins over a replacement given as well. It spells out the UTF-8 bytes, so an é going
           to ASCII becomes \C3\A9. */
        if (hex) {
            for (size_t i = 0; i < clen; ++i)
                snprintf(hexbuf + 3 * i, sizeof hexbuf - 3 * i, "\\%02X", (unsigned char)in[i]);
            sub = hexbuf;
        }
        size_t slen = strlen(sub);
        in += clen;
        inleft -= clen;
        if (owned) {
            /* Makes room for the substitute plus one byte for each input byte left. Should the
               rest need more, the E2BIG branch grows the block again. */
            while (cap - pos < slen + inleft) {
                cap *= 2;
                buf = qel_xrealloc(buf, cap);
            }
        } else if (cap - pos < slen) {
            break;
        }
        /* The substitute bypasses iconv, so the replacement must already be encoded in the target
           set. */
        memcpy(buf + pos, sub, slen);
        pos += slen;
    }
    if (iconv_close(cd) != 0)
        ok = 0;
    /* After a failure a caller's out may hold part of the output without a terminator, so only the
       returned pointer tells whether it can be used. */
    if (!ok) {
        if (owned)
            free(buf);
        return NULL;
    }
    /* pos already includes the converted terminator, so the block is cut to exactly the bytes
       written. */
    if (owned)
        buf = qel_xrealloc(buf, pos);
    return buf;
}

/* ---- INI lines and UTF-8 copying ---- */

int QEL_Str_ParseIniLine(char* key, char* value, const char* line, char separator) {
    if (!key || !value)
        return 0;
    /* Emptied before the line is looked at, so both are valid strings after any later failure. For
       that reason line must not share their storage. No sizes are passed; strlen(line) + 1 bytes
       are enough for each. */
    key[0] = '\0';
    value[0] = '\0';
    if (!line || separator == '\0')
        return 0;
    while (*line == ' ' || *line == '\t')
        ++line;
    /* The first separator splits the line, and later ones belong to the value: "a=b=c" gives "a"
       and "b=c". A line without a separator or with nothing before it is refused, while an empty
       value is accepted. */
    const char* sep = strchr(line, separator);
    if (!sep || sep == line)
        return 0;

    size_t klen = (size_t)(sep - line);
    while (klen > 0 && (line[klen - 1] == ' ' || line[klen - 1] == '\t'))
        --klen;

    const char* v = sep + 1;
    while (*v == ' ' || *v == '\t')
        ++v;
    size_t vlen = strlen(v);
    while (vlen > 0 && strchr(" \t\r\n", v[vlen - 1]))
        --vlen;
    /* One pair of quotes is removed after trimming, so blanks inside it survive. The length test
       keeps a lone quote from counting as both ends. */
    if (vlen >= 2 && v[0] == '"' && v[vlen - 1] == '"') {
        ++v;
        vlen -= 2;
    }
    memcpy(key, line, klen);
    key[klen] = '\0';
    memcpy(value, v, vlen);
    value[vlen] = '\0';
    return 1;
}

/* Returns 0 on success and 1 for a null argument or malformed UTF-8, in which case out keeps the
   characters before the bad one. Being cut at the limit also counts as success. limit excludes the
   terminator, so out needs room for limit + 1 bytes. */
int QEL_Str_StrncpyUTF8(char* out, const char* text, uint64_t limit) {
    if (!out || !text)
        return 1;
    const unsigned char* p = (const unsigned char*)text;
    uint64_t total = 0;
    for (;;) {
        size_t n = utf8_char_length(p);
        if (n == 0) {
            out[total] = '\0';
            return 1;
        }
        /* Whole characters only: "aé" is three bytes, and with a limit of 2 the é would make 1 + 2
           = 3, so just "a" is kept. */
        if (*p == '\0' || total + n > limit) {
            out[total] = '\0';
            return 0;
        }
        memcpy(out + total, p, n);
        total += n;
        p += n;
    }
}

/* ---- escapes ---- */

static int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* The byte spelled by two hex digits, -1 when they are not both digits. */
static int hex_byte(const char* p) {
    int hi = hex_value(p[0]);
    /* Stopping here keeps the second position unread when the first one is the terminator. */
    if (hi < 0)
        return -1;
    int lo = hex_value(p[1]);
    return lo < 0 ? -1 : hi * 16 + lo;
}

char* QEL_Str_ConvertEscToUtf8(char* out, const char* text, int mode) {
    if (!text)
        return NULL;
    /* No escape decodes to more bytes than it takes up, so the length of the input is enough. */
    char* result = str_alloc(strlen(text) + 1);
    char* w = result;
    const char* p = text;
    while (*p) {
        if (*p != '\\') {
            *w++ = *p++;
            continue;
        }
        /* This mode takes precedence: when it is set, the \x form below is not considered. */
        if (mode & QEL_STR_ESC_RFC2253) {
            if (!p[1]) { /* a backslash at the very end stays */
                *w++ = *p++;
                continue;
            }
            /* Keeps both characters, so that a later step can still tell an escaped quote from a
               bare one. */
            if ((mode & QEL_STR_ESC_KEEP_QUOTE) && p[1] == '"') {
                *w++ = *p++;
                *w++ = *p++;
                continue;
            }
            /* Two hex digits stand for one byte, so \C3\A9 yields the two bytes of é. Otherwise
               the backslash is dropped and the next character kept, turning \, into a comma.
               Decoded bytes are not examined again: \5C41 gives a backslash followed by 41. */
            int b = hex_byte(p + 1);
            if (b == 0) { /* \00 would cut the text short: kept as written */
                memcpy(w, p, 3);
                w += 3;
                p += 3;
            } else if (b > 0) {
                *w++ = (char)b;
                p += 3;
            } else {
                *w++ = p[1];
                p += 2;
            }
        } else if ((mode & QEL_STR_ESC_HEX_X) && p[1] == 'x' && p[2] && hex_byte(p + 2) > 0) {
            *w++ = (char)hex_byte(p + 2);
            /* Skips the backslash, the x and two digits. For \x00 or missing digits, the branch
               below copies the backslash and the rest follows as ordinary text. */
            p += 4;
        } else {
            *w++ = *p++;
        }
    }
    *w = '\0';
    return deliver(out, result);
}

/* Decodes the escapes into a temporary UTF-8 block and converts that to the target set. As
   decoding does not lengthen the text, an out of strlen(text) + 1 bytes meets what the conversion
   expects, and it may be text itself. */
static char* from_escaped(char* out, const char* text, int mode, const char* to, const char* replacement, int hex) {
    char* utf8 = QEL_Str_ConvertEscToUtf8(NULL, text, mode);
    if (!utf8)
        return NULL;
    char* result = QEL_Str_ConvertFromUTF8Ex(out, utf8, to, replacement, hex);
    free(utf8);
    return result;
}

/* Strict form: a character missing from the target set gives null instead of a substitute. */
char* QEL_Str_ConvertFromRFC2253(char* out, const char* text, const char* to) {
    return from_escaped(out, text, QEL_STR_ESC_RFC2253, to, NULL, 0);
}

/* Decodes only \xNN, so a backslash in front of anything else stays in the result. */
char* QEL_Str_ConvertFromRFC2253WithX(char* out, const char* text, const char* to) {
    return from_escaped(out, text, QEL_STR_ESC_HEX_X, to, NULL, 0);
}

/* With hex set, characters that the target lacks return to escaped form: \C3\A9 is decoded to é
   and, for ASCII, written as \C3\A9 again. */
char* QEL_Str_ConvertFromRFC2253Ex(char* out, const char* text, const char* to, const char* replacement, int hex) {
    return from_escaped(out, text, QEL_STR_ESC_RFC2253, to, replacement, hex);
}

/* Hex substitutes carry no x here either, so \xC3\xA9 converted to ASCII comes out as \C3\A9,
   which this function would not decode again. */
char* QEL_Str_ConvertFromRFC2253WithXEx(char* out, const char* text, const char* to, const char* replacement, int hex) {
    return from_escaped(out, text, QEL_STR_ESC_HEX_X, to, replacement, hex);
}
