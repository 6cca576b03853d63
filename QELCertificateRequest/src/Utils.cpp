/*
 * Helpers that turn files, charsets, hex, Base64 and IP addresses into the forms the request
 * builder needs, and partly back. A wide path is converted to UTF-8 before its file is read, so a
 * path that cannot be converted ends as a failed load. Loaded and decoded bytes are appended to
 * the caller's container and do not replace what it holds. Base64 trouble is thrown as an
 * exception, while the file, charset and address helpers report failure through false, an empty
 * string or 0.
 */
#include "QELCertificateRequest/Utils.h"

#include <arpa/inet.h>
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/asn1.h>

#include "QELCertificateRequest/QELCertificateRequestException.h"
#include "qel_common/qel_codec.h"
#include "qel_common/qel_file.h"
#include "qel_common/qel_hexfmt.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELUtils.h"

namespace qelCertReqPKCS10 {

namespace {

// One iconv conversion of `inLen` bytes into at most `outCap` bytes; false on
// any failure (the descriptor is always closed).
bool Convert(const char* to, const char* from, const char* in, size_t inLen, char* out, size_t outCap) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    size_t srcLeft = inLen;
    char* dst = out;
    size_t dstLeft = outCap;
    // iconv returns (size_t)-1 on an invalid sequence or a full output buffer. The srcLeft test
    // also demands that the whole input was consumed, so cut text does not count as converted.
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    return rc != static_cast<size_t>(-1) && srcLeft == 0;
}

// A file's bytes from QEL_file_read_all, released with free().
struct FreeBytes {
    void operator()(unsigned char* p) const { std::free(p); }
};
using FileBytes = std::unique_ptr<unsigned char, FreeBytes>;

std::string NarrowPath(const qelstd::QELBasicString<wchar_t>& path) {
    return Utils::WideChar2String(path.c_str(), "UTF-8");
}

}  // namespace

Utils::~Utils() = default;

bool Utils::LoadBinaryFile(const qelstd::QELBasicString<wchar_t>& path, qelstd::QELArray<unsigned char>& out) {
    if (path.empty())
        return false;
    std::string name = NarrowPath(path);
    if (name.empty())
        return false;
    size_t length = 0;
    const FileBytes bytes(QEL_file_read_all(name.c_str(), &length));
    if (!bytes)
        return false;
    out.GetVector().insert(out.GetVector().end(), bytes.get(), bytes.get() + length);
    return true;
}

bool Utils::LoadTextFile(const qelstd::QELBasicString<wchar_t>& path, qelstd::QELBasicString<char>& out) {
    std::string name = NarrowPath(path);
    if (name.empty())
        return false;
    size_t length = 0;
    const FileBytes bytes(QEL_file_read_all(name.c_str(), &length));
    if (!bytes)
        return false;
    // Appending with the explicit length keeps NUL bytes from the file. The string overload of
    // MultiByte2WideChar would stop at the first one, as it measures with strlen.
    out.append(reinterpret_cast<const char*>(bytes.get()), length);
    return true;
}

qelstd::QELBasicString<wchar_t> Utils::MultiByte2WideChar(const char* text, size_t length, const char* charset) {
    if (!charset)
        return {};
    return qelstd::Utils::MultiByte2WideChar(text, length, charset);
}

qelstd::QELBasicString<wchar_t> Utils::MultiByte2WideChar(const qelstd::QELBasicString<char>& text,
                                                          const char* charset) {
    if (text.empty())
        return {};
    return MultiByte2WideChar(text.c_str(), std::strlen(text.c_str()), charset);
}

qelstd::QELBasicString<char> Utils::WideChar2String(const wchar_t* text, const char* charset) {
    if (!text || !*text || !charset)
        return {};
    size_t n = std::wcslen(text);
    // Room for four output bytes per character and four more for the terminator: three characters
    // get 16 bytes.
    std::vector<char> out(4 * n + 4, '\0');
    // The count n + 1 sends the terminating zero through the conversion as well. Reading the text
    // as UTF-32LE requires a four-byte, little-endian wchar_t. On failure the partial output is
    // dropped and the result is empty.
    if (!Convert(charset, "UTF-32LE", reinterpret_cast<const char*>(text), (n + 1) * sizeof(wchar_t), out.data(),
                 out.size()))
        return {};
    return qelstd::QELBasicString<char>(out.data());
}

qelstd::QELBasicString<char> Utils::WideChar2String(const wchar_t* text, bool ascii) {
    return WideChar2String(text, ascii ? "ASCII" : "UTF-8");
}

qelstd::QELBasicString<char> Utils::Bin2HexStr(const unsigned char* bytes, size_t count, int group,
                                               const char* separator) {
    qelssl::MallocString text(QEL_hex_bin2text(bytes, count, group, separator));
    return qelstd::QELBasicString<char>(text.get());
}

int Utils::htoi(const char* text) {
    return QEL_hex_htoi(text);
}

int Utils::HexStr2Bin(qelstd::QELBasicString<char> text, std::vector<unsigned char>& out) {
    if (text.empty())
        return 0;
    size_t count = 0;
    qelssl::MallocBytes bytes(QEL_hex_pairs2bin(text.data(), text.size(), &count));
    if (bytes)
        out.insert(out.end(), bytes.get(), bytes.get() + count);
    // The result is the size of out after the append, not the number of bytes added: with 2 bytes
    // already in out, 3 decoded ones give 5.
    return static_cast<int>(out.size());
}

// Returns only the bytes added by this call, unlike HexStr2Bin. Null or undecodable text throws,
// while an empty string is accepted and adds nothing.
size_t Utils::Base64Decode(const char* text, qelstd::QELArray<unsigned char>& out) {
    if (!text)
        QELCertificateRequestException::Throw(QELCertificateRequestException::InvalidParameter, L"in = NULL");
    if (!*text)
        return 0;
    size_t len = 0;
    qelssl::MallocBytes bytes(QEL_base64_decode(text, &len));
    if (!bytes)
        QELCertificateRequestException::Throw(QELCertificateRequestException::Base64DecodeError, L"");
    out.GetVector().insert(out.GetVector().end(), bytes.get(), bytes.get() + len);
    return len;
}

size_t Utils::Base64Decode(const qelstd::QELBasicString<char>& text, qelstd::QELArray<unsigned char>& out) {
    return Base64Decode(text.c_str(), out);
}

size_t Utils::Base64Encode(const unsigned char* bytes, size_t count, qelstd::QELBasicString<char>& out, int lineBreak) {
    if (!bytes)
        QELCertificateRequestException::Throw(QELCertificateRequestException::InvalidParameter, L"in = NULL");
    if (count == 0)
        QELCertificateRequestException::Throw(QELCertificateRequestException::InvalidParameter, L"len = 0");
    qelssl::MallocString text(lineBreak == NoLineBreak ? QEL_base64_encode(bytes, static_cast<int>(count), 0, nullptr)
                                                       : QEL_base64_encode(bytes, static_cast<int>(count), 76,
                                                                           lineBreak == CRLF ? "\r\n" : "\n"));
    if (!text)
        QELCertificateRequestException::Throw(QELCertificateRequestException::Base64EncodeError, L"");
    // Measured on the finished text, so the returned length includes line breaks.
    size_t n = std::strlen(text.get());
    out.append(text.get(), n);
    return n;
}

// An empty array throws InvalidParameter, be it for a null pointer or for a count of 0, whereas
// Base64Decode accepts empty text.
size_t Utils::Base64Encode(const qelstd::QELArray<unsigned char>& bytes, qelstd::QELBasicString<char>& out,
                           int lineBreak) {
    return Base64Encode(bytes.Begin(), bytes.GetSize(), out, lineBreak);
}

namespace {

// IPv4 text "a.b.c.d": four decimal numbers of one to three digits (a
// leading zero is read as decimal), each at most 255. Every other text is
// refused: an octet (RFC 791) cannot hold a wider value, and cutting it to its
// low bits would turn 300.1.2.3 into another host's address.
int ParseIPv4(const std::string& text, unsigned char* bytes) {
    constexpr size_t kMaxDigits = 3;
    constexpr int kMaxOctet = 255;
    size_t pos = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // pos is tested before the write, so a fifth part is refused and not stored. The
        // empty-part test catches "1..2.3" and a trailing dot, and the digit test keeps signs and
        // blanks away from atoi.
        if (pos > 3 || part.empty() || part.size() > kMaxDigits ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        const int value = std::atoi(part.c_str());
        if (value > kMaxOctet)
            return 0;
        bytes[pos] = static_cast<unsigned char>(value);
        if (dot == std::string::npos)
            return pos == 3 ? 4 : 0;
        ++pos;
        start = dot + 1;
    }
}

// IPv6 text in the forms of RFC 4291 section 2.2 (hexadecimal groups of up to
// four digits, one "::", an IPv4 tail), as the system's inet_pton reads it:
// a group that does not fit sixteen bits or a character outside the
// alphabet is refused rather than cut or read as zero.
int ParseIPv6(const std::string& text, unsigned char* bytes) {
    return inet_pton(AF_INET6, text.c_str(), bytes) == 1 ? 16 : 0;
}

}  // namespace

// Allocates out before looking at the text, so out may hold a string even when the result is 0,
// and the caller must free it in either case. The pointer passed in is overwritten, so it must not
// own anything.
int Utils::IP2OctetString(const char* text, ASN1_OCTET_STRING*& out) {
    out = ASN1_OCTET_STRING_new();
    if (!out)
        return 0;
    if (!text)
        return 0;
    std::string copy(text);
    unsigned char bytes[16] = {0};
    int n = copy.find(':') == std::string::npos ? ParseIPv4(copy, bytes) : ParseIPv6(copy, bytes);
    if (n == 0)
        return 0;
    if (!ASN1_OCTET_STRING_set(out, bytes, n))
        return 0;
    return n;
}

}  // namespace qelCertReqPKCS10
