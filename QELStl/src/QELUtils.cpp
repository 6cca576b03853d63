#include "qelstd/QELUtils.h"

#include <iconv.h>

#include <cstring>
#include <vector>

namespace qelstd {

namespace {

// Decodes well-formed UTF-8 (shortest forms of the scalar values: no
// surrogates, nothing above U+10FFFF) into `out`, as glibc's converter from
// "UTF-8" does; false at the first sequence that is not, which leaves the
// text to iconv and its verdict. Names and other certificate texts come
// here many times per certificate, and opening a converter costs more than
// the conversion.
bool DecodeWellFormedUtf8(const unsigned char* s, size_t len, std::vector<wchar_t>& out) {
    for (size_t i = 0; i < len;) {
        const unsigned char b = s[i];
        size_t n;
        char32_t c, min;
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4, c = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (len - i < n)
            return false;
        for (size_t k = 1; k < n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        out.push_back(static_cast<wchar_t>(c));
        i += n;
    }
    return true;
}

}  // namespace

QELBasicString<wchar_t> Utils::MultiByte2WideChar(const char* text, size_t len, const char* fromCode) {
    if (!text || !*text || !fromCode)
        return QELBasicString<wchar_t>();
    if (len == 0)
        len = std::strlen(text);

    if (std::strcmp(fromCode, "UTF-8") == 0) {
        std::vector<wchar_t> decoded;
        decoded.reserve(len + 1);
        if (DecodeWellFormedUtf8(reinterpret_cast<const unsigned char*>(text), len, decoded)) {
            decoded.push_back(L'\0');
            return QELBasicString<wchar_t>(decoded.data());  // up to the first NUL, as below
        }
    }

    iconv_t cd = iconv_open("UTF-32LE", fromCode);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return QELBasicString<wchar_t>();

    // Each input byte yields at most one character.
    std::vector<wchar_t> out(len + 1, L'\0');
    char* in = const_cast<char*>(text);
    size_t inLeft = len;
    char* outPtr = reinterpret_cast<char*>(out.data());
    size_t outLeft = len * sizeof(wchar_t);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    // Flush any shift state into the output.
    if (rc != static_cast<size_t>(-1))
        rc = iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || inLeft != 0)
        return QELBasicString<wchar_t>();
    return QELBasicString<wchar_t>(out.data());
}

QELBasicString<wchar_t> Utils::MultiByte2WideChar(const QELBasicString<char>& text, const char* fromCode) {
    if (text.empty() || text[0] == '\0')
        return QELBasicString<wchar_t>();
    return MultiByte2WideChar(text.c_str(), std::strlen(text.c_str()), fromCode);
}

}  // namespace qelstd
