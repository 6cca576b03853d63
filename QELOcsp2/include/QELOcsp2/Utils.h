#pragma once
// String, text-encoding, hexadecimal, time helpers of the QELOcsp2Lib library.
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "QELOcsp2/QELOcsp2Export.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELOcsp2Lib {

class QELOCSP2_EXPORT Utils {
public:
    virtual ~Utils();

    static std::string ToUpper(std::string text);
    static std::string& StringReplaceAll(std::string& text, std::string search, std::string replacement);
    static std::string& RemoveSubstr(std::string& text, std::string remove);
    // Position of the first (reverse: last) occurrence or -1; *endPosition gets
    // the position behind it (-1 when not found; untouched for an empty search).
    static long MyFind(const std::string& text, const char* search, size_t* endPosition, bool reverse);
    static bool StartsWith(std::string text, std::string prefix);
    static bool EndsWith(std::string text, std::string suffix);
    // Remove leading / trailing characters found in `set` (null: nothing).
    static void Trim(std::string& text, const char* set);
    static void TrimLeft(std::string& text, const char* set);
    static void TrimRight(std::string& text, const char* set);
    // Appends the pieces between delimiters; false for an empty text or delimiter.
    static bool SplitString(std::string text, std::string delimiter, std::vector<std::string>& out,
                            bool skipTrailingEmpty);
    // CutLeft drops everything up to and including the first `marker`,
    // CutRight the last `marker` and everything after it.
    static void CutLeft(std::string& text, const char* marker);
    static void CutRight(std::string& text, const char* marker);
    // Text in `codeSet` to wide text (empty on invalid input or unknown code set).
    static std::wstring MultiByte2WideChar(const char* text, const char* codeSet);
    static std::wstring MultiByte2WideChar(const std::string& text, const char* codeSet);
    // The text when it is valid UTF-8, else empty.
    static std::string UTF8Decode(const char* text);
    // Wide text to ASCII (ascii true) or UTF-8; empty when a character cannot
    // be represented.
    static std::string WideChar2String(const wchar_t* text, bool ascii);
    // Two characters at a time, each piece read as by htoi; returns the size of `out`.
    static unsigned int HexStr2Bin(std::string text, std::vector<unsigned char>& out);
    // Hexadecimal text (an optional 0x prefix) as a 32-bit number; `text` not null.
    static int htoi(const char* text);
    // Lower-case hex, `separator` (may be null) before every group of `group` bytes.
    static std::string Bin2HexStr(const unsigned char* data, size_t count, int group, const char* separator);
    // Upper-case hex into `out`, a blank between bytes when `spaced`.
    static void Bignum2HexStr(const unsigned char* data, int length, bool spaced, std::string& out);
    // "%Y%m%d%H%M%S" in UTC (local: local time), or the caller's strftime format
    // (at most 79 characters).
    static std::wstring ConvTime_t(const time_t* time, bool local);
    static std::wstring ConvTime_t(const char* format, const time_t* time, bool local);
};

}  // namespace QELOcsp2Lib
