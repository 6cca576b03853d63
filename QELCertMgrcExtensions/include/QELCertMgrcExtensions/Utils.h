#pragma once
// Text and byte conversions of the card-product extensions: blank-padded
// PKCS#11 text fields, code-set conversion through iconv, hexadecimal text
// and Base64. They share the access layer's implementation
// (QELCertMgrc/Utils.h); only the forms differ.
#include <cstddef>
#include <string>
#include <vector>

#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrcExtensions {

class QELCERTMGRCEXTENSIONS_EXPORT Utils {
public:
    // 0 one line; 1 lines of 76 characters ended by CR LF; any other value
    // lines of 76 characters ended by LF.
    enum lineBreakType : int {
        NoLineBreaks = 0,
        CRLF = 1,
        LF = 2,
    };

    // The field without its trailing blanks; blanks only, or empty, give "".
    static std::string DecodeCryptokiString(const std::string& field);
    // Exactly `length` characters: the text cut or padded with blanks.
    static std::string EncodeCryptokiString(const std::string& text, size_t length);

    // Narrow text in the code set `fromCode` (an iconv name; "char" is the
    // locale's code set) to wide text up to its first zero character; null,
    // empty or unconvertible input and an unknown code set give "".
    static std::wstring MultiByte2WideChar(const char* text, const char* fromCode);
    static std::wstring MultiByte2WideChar(const std::string& text, const char* fromCode);
    // The mirror image, wide text to the code set `toCode`.
    static std::string WideChar2MultiByte(const wchar_t* text, const char* toCode);
    static std::string WideChar2MultiByte(const std::wstring& text, const char* toCode);

    // Appends the bytes of a hexadecimal text (an odd-length text has its
    // first character alone as the first byte) and returns the vector's size
    // afterwards; an empty text returns 0 and leaves the vector unchanged.
    // Not validated: other characters count their code minus 0x30.
    static int HexStr2Bin(std::string hex, std::vector<unsigned char>& out);
    // The value of a hexadecimal text read back from its end to an 'x' or
    // 'X', wrapping at 32 bits; null gives 0.
    static unsigned int htoi(const char* text);
    // Two upper-case hexadecimal digits per byte.
    static std::string Bin2Hex(const unsigned char* data, size_t length);
    static std::string Bin2Hex(const qelstd::QELArray<unsigned char>& data);

    // The bytes of a Base64 text (characters outside the alphabet skipped,
    // '=' ends it); an empty text or an unclosed last group throws
    // QELCertMgrc::Exceptions::InvalidArgument "b64".
    static std::vector<unsigned char> Base64Decode(const std::string& text);
    // Base64 of the bytes; an empty array throws
    // QELCertMgrc::Exceptions::InvalidArgument "in".
    static std::string Base64Encode(const qelstd::QELArray<unsigned char>& data, lineBreakType breaks);
};

}  // namespace QELCertMgrcExtensions
