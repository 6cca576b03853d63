#pragma once
// String, text-encoding, hexadecimal, time, file and Base64 helpers of the QELGetOneCrlLib library.
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "QELGetOneCrl/QELGetOneCrlExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELGetOneCrlLib {

// Lines of Base64 text: none (one line), CR LF or LF; every other non-zero
// value acts as LF.
enum lineBreakType { lineBreakNone = 0, lineBreakCRLF = 1, lineBreakLF = 2 };

class QELGETONECRL_EXPORT Utils {
public:
    virtual ~Utils();

    static std::string ToUpper(std::string text);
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
    // Files named by a wide path (converted to UTF-8). Loads append; saves
    // create or truncate and report a failed write or close as false.
    static bool LoadBinaryFile(const std::wstring& path, qelstd::QELArray<unsigned char>& out);
    static bool LoadTextFile(const std::wstring& path, std::string& out);
    static bool SaveBinaryFile(const std::wstring& path, const qelstd::QELArray<unsigned char>& data);
    static bool SaveTextFile(const std::wstring& path, const std::string& text);
    // The library's line-break type under the names used inside this class.
    using lineBreakType = QELGetOneCrlLib::lineBreakType;
    static constexpr lineBreakType lineBreakNone = QELGetOneCrlLib::lineBreakNone;
    static constexpr lineBreakType lineBreakCRLF = QELGetOneCrlLib::lineBreakCRLF;
    static constexpr lineBreakType lineBreakLF = QELGetOneCrlLib::lineBreakLF;
    // Appends the decoded bytes and returns their number.
    static size_t Base64Decode(const char* text, qelstd::QELArray<unsigned char>& out);
    static size_t Base64Decode(const std::string& text, qelstd::QELArray<unsigned char>& out);
    // Appends the text (lines of 76 characters unless lineBreakNone) and
    // returns its length.
    static size_t Base64Encode(const unsigned char* data, size_t length, std::string& out, lineBreakType lineBreak);
    static size_t Base64Encode(const qelstd::QELArray<unsigned char>& data, std::string& out, lineBreakType lineBreak);
};

}  // namespace QELGetOneCrlLib
