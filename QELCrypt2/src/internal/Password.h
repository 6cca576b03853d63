#pragma once
// Passwords for OpenSSL: a wide password becomes ASCII bytes in a wiping
// buffer, so no copy of it outlives the call that needs it.
#include "QELCrypt2/CryptArray.h"

namespace QELCrypt2Privat {

// `password` as zero-terminated ASCII in `out` (replaced); false when a
// character lies outside ASCII. A null password leaves `out` empty and
// gives true (callers pass null on to OpenSSL); an empty one gives the
// single terminator.
bool PasswordToAscii(const wchar_t* password, QELCrypt2Lib::CryptArray& out);

// The text to hand to OpenSSL: null for an empty buffer (no password).
inline const char* PasswordText(const QELCrypt2Lib::CryptArray& ascii) {
    return ascii.empty() ? nullptr : reinterpret_cast<const char*>(ascii.data());
}

}  // namespace QELCrypt2Privat
