// requires: qel_common
// UTF-8 checks, copying, code-set conversion and escaping of outside text.
// The first byte picks the code sets and the copy limit; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qel_common/qel_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const sets[] = {"UTF-8",  "CP1250",     "ASCII", "UTF-32LE",
                                       "UTF-16", "ISO-8859-2", "char",  "no-such"};
    if (size == 0)
        return 0;
    const uint8_t pick = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* t = text.c_str();

    const int valid = QEL_Str_IsUTF8(t);
    const size_t limit = pick % 16;
    std::vector<char> out(limit + 1);
    const int copied = QEL_Str_StrncpyUTF8(out.data(), t, limit);
    if (std::strlen(out.data()) > limit || (valid && copied != 0))
        std::abort();

    std::free(QEL_Str_Convert(t, sets[pick & 7], sets[(pick >> 3) & 7]));
    std::free(QEL_Str_ConvertFromUTF8Ex(nullptr, t, sets[(pick >> 3) & 7], (pick & 0x40) ? "?" : nullptr,
                                        (pick & 0x80) != 0));
    std::free(QEL_Str_EscapeNagiosChars(t));
    std::free(QEL_Str_EscapeHtmlChars(t));
    std::free(QEL_Str_EscapeRegExpMetachars(t));
    std::free(QEL_Str_Trim(nullptr, t, nullptr));
    std::free(QEL_Str_Replace(nullptr, t, "a", "bcd"));
    return 0;
}
