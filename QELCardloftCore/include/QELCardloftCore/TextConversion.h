#pragma once
// Text conversions of the card core over iconv: wide text (4-byte wchar_t,
// UTF-32), UTF-8 and the "ANSI" code page CP1250 (or a named code page).
//
// Sizes are the output buffer's size in bytes; a length `len` is the input's
// byte count, -1 meaning up to its terminating NUL. The output is always
// NUL-terminated. Nothing throws: a null or empty input, an unknown code
// page, input that does not convert and an output buffer too small for the
// whole text all leave an empty result (the first output element NUL, when
// the buffer holds one) and return false. No conversion writes past `size`
// bytes.
#include "QELCardloftCore/CardloftCoreExport.h"
#include "qelstd/QELString.h"

namespace Cardloft::Core {

// Wide to narrow: the text with its NUL.
QELCARDLOFTCORE_EXPORT bool UnicodeToAnsi(const wchar_t* text, char* out, int size);
QELCARDLOFTCORE_EXPORT bool UnicodeToAnsi(const char* toCode, const wchar_t* text, char* out, int size);
QELCARDLOFTCORE_EXPORT bool UnicodeToUtf8(const wchar_t* text, char* out, int size);

// Narrow to wide: a wide NUL follows the text, so the buffer needs 4 bytes
// beyond the converted characters.
QELCARDLOFTCORE_EXPORT bool AnsiToUnicode(const char* text, wchar_t* out, int size);
QELCARDLOFTCORE_EXPORT bool AnsiToUnicode(const char* fromCode, const char* text, int len, wchar_t* out, int size);
QELCARDLOFTCORE_EXPORT bool Utf8ToUnicode(const char* text, wchar_t* out, int size);
QELCARDLOFTCORE_EXPORT bool Utf8ToUnicode(const char* text, int len, wchar_t* out, int size);

// Narrow to narrow: the buffer needs 1 byte beyond the converted text.
QELCARDLOFTCORE_EXPORT bool Utf8ToAnsi(const char* text, int len, char* out, int size);
QELCARDLOFTCORE_EXPORT bool AnsiToAnsi(const char* toCode, const char* fromCode, const char* text, int len, char* out,
                                       int size);
QELCARDLOFTCORE_EXPORT bool AnsiToUtf8(const char* text, int len, char* out, int size);
QELCARDLOFTCORE_EXPORT bool AnsiToUtf8(const char* fromCode, const char* text, int len, char* out, int size);

// Narrow to a wide string; empty for a null or empty text and on failure.
QELCARDLOFTCORE_EXPORT qelstd::QELBasicString<wchar_t> AnsiToQELStringW(const char* text);
QELCARDLOFTCORE_EXPORT qelstd::QELBasicString<wchar_t> Utf8ToQELStringW(const char* text);
QELCARDLOFTCORE_EXPORT qelstd::QELBasicString<wchar_t> Utf8ToQELStringW(const char* text, int len);

}  // namespace Cardloft::Core
