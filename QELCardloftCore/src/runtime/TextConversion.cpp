/*
 * Converts text between wide strings, UTF-8 and single-byte code pages through iconv. The public
 * functions only choose code names and terminator width, then hand over to one of three helpers:
 * wide to narrow, narrow to anything, or narrow to a wide string object. Each conversion opens its
 * own descriptor, so no state is shared between calls. The buffer functions empty the output first
 * and again on failure, so a false result doesn't leave partial text behind.
 */
#include "QELCardloftCore/TextConversion.h"

#include <iconv.h>

#include <cstring>
#include <cwchar>
#include <vector>

namespace Cardloft::Core {

namespace {

// The byte order is named explicitly so that iconv neither writes a byte order mark nor takes one
// as a signature.
const char kWide[] = "UTF-32LE";
const char kAnsi[] = "CP1250";
const char kUtf8[] = "UTF-8";
constexpr size_t kWideNul = sizeof(wchar_t);

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");

// An iconv descriptor for one conversion, closed on every path.
class Converter {
public:
    // A null code name yields the same -1 that iconv_open returns on failure, so Ok() covers both
    // cases.
    Converter(const char* to, const char* from)
        : m_cd(to && from ? iconv_open(to, from) : reinterpret_cast<iconv_t>(-1)) {}
    ~Converter() {
        if (Ok())
            iconv_close(m_cd);
    }
    // A copy would close the same descriptor twice.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool Ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // All `inLeft` bytes into the output, then the shift back to the initial
    // state; false when any of it fails or does not fit.
    bool Run(const char* in, size_t inLeft, char*& out, size_t& outLeft) {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        char* input = const_cast<char*>(in);
        // Success may be a positive count of inexact conversions, so only -1 counts as failure. A
        // multibyte character cut off at the end of the input also gives -1. The references move
        // `out` and `outLeft` past what was written, which the caller relies on.
        if (iconv(m_cd, &input, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) || inLeft != 0)
            return false;
        return iconv(m_cd, nullptr, nullptr, &out, &outLeft) != static_cast<size_t>(-1);
    }

private:
    iconv_t m_cd;
};

// The empty result: as many zero bytes as a terminator takes, within `size`.
void Clear(void* out, int size, size_t terminator) {
    // With a 3-byte buffer and a 4-byte terminator, only 3 bytes are cleared.
    if (out && size > 0)
        std::memset(out, 0, std::min(static_cast<size_t>(size), terminator));
}

// A length of -1 means the text ends at its NUL. Empty text gives false, so callers report it as a
// failure with an empty output.
bool InputLength(const char* text, int len, size_t& length) {
    if (!text || len < -1)
        return false;
    length = len == -1 ? std::strlen(text) : static_cast<size_t>(len);
    return length > 0;
}

// The wide text with its NUL into `size` bytes.
bool WideToNarrow(const char* toCode, const wchar_t* text, char* out, int size) {
    Clear(out, size, 1);
    if (!text || !*text || !out || size <= 0)
        return false;
    Converter converter(toCode, kWide);
    if (!converter.Ok())
        return false;
    char* o = out;
    size_t outLeft = static_cast<size_t>(size);
    // The NUL is converted along with the text, which is what terminates the output. "AB" goes in
    // as 12 bytes and needs 3 bytes of CP1250.
    if (!converter.Run(reinterpret_cast<const char*>(text), (std::wcslen(text) + 1) * sizeof(wchar_t), o, outLeft)) {
        Clear(out, size, 1);
        return false;
    }
    return true;
}

// `len` bytes (or up to the NUL) into `size` bytes, followed by a NUL of
// `terminator` bytes that must fit too.
bool NarrowTo(const char* toCode, const char* fromCode, const char* text, int len, void* out, int size,
              size_t terminator) {
    Clear(out, size, terminator);
    size_t length = 0;
    if (!InputLength(text, len, length) || !out || size <= 0)
        return false;
    Converter converter(toCode, fromCode);
    if (!converter.Ok())
        return false;
    char* o = static_cast<char*>(out);
    size_t outLeft = static_cast<size_t>(size);
    // Unlike WideToNarrow, the input here carries no NUL, so its room is checked afterwards. "ab"
    // to wide text fills 8 bytes: a size of 8 leaves 0 and fails, a size of 12 leaves exactly the
    // 4 needed.
    if (!converter.Run(text, length, o, outLeft) || outLeft < terminator) {
        Clear(out, size, terminator);
        return false;
    }
    std::memset(o, 0, terminator);
    return true;
}

qelstd::QELBasicString<wchar_t> ToWideString(const char* fromCode, const char* text, int len) {
    size_t length = 0;
    if (!InputLength(text, len, length))
        return qelstd::QELBasicString<wchar_t>();
    // Neither CP1250 nor UTF-8 gives more characters than bytes.
    std::vector<wchar_t> buffer(length + 1);
    // Three input bytes give 4 elements, or 16 bytes. The limit below keeps both this value and
    // the smaller `length` within the int parameters of NarrowTo.
    const size_t bytes = buffer.size() * sizeof(wchar_t);
    if (bytes > static_cast<size_t>(INT32_MAX))
        return qelstd::QELBasicString<wchar_t>();
    if (!NarrowTo(kWide, fromCode, text, static_cast<int>(length), buffer.data(), static_cast<int>(bytes), kWideNul))
        return qelstd::QELBasicString<wchar_t>();
    return qelstd::QELBasicString<wchar_t>(buffer.data());
}

}  // namespace

bool UnicodeToAnsi(const wchar_t* text, char* out, int size) {
    return WideToNarrow(kAnsi, text, out, size);
}

bool UnicodeToAnsi(const char* toCode, const wchar_t* text, char* out, int size) {
    return WideToNarrow(toCode, text, out, size);
}

bool UnicodeToUtf8(const wchar_t* text, char* out, int size) {
    return WideToNarrow(kUtf8, text, out, size);
}

// `size` counts bytes, not characters, here and in the other functions with wide output.
bool AnsiToUnicode(const char* text, wchar_t* out, int size) {
    return NarrowTo(kWide, kAnsi, text, -1, out, size, kWideNul);
}

bool AnsiToUnicode(const char* fromCode, const char* text, int len, wchar_t* out, int size) {
    return NarrowTo(kWide, fromCode, text, len, out, size, kWideNul);
}

bool Utf8ToUnicode(const char* text, wchar_t* out, int size) {
    return NarrowTo(kWide, kUtf8, text, -1, out, size, kWideNul);
}

bool Utf8ToUnicode(const char* text, int len, wchar_t* out, int size) {
    return NarrowTo(kWide, kUtf8, text, len, out, size, kWideNul);
}

bool Utf8ToAnsi(const char* text, int len, char* out, int size) {
    return NarrowTo(kAnsi, kUtf8, text, len, out, size, 1);
}

bool AnsiToAnsi(const char* toCode, const char* fromCode, const char* text, int len, char* out, int size) {
    return NarrowTo(toCode, fromCode, text, len, out, size, 1);
}

bool AnsiToUtf8(const char* text, int len, char* out, int size) {
    return NarrowTo(kUtf8, kAnsi, text, len, out, size, 1);
}

bool AnsiToUtf8(const char* fromCode, const char* text, int len, char* out, int size) {
    return NarrowTo(kUtf8, fromCode, text, len, out, size, 1);
}

qelstd::QELBasicString<wchar_t> AnsiToQELStringW(const char* text) {
    return ToWideString(kAnsi, text, -1);
}

qelstd::QELBasicString<wchar_t> Utf8ToQELStringW(const char* text) {
    return ToWideString(kUtf8, text, -1);
}

qelstd::QELBasicString<wchar_t> Utf8ToQELStringW(const char* text, int len) {
    return ToWideString(kUtf8, text, len);
}

}  // namespace Cardloft::Core
