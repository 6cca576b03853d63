#pragma once
// String, text-encoding, hexadecimal, time, file and Base64 helpers of the QELHttpClientLib library.
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "QELHttpClient/QELHttpClientExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELHttpClientLib {

// Lines of Base64 text: none (one line), CR LF or LF; every other non-zero
// value acts as LF.
enum lineBreakType { lineBreakNone = 0, lineBreakCRLF = 1, lineBreakLF = 2 };

class QELHTTPCLIENT_EXPORT Utils {
public:
    virtual ~Utils();

    static std::string ToUpper(std::string text);
    // CutLeft drops everything up to and including the first `marker`,
    // CutRight the last `marker` and everything after it.
    static void CutLeft(std::string& text, const char* marker);
    static void CutRight(std::string& text, const char* marker);
    // `length` bytes of `text` (0: up to its NUL) in `codeSet` to wide text.
    static std::wstring MultiByte2WideChar(const char* text, size_t length, const char* codeSet);
    static std::wstring MultiByte2WideChar(const std::string& text, const char* codeSet);
    // Wide text to ASCII (ascii true) or UTF-8; empty when a character cannot
    // be represented.
    static std::string WideChar2String(const wchar_t* text, bool ascii);
    // Wide text to the code set `codeSet`; empty on failure.
    static std::string WideChar2String(const wchar_t* text, const char* codeSet);
    // Two characters at a time, each piece read as by htoi; returns the size of `out`.
    static unsigned int HexStr2Bin(std::string text, std::vector<unsigned char>& out);
    // Hexadecimal text (an optional 0x prefix) as a 32-bit number; `text` not null.
    static int htoi(const char* text);
    // Lower-case hex, `separator` (may be null) before every group of `group` bytes.
    static std::string Bin2HexStr(const unsigned char* data, size_t count, int group, const char* separator);
    // Files named by a wide path (converted to UTF-8); loads append.
    static bool LoadBinaryFile(const std::wstring& path, qelstd::QELArray<unsigned char>& out);
    static bool LoadTextFile(const std::wstring& path, qelstd::QELBasicString<char>& out);
    // The library's line-break type under the names used inside this class.
    using lineBreakType = QELHttpClientLib::lineBreakType;
    static constexpr lineBreakType lineBreakNone = QELHttpClientLib::lineBreakNone;
    static constexpr lineBreakType lineBreakCRLF = QELHttpClientLib::lineBreakCRLF;
    static constexpr lineBreakType lineBreakLF = QELHttpClientLib::lineBreakLF;
    // Appends the decoded bytes and returns their number.
    static size_t Base64Decode(const char* text, qelstd::QELArray<unsigned char>& out);
    static size_t Base64Decode(const qelstd::QELBasicString<char>& text, qelstd::QELArray<unsigned char>& out);
    // Appends the text (lines of 76 characters unless lineBreakNone) and
    // returns its length.
    static size_t Base64Encode(const unsigned char* data, size_t length, qelstd::QELBasicString<char>& out,
                               lineBreakType lineBreak);
    static size_t Base64Encode(const qelstd::QELArray<unsigned char>& data, qelstd::QELBasicString<char>& out,
                               lineBreakType lineBreak);
};

}  // namespace QELHttpClientLib
