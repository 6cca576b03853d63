#pragma once
// qelCertReqPKCS10::Utils: static helpers of the request-builder library
// (files, character sets, hexadecimal, Base64 and IP addresses).
#include <cstddef>
#include <vector>

#include <openssl/types.h>

#include "QELCertificateRequest/QELCertificateRequestExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace qelCertReqPKCS10 {

class QEL_CERTREQ_EXPORT Utils {
public:
    // Line separator of Base64Encode; lines are then 76 characters long.
    enum lineBreakType { NoLineBreak = 0, CRLF = 1, LF = 2 };

    virtual ~Utils();

    // Appends the whole file to `out`; false when the path is empty, the file
    // does not open or cannot be read.
    static bool LoadBinaryFile(const qelstd::QELBasicString<wchar_t>& path, qelstd::QELArray<unsigned char>& out);
    // Appends the whole file, read in text mode, to `out`.
    static bool LoadTextFile(const qelstd::QELBasicString<wchar_t>& path, qelstd::QELBasicString<char>& out);

    // `length` bytes of `text` (0: up to its NUL) from `charset` to wide text;
    // empty on any conversion failure.
    static qelstd::QELBasicString<wchar_t> MultiByte2WideChar(const char* text, size_t length, const char* charset);
    static qelstd::QELBasicString<wchar_t> MultiByte2WideChar(const qelstd::QELBasicString<char>& text,
                                                              const char* charset);
    // Wide text to `charset` (byte-oriented charsets); empty on failure.
    static qelstd::QELBasicString<char> WideChar2String(const wchar_t* text, const char* charset);
    // Wide text to "ASCII" (true) or "UTF-8" (false).
    static qelstd::QELBasicString<char> WideChar2String(const wchar_t* text, bool ascii);

    // Lower-case hexadecimal digits; with a separator, it is written before
    // every byte whose index is a positive multiple of `group` (at least 1).
    static qelstd::QELBasicString<char> Bin2HexStr(const unsigned char* bytes, size_t count, int group,
                                                   const char* separator);
    // Appends one byte per two characters (read with the htoi rule); returns
    // the output's size afterwards, 0 for an empty text.
    static int HexStr2Bin(qelstd::QELBasicString<char> text, std::vector<unsigned char>& out);
    // Hexadecimal value of the text read backwards up to an 'x' or 'X';
    // characters are not validated.
    static int htoi(const char* text);

    // Appends the decoded bytes and returns their number. Throws
    // QELCertificateRequestException 102 for a null text, 106 for bad Base64.
    static size_t Base64Decode(const char* text, qelstd::QELArray<unsigned char>& out);
    static size_t Base64Decode(const qelstd::QELBasicString<char>& text, qelstd::QELArray<unsigned char>& out);
    // Appends the Base64 text and returns its length. Throws 102 for null
    // bytes or a count of 0, 105 when the encoder fails.
    static size_t Base64Encode(const unsigned char* bytes, size_t count, qelstd::QELBasicString<char>& out,
                               int lineBreak);
    static size_t Base64Encode(const qelstd::QELArray<unsigned char>& bytes, qelstd::QELBasicString<char>& out,
                               int lineBreak);

    // Makes a new OCTET STRING in `out` first (the caller owns it in every
    // case) and fills it with the address: 4 octets for IPv4 (four decimal
    // numbers up to 255), 16 for IPv6 (RFC 4291 text forms). Returns the
    // number of octets, 0 when the text is not such an address.
    static int IP2OctetString(const char* text, ASN1_OCTET_STRING*& out);
};

}  // namespace qelCertReqPKCS10
