#pragma once
// Text functions of the PKCS#11 access layer: the blank-padded fixed-length
// texts of the PKCS#11 information structures, code-set conversion through
// iconv (every caller in the layer passes "UTF-8": PINs, labels, paths and
// the texts of CK_INFO, CK_SLOT_INFO and CK_TOKEN_INFO cross the PKCS#11
// boundary as UTF-8), hexadecimal text and Base64.
//
// The conversions never throw for bad input: an unknown code set, invalid
// or truncated input gives the empty text, so callers that must tell a
// failure from an empty input test the input first.
#include <string>
#include <vector>

#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc::Utils {

enum lineBreakType {
    NoLineBreaks = 0,  // one line
    CRLF = 1,          // lines of 76 characters separated by CR LF
    LF = 2,            // lines of 76 characters separated by LF
};

// The text without its trailing blanks (0x20 only; a zero byte stays).
QELCERTMGRC_EXPORT std::string DecodeCryptokiString(const std::string& text);
// Exactly `length` bytes: the text padded with blanks on the right, or cut
// after byte `length` (a multi-byte UTF-8 character at the cut is cut too).
QELCERTMGRC_EXPORT std::string EncodeCryptokiString(const std::string& text, unsigned long length);

// Code sets are iconv names; "char", which glibc's iconv does not know, is
// the locale's code set (nl_langinfo(CODESET)).
// Narrow text in the code set `code` (an iconv name) to wide text, up to its
// first zero character; null, empty or unconvertible input gives "".
QELCERTMGRC_EXPORT std::wstring MultiByte2WideChar(const char* text, const char* code);
QELCERTMGRC_EXPORT std::wstring MultiByte2WideChar(const std::string& text, const char* code);
// Wide text up to its first zero character to the code set `code`, up to the
// first zero byte of the result; null, empty or unconvertible input gives "".
QELCERTMGRC_EXPORT std::string WideChar2MultiByte(const wchar_t* text, const char* code);
QELCERTMGRC_EXPORT std::string WideChar2MultiByte(const std::wstring& text, const char* code);

// Appends the bytes of a hexadecimal text to `out`: an odd-length text has
// its first character alone as the first byte, the rest goes in pairs; each
// piece is valued by htoi and its low eight bits are appended. Returns the
// size of `out` afterwards (0 and `out` untouched for an empty text). Not
// validated: other characters give arbitrary digit values.
QELCERTMGRC_EXPORT int HexStr2Bin(std::string hex, std::vector<unsigned char>& out);
// The value of a hexadecimal text read from its end back to an 'x' or 'X'
// (a 0x prefix is skipped), in 32-bit arithmetic; null or empty gives 0.
QELCERTMGRC_EXPORT int htoi(const char* text);
// Two upper-case hexadecimal digits per byte, no separators.
QELCERTMGRC_EXPORT std::string Bin2Hex(const unsigned char* data, unsigned long length);
QELCERTMGRC_EXPORT std::string Bin2Hex(const qelstd::QELArray<unsigned char>& data);

// The bytes of a Base64 text (characters outside the alphabet are skipped,
// the first '=' ends it). An empty text or a truncated last group throws
// Exceptions::InvalidArgument for "b64".
QELCERTMGRC_EXPORT qelstd::QELArray<unsigned char> Base64Decode(const std::string& text);
// Base64 text of the bytes. An empty array throws Exceptions::InvalidArgument
// for "in".
QELCERTMGRC_EXPORT std::string Base64Encode(const qelstd::QELArray<unsigned char>& data, lineBreakType lineBreaks);

}  // namespace QELCertMgrc::Utils
