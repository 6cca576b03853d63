#pragma once
// Base64 with optional line breaks, and the current time.
#include <cstddef>
#include <ctime>
#include <string>

#include "QELCrypt2/QELCrypt2Export.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT CryptUtils {
public:
    // Line breaks after every 76 characters of Base64 text (never after the
    // last group). Any value other than None and CRLF behaves as LF.
    enum cptLineBreakType { cptLineBreakNone = 0, cptLineBreakCRLF = 1, cptLineBreakLF = 2 };

    CryptUtils() = default;
    virtual ~CryptUtils();

    // Appends the Base64 text of the bytes to `out`; returns the number of
    // characters appended. CryptException 102 "in = NULL" for null data (an
    // empty array counts as null), 102 "len = 0" for no bytes, 110 when the
    // encoder fails.
    static size_t Base64Encode(const unsigned char* data, size_t length, std::string& out, cptLineBreakType breaks);
    static size_t Base64Encode(const qelstd::QELArray<unsigned char>& data, std::string& out, cptLineBreakType breaks);
    // Appends the decoded bytes to `out` and returns their number. Characters
    // outside the Base64 alphabet are skipped and decoding stops at the first
    // "="; a last incomplete group without "=" is CryptException 111. A null
    // text is 102 "in = NULL"; an empty text gives 0.
    static size_t Base64Decode(const char* text, qelstd::QELArray<unsigned char>& out);
    static size_t Base64Decode(const std::string& text, qelstd::QELArray<unsigned char>& out);

    // Seconds since 1970-01-01 00:00:00 UTC.
    static time_t GetCurrentTimeUTC();
};

}  // namespace QELCrypt2Lib
