#pragma once
// Text, hexadecimal and time conversions of the certificate summary. None of
// them throws for bad input: a failed code-set conversion gives an empty
// text, time text that cannot be read gives what could be read of it.
//
// Code sets are iconv names; "char" stands for the locale's code set and
// "wchar_t" for the wide strings. A conversion fails as a whole when one
// character cannot be represented in the target set.
#include <ctime>

#include "QELCertMgrc/QELCertMgrcExport.h"
#include "QELPKIParser/Types.h"

namespace QELPKIParser {

class QELCERTMGRC_EXPORT Util {
public:
    virtual ~Util();

    // Names of the system certificate stores ("MY", "AddressBook").
    static const StlStringW m_certstore_my;
    static const StlStringW m_certstore_addrbook;

    // ---- code sets ----
    // The text up to its first zero from `codeSet` to wide text; null or
    // unconvertible text gives "".
    static StlStringW MultiByte2WideChar(const char* text, const char* codeSet);
    static StlStringW MultiByte2WideChar(const StlString& text, const char* codeSet);
    // Wide text to the locale's code set; null or unconvertible text gives "".
    static StlString WideChar2String(const wchar_t* text);
    // UTF-8 text to the locale's code set.
    static StlString UTF8Decode(const char* text);

    // ---- hexadecimal ----
    // Two lower-case digits per byte; with a separator and a group size of
    // at least 1 the separator stands before every byte whose index is a
    // non-zero multiple of the group size.
    static StlString Bin2HexStr(const unsigned char* bytes, size_t length, int groupSize, const char* separator);
    // Two lower-case digits per byte, a blank between bytes when `spaced`;
    // a length of 0 or less gives "". Writes `out` and returns it.
    static StlString& Bignum2HexStr(const unsigned char* bytes, int length, bool spaced, StlString& out);
    // Appends one byte per two characters of the text (a last single
    // character is a piece of its own), each piece valued as by htoi;
    // returns the size of `out` afterwards.
    static int HexStr2Bin(const StlString& hex, Vector<unsigned char>& out);
    // The hexadecimal digits read from the end back to the start or an 'x'
    // or 'X'; other characters count their distance from '0'; 32-bit
    // arithmetic, so only the last eight digits matter. Null gives 0.
    static unsigned int htoi(const char* text);

    // ---- time ----
    // strftime "%Y%m%d%H%M%S" of the time, in local time or UTC; "" when
    // the time cannot be broken down.
    static StlStringW ConvTime_t(const time_t* time, bool local);
    // The same with the caller's format; at most 79 characters are kept.
    static StlStringW ConvTime_t(const char* format, const time_t* time, bool local);
    // Seconds since 1970-01-01T00:00:00Z of GeneralizedTime text
    // "YYYYMMDDHHMMSS[.fff]..." read as UTC: a zone or offset after the
    // seconds is not read, fields that are missing count 0, and values out
    // of their range carry over into the next larger field (month 13 is
    // January of the next year, day 32 of January is 1 February). Years
    // before 1970 give negative times. Null text counts as empty.
    static time_t GenTimeToTime_t(const char* text);
    // Divisible by 400, or by 4 and not by 100.
    static bool isLeapYear(int year);

    // ---- strings ----
    // Every character through the C library's toupper.
    static StlString ToUpper(StlString text);
    // Replaces the search text from the start: after each replacement the
    // search goes on where the replacement was put, so a match formed by the
    // end of a replacement and the text after it is replaced too. When the
    // replacement itself contains the search text, the search goes on after
    // the replacement instead (it would never end otherwise). An empty
    // search text changes nothing. Returns `text`.
    static StlString& StringReplaceAll(StlString& text, const StlString& search, const StlString& replacement);
    // Removes the first occurrence again and again until there is none; an
    // empty search text changes nothing. Returns `text`.
    static StlString& RemoveSubstr(StlString& text, const StlString& search);
    // Position of the first (reverse: the last) occurrence, -1 when absent.
    // A null or empty search text gives -1 and leaves *end alone; else *end
    // (when given) becomes -1, or on a hit the position after the match.
    static long MyFind(const StlString& text, const char* search, long* end, bool reverse);
    // An empty `part` gives true.
    static bool StartsWith(const StlString& text, const StlString& part);
    static bool EndsWith(const StlString& text, const StlString& part);
    // Remove the leading and trailing / leading / trailing characters that
    // occur in `characters`; null does nothing.
    static void Trim(StlString& text, const char* characters);
    static void TrimLeft(StlString& text, const char* characters);
    static void TrimRight(StlString& text, const char* characters);
    // Removes everything up to and including the first occurrence of the
    // marker; an absent, null or empty marker changes nothing.
    static void CutLeft(StlString& text, const char* marker);
    // Removes everything from the last occurrence of the marker to the end.
    static void CutRight(StlString& text, const char* marker);
    // Appends the pieces between the delimiters (empty ones included) and
    // the rest after the last delimiter (left out when it is empty and
    // `skipTrailingEmpty`). False, nothing appended, when the text or the
    // delimiter is empty.
    static bool SplitString(const StlString& text, const StlString& delimiter, Vector<StlString>& out,
                            bool skipTrailingEmpty);
};

}  // namespace QELPKIParser
