#include "qelstd/QELUtils.h"

#include <iconv.h>
#include <strings.h>

#include <cstring>
#include <vector>

namespace qelstd {

namespace {

bool IsUtf8(const char* code) {
    return strcasecmp(code, "UTF-8") == 0 || strcasecmp(code, "UTF8") == 0;
}

// UTF-8 text of ASCII characters only (RFC 3629: each is its own one-byte
// sequence) widened character by character up to its first NUL, as iconv
// would convert it, without opening a converter; false for any other text.
bool WidenAscii(const char* text, size_t len, QELBasicString<wchar_t>& out) {
    size_t end = 0;
    while (end < len && text[end] != '\0') {
        if (static_cast<unsigned char>(text[end]) >= 0x80)
            return false;
        ++end;
    }
    for (size_t i = end; i < len; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    out.assign(text, text + end);
    return true;
}

}  // namespace

QELBasicString<wchar_t> Utils::MultiByte2WideChar(const char* text, size_t len, const char* fromCode) {
    if (!text || !*text || !fromCode)
        return QELBasicString<wchar_t>();
    if (len == 0)
        len = std::strlen(text);
    QELBasicString<wchar_t> ascii;
    if (IsUtf8(fromCode) && WidenAscii(text, len, ascii))
        return ascii;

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
