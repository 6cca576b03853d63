#pragma once
// Text helpers of the crypto library: narrow-string operations, conversion
// between narrow text in a named character set and the library's wide
// strings (4-byte wchar_t holding UTF-32, "UTF-32LE" to iconv), hexadecimal
// text and time formatting. None of them throws (beyond running out of
// memory); a conversion that cannot be done gives an empty result.
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "QELCrypt2/QELCrypt2Export.h"

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT Utils {
public:
    Utils() = default;
    virtual ~Utils();

    // Every byte through the C library's toupper (current C locale).
    static std::string ToUpper(std::string text);
    // Replaces the occurrences in place; the search goes on where a
    // replacement begins, so text formed by a replacement and what follows
    // is replaced too (an empty search, or a replacement holding the search
    // text, goes on behind each replacement instead). Returns `text`.
    static std::string& StringReplaceAll(std::string& text, std::string search, std::string replacement);
    // Erases the first occurrence again and again, from the start each time,
    // until none is left (an empty search changes nothing). Returns `text`.
    static std::string& RemoveSubstr(std::string& text, std::string search);
    // Position of the first (reverse: last) occurrence, or npos. A null or
    // empty search gives npos and leaves `end` untouched; otherwise `*end`
    // gets the position behind the occurrence, or npos.
    static size_t MyFind(const std::string& text, const char* search, size_t* end, bool reverse);
    // True for an empty prefix/suffix or when the text begins/ends with it.
    static bool StartsWith(std::string text, std::string prefix);
    static bool EndsWith(std::string text, std::string suffix);
    // Remove the leading and/or trailing characters found in `set` (null:
    // nothing).
    static void Trim(std::string& text, const char* set);
    static void TrimLeft(std::string& text, const char* set);
    static void TrimRight(std::string& text, const char* set);
    // CutLeft erases up to and including the first `search`, CutRight the
    // last `search` and everything after it; null, empty or absent: nothing.
    static void CutLeft(std::string& text, const char* search);
    static void CutRight(std::string& text, const char* search);
    // Appends the pieces between delimiters (empty pieces too; the final
    // empty piece of a text ending with the delimiter unless skipped). False,
    // and `out` untouched, for an empty text or delimiter.
    static bool SplitString(std::string text, std::string delimiter, std::vector<std::string>& out,
                            bool skipTrailingEmpty);

    // `length` bytes of `text` (0: up to its terminating zero) in `charset`
    // as wide text, up to the first zero character; empty for a null or
    // empty text, an unknown character set or invalid input.
    static std::wstring MultiByte2WideChar(const char* text, size_t length, const char* charset);
    static std::wstring MultiByte2WideChar(const std::string& text, const char* charset);
    // The text when it is valid UTF-8, else empty.
    static std::string UTF8Decode(const char* text);
    // Wide text as ASCII (ascii true) or UTF-8 / in `charset`; empty when a
    // character cannot be represented or the set is unknown.
    static std::string WideChar2String(const wchar_t* text, bool ascii);
    static std::string WideChar2String(const wchar_t* text, const char* charset);

    // Reads `hex` two characters at a time (the last piece may be one) with
    // the htoi rule and appends the bytes; returns the new size of `out`
    // (0, with `out` untouched, for an empty text).
    static int HexStr2Bin(std::string hex, std::vector<unsigned char>& out);
    // Hexadecimal digits read from the end back to the start or to an "x";
    // 32-bit arithmetic; other characters are not checked.
    static int htoi(const char* text);
    // Two lower-case digits per byte; `separator` (may be null) before every
    // `group` bytes but the first (group 1 or more with a separator).
    static std::string Bin2HexStr(const unsigned char* data, size_t length, int group, const char* separator);
    // Two upper-case digits per byte, one blank between bytes when `spaced`;
    // `out` is replaced (empty for a length of 0 or less).
    static void Bignum2HexStr(const unsigned char* data, int length, bool spaced, std::string& out);

    // The time as "%Y%m%d%H%M%S" (UTC, or local time when `local`), or with
    // the given strftime format cut to 79 characters; empty when the format
    // gives nothing or the time cannot be broken down.
    static std::wstring ConvTime_t(const time_t* time, bool local);
    static std::wstring ConvTime_t(const char* format, const time_t* time, bool local);
};

}  // namespace QELCrypt2Lib
