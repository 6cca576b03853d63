#pragma once
// The one wide-to-narrow conversion of the access layer, into a buffer that
// the caller provides, so that PIN bytes can be converted into memory that
// the caller wipes.
#include <cstddef>

namespace QELCertMgrcPrivat {

// Converts the wide text up to its first zero character, with that zero,
// from iconv's "WCHAR_T" to `code` in one call. `out` must hold
// 4 * wcslen(text) + 4 bytes. Returns the number of bytes before the first
// zero byte of the result, or -1 when iconv cannot open the code set or
// convert the text. Nothing but `out` is written.
long WideToMultiByteInto(const wchar_t* text, const char* code, char* out, size_t outSize);

// Room WideToMultiByteInto needs for a text of `length` characters.
inline size_t MultiByteRoom(size_t length) {
    return 4 * length + 4;
}

}  // namespace QELCertMgrcPrivat
