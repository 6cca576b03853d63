#include "internal/Password.h"

#include <cwchar>

namespace QELCrypt2Privat {

bool PasswordToAscii(const wchar_t* password, QELCrypt2Lib::CryptArray& out) {
    out.Cleanse();
    if (!password)
        return true;
    // Sized once: a buffer that grew would leave unwiped copies behind.
    out.reserve(std::wcslen(password) + 1);
    for (const wchar_t* c = password; *c; ++c) {
        if (*c < 0 || *c > 0x7F) {
            out.Cleanse();
            return false;
        }
        out.push_back(static_cast<unsigned char>(*c));
    }
    out.push_back('\0');
    return true;
}

}  // namespace QELCrypt2Privat
