/*
 * Converts between the text and byte forms the library needs: blank-padded token fields,
 * multi-byte and wide text, hex and Base64. Text conversion goes through iconv in one direction
 * and the container library in the other, both naming the code set through IconvName. The codec
 * calls hand back buffers that must be released with free, so FreeDeleter owns them while the
 * result is built. Wide-to-narrow failures come back as an empty string, whereas the Base64
 * functions throw.
 */
#include "QELCertMgrc/Utils.h"

#include <iconv.h>
#include <langinfo.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "QELCertMgrc/Exceptions.h"
#include "TextConversion.h"
#include "qel_common/qel_codec.h"
#include "qel_common/qel_hexfmt.h"
#include "qelstd/QELUtils.h"

namespace QELCertMgrcPrivat {

long WideToMultiByteInto(const wchar_t* text, const char* code, char* out, size_t outSize) {
    iconv_t cd = iconv_open(code, "WCHAR_T");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    // iconv takes a non-const input pointer although it only reads the text, hence the const_cast.
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(text));
    // Counts bytes, not characters, and includes the terminator: with a four-byte wchar_t, "AB"
    // gives 12.
    size_t inLeft = (std::wcslen(text) + 1) * sizeof(wchar_t);
    char* outPtr = out;
    size_t outLeft = outSize;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // A full output buffer and an unconvertible character both end in -1 here, possibly with part
    // of the result already in `out`.
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1))
        return -1;
    // The terminator was converted with the text: the result ends at the
    // first zero byte.
    return static_cast<long>(strnlen(out, outSize - outLeft));
}

}  // namespace QELCertMgrcPrivat

namespace QELCertMgrc::Utils {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// glibc's iconv knows no "char": it stands for the locale's code set.
const char* IconvName(const char* code) {
    // The locale is looked up on each call, so the answer follows the current setlocale state. A
    // null code passes through unchanged.
    return code && std::strcmp(code, "char") == 0 ? nl_langinfo(CODESET) : code;
}

}  // namespace

// Strips trailing blanks only: "AB  " has its last non-blank at index 1 and gives "AB". Leading
// and inner blanks stay, and an all-blank field becomes empty.
std::string DecodeCryptokiString(const std::string& text) {
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Gives exactly `length` bytes: for length 4, "AB" is padded to "AB  " and "ABCDE" is cut to
// "ABCD". No terminator is counted.
std::string EncodeCryptokiString(const std::string& text, unsigned long length) {
    std::string padded(length, ' ');
    padded.replace(0, std::min<size_t>(text.size(), length), text, 0, std::min<size_t>(text.size(), length));
    return padded;
}

std::wstring MultiByte2WideChar(const char* text, const char* code) {
    // The container library holds the one narrow-to-wide conversion.
    return qelstd::Utils::MultiByte2WideChar(text, 0, IconvName(code));
}

std::wstring MultiByte2WideChar(const std::string& text, const char* code) {
    if (text.empty())
        return std::wstring();
    return MultiByte2WideChar(text.c_str(), code);
}

std::string WideChar2MultiByte(const wchar_t* text, const char* code) {
    if (!text || !*text || !code)
        return std::string();
    // Sized for the worst case the converter asks for, then shrunk to the bytes really produced.
    std::string out(QELCertMgrcPrivat::MultiByteRoom(std::wcslen(text)), '\0');
    long n = QELCertMgrcPrivat::WideToMultiByteInto(text, IconvName(code), out.data(), out.size());
    if (n < 0)
        return std::string();
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string WideChar2MultiByte(const std::wstring& text, const char* code) {
    if (text.empty())
        return std::string();
    return WideChar2MultiByte(text.c_str(), code);
}

// Appends to `out` without clearing it, and returns the size of the whole vector. "ABC" has lead
// 1, so "A" becomes 0x0A and "BC" becomes 0xBC. Empty text returns 0 and leaves `out` alone.
int HexStr2Bin(std::string hex, std::vector<unsigned char>& out) {
    if (hex.empty())
        return 0;
    // An odd-length text has an implied leading zero: its first character
    // alone is the first byte.
    const size_t lead = hex.size() % 2;
    auto append = [&out](const char* pieces, size_t length) {
        size_t count = 0;
        std::unique_ptr<unsigned char, FreeDeleter> bytes(QEL_hex_pairs2bin(pieces, length, &count));
        if (bytes)
            out.insert(out.end(), bytes.get(), bytes.get() + count);
    };
    append(hex.data(), lead);
    append(hex.data() + lead, hex.size() - lead);
    return static_cast<int>(out.size());
}

int htoi(const char* text) {
    return QEL_hex_htoi(text);
}

std::string Bin2Hex(const unsigned char* data, unsigned long length) {
    if (!data || length == 0)
        return std::string();
    std::unique_ptr<char, FreeDeleter> hex(QEL_str2hex(data, length, nullptr));
    return std::string(hex.get());
}

std::string Bin2Hex(const qelstd::QELArray<unsigned char>& data) {
    return Bin2Hex(data.GetData(), data.GetSize());
}

qelstd::QELArray<unsigned char> Base64Decode(const std::string& text) {
    size_t count = 0;
    std::unique_ptr<unsigned char, FreeDeleter> bytes(QEL_base64_decode(text.c_str(), &count));
    if (!bytes)
        throw Exceptions::InvalidArgument(L"b64", L"");
    return qelstd::QELArray<unsigned char>(bytes.get(), count);
}

std::string Base64Encode(const qelstd::QELArray<unsigned char>& data, lineBreakType lineBreaks) {
    if (data.IsEmpty())
        throw Exceptions::InvalidArgument(L"in", L"in.GetSize() = 0");
    constexpr unsigned int kLineLength = 76;
    unsigned int lineLength = lineBreaks == NoLineBreaks ? 0 : kLineLength;
    // Goes together with the line length: no breaks means length 0 and a null separator, and a
    // type other than NoLineBreaks or CRLF gives a plain line feed.
    const char* separator = lineBreaks == NoLineBreaks ? nullptr : lineBreaks == CRLF ? "\r\n" : "\n";
    std::unique_ptr<char, FreeDeleter> text(
        QEL_base64_encode(data.GetData(), static_cast<long>(data.GetSize()), lineLength, separator));
    if (!text)
        throw Exceptions::InternalError(L"QEL_base64_encode() failed.", 0);
    return std::string(text.get());
}

}  // namespace QELCertMgrc::Utils
