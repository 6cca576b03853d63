#pragma once
/* Helpers for zero-terminated byte strings.
 *
 * Output convention: the first argument of most functions is an optional
 * output buffer. When it is null the result is allocated with malloc() and
 * the caller releases it with free(); when it is given the result is written
 * there (the caller guarantees the room, see each function) and that pointer
 * is returned. A null input gives a null result; predicates answer 1 for null.
 * Character classes are those of the C locale for ASCII; bytes of 0x80 and
 * above belong to no class. A failed allocation ends the process with abort().
 * Stateless: every function may run on any thread. */

#include <stdint.h>

#include "qel_common/qel_common_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- predicates: 1 when every byte belongs to the set (also "" and null) ---- */
QEL_COMMON_EXPORT int QEL_Str_IsDigit(const char* text);
QEL_COMMON_EXPORT int QEL_Str_IsAZ09(const char* text);
QEL_COMMON_EXPORT int QEL_Str_IsAZaz09(const char* text);
/* A-Z a-z 0-9 blank ' ( ) + , - . / : = ? */
QEL_COMMON_EXPORT int QEL_Str_IsPrintableString(const char* text);
QEL_COMMON_EXPORT int QEL_Str_IsIA5String(const char* text);     /* 0x00-0x7F */
QEL_COMMON_EXPORT int QEL_Str_IsVisibleString(const char* text); /* 0x20-0x7E */
/* Well-formed characters of 1 to 6 bytes (overlong forms are not rejected). */
QEL_COMMON_EXPORT int QEL_Str_IsUTF8(const char* text);

/* ---- transformations (output buffer first) ---- */

/* Exactly strlen(text) bytes are written; a new output is zero-filled. */
QEL_COMMON_EXPORT char* QEL_Str_ToLower(char* out, const char* text);
QEL_COMMON_EXPORT char* QEL_Str_ToUpper(char* out, const char* text);
/* Trim the bytes of `set` (white space when null); out may be text itself. */
QEL_COMMON_EXPORT char* QEL_Str_TrimLeft(char* out, const char* text, const char* set);
QEL_COMMON_EXPORT char* QEL_Str_TrimRight(char* out, const char* text, const char* set);
QEL_COMMON_EXPORT char* QEL_Str_Trim(char* out, const char* text, const char* set);
/* At most `count` bytes from byte `start`; null when start is beyond the end. */
QEL_COMMON_EXPORT char* QEL_Str_Mid(char* out, const char* text, uint32_t start, uint32_t count);
/* Every occurrence of pattern replaced, left to right, without overlap; null
 * for a null argument or an empty pattern. out may be text itself. */
QEL_COMMON_EXPORT char* QEL_Str_Replace(char* out, const char* text, const char* pattern, const char* replacement);
/* The pairs of the null-terminated pattern array (and the parallel array of
 * replacements) applied in order; null for an empty pattern array. */
QEL_COMMON_EXPORT char* QEL_Str_ReplaceArray(char* out, const char* text, const char* const* patterns,
                                             const char* const* replacements);
/* envelope + text + envelope */
QEL_COMMON_EXPORT char* QEL_Str_Envelop(char* out, const char* text, const char* envelope);
/* Every occurrence of pattern written twice (an empty pattern gives a copy). */
QEL_COMMON_EXPORT char* QEL_Str_Double(char* out, const char* text, const char* pattern);
/* Double, then Envelop with the same quote: ' turns a'b into 'a''b'. */
QEL_COMMON_EXPORT char* QEL_Str_DoubleEnvelop(char* out, const char* text, const char* quote);
/* first [separator second]; the separator only when all three are non-empty;
 * each may be null. out may be first itself (appended in place). */
QEL_COMMON_EXPORT char* QEL_Str_Append(char* out, const char* first, const char* separator, const char* second);
/* The bytes in reverse order (out may be text itself, but no other overlap). */
QEL_COMMON_EXPORT char* QEL_Str_Reverse(char* out, const char* text);
/* The next line at *cursor (a CR before the LF is dropped) and the cursor
 * moved past it; null at the end of the text. */
QEL_COMMON_EXPORT char* QEL_Str_GetLine(char* out, const char** cursor);
/* Field n (from 1) between occurrences of the separator text; null for n <= 0,
 * an empty separator or fewer than n fields. */
QEL_COMMON_EXPORT char* QEL_Str_GetPart(char* out, const char* text, const char* separator, int n);

/* ---- escaping and conversion (result always new) ---- */

/* \ ^ $ . [ ] | ( ) ? * + { } preceded by a backslash. */
QEL_COMMON_EXPORT char* QEL_Str_EscapeRegExpMetachars(const char* text);
/* & < > " ' / \ as HTML entities. */
QEL_COMMON_EXPORT char* QEL_Str_EscapeHtmlChars(const char* text);
/* One line for a monitoring plug-in: 80 bytes or more are cut to 76 + "...";
 * control bytes, bytes >= 0x80, \ and | become "?". */
QEL_COMMON_EXPORT char* QEL_Str_EscapeNagiosChars(const char* text);
/* The text converted with iconv from one character set to another; the name
 * "char" stands for the locale's character set. Null when the sets are
 * unknown or the text cannot be converted. Targets with code units wider
 * than one byte end in at least four zero bytes. */
QEL_COMMON_EXPORT char* QEL_Str_Convert(const char* text, const char* from, const char* to);

/* ---- other ---- */

/* Splits "key <sep> value" (blanks and tabs around both trimmed, a value in
 * double quotes unquoted). 1 when a key was found, else 0. Both outputs are
 * emptied first and each must hold strlen(line) + 1 bytes. */
QEL_COMMON_EXPORT int QEL_Str_ParseIniLine(char* key, char* value, const char* line, char separator);
/* Copies whole UTF-8 characters while their bytes fit the limit; out needs
 * limit + 1 bytes. 0 on success (also when cut), 1 for a null argument or
 * malformed UTF-8 (the characters before it stay copied). */
QEL_COMMON_EXPORT int QEL_Str_StrncpyUTF8(char* out, const char* text, uint64_t limit);

/* Modes of QEL_Str_ConvertEscToUtf8. */
#define QEL_STR_ESC_RFC2253 1 /* \XX (hex) and \c (the character c) */
#define QEL_STR_ESC_HEX_X 2   /* \xXX (hex) */
/* With QEL_STR_ESC_RFC2253: \" stays as written, so that a value printed
 * in double quotes (OpenSSL's ASN1_STRFLGS_ESC_QUOTE) keeps its inner quotes
 * apart from the closing one. */
#define QEL_STR_ESC_KEEP_QUOTE 4

/* Escapes replaced by their bytes; the result is never longer than the text
 * (out needs strlen(text) + 1 bytes). An escape of the byte 0 is kept as
 * written, so the text cannot be cut short by it. Mode 0 copies. */
QEL_COMMON_EXPORT char* QEL_Str_ConvertEscToUtf8(char* out, const char* text, int mode);
/* UTF-8 converted to the target set. Characters the target lacks give null,
 * or are replaced by `replacement`, or (hex flag, which takes precedence) by
 * \XX for each of their bytes. A caller's out is taken to hold
 * strlen(utf8) + 1 bytes: output that would need more gives null. */
QEL_COMMON_EXPORT char* QEL_Str_ConvertFromUTF8Ex(char* out, const char* utf8, const char* to, const char* replacement,
                                                  int hex);
/* RFC 2253 escaped text (\XX, \c) converted to the target set. */
QEL_COMMON_EXPORT char* QEL_Str_ConvertFromRFC2253(char* out, const char* text, const char* to);
/* As above with \xXX escapes. */
QEL_COMMON_EXPORT char* QEL_Str_ConvertFromRFC2253WithX(char* out, const char* text, const char* to);
QEL_COMMON_EXPORT char* QEL_Str_ConvertFromRFC2253Ex(char* out, const char* text, const char* to,
                                                     const char* replacement, int hex);
QEL_COMMON_EXPORT char* QEL_Str_ConvertFromRFC2253WithXEx(char* out, const char* text, const char* to,
                                                          const char* replacement, int hex);

#ifdef __cplusplus
}
#endif
