// requires: qel_common
// Unescaping of distinguished-name text (RFC 2253 \XX and \c, and \xXX) and
// its conversion to a code set. The first byte picks the target, the
// substitution and the output mode; the rest is the escaped text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qel_common/qel_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const targets[] = {"UTF-8", "CP1250", "ASCII", "UTF-32LE", "ISO-8859-2", "char"};
    if (size == 0)
        return 0;
    const uint8_t pick = data[0];
    const char* to = targets[pick % 6];
    const char* replacement = (pick & 0x08) ? "?" : ((pick & 0x10) ? "<unknown>" : nullptr);
    const int hex = (pick & 0x20) != 0;
    const bool callerBuffer = (pick & 0x40) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t len = std::strlen(text.c_str());

    for (int mode = 0; mode < 4; ++mode) {
        char* plain = QEL_Str_ConvertEscToUtf8(nullptr, text.c_str(), mode);
        if (!plain || std::strlen(plain) > len)
            std::abort();  // never longer than the input
        std::free(plain);
    }

    using Fn = char* (*)(char*, const char*, const char*, const char*, int);
    for (Fn fn : {QEL_Str_ConvertFromRFC2253Ex, QEL_Str_ConvertFromRFC2253WithXEx}) {
        if (callerBuffer) {
            // The documented room: the length of the input and its terminator.
            std::unique_ptr<char[]> out(new char[len + 1]);
            char* r = fn(out.get(), text.c_str(), to, replacement, hex);
            if (r && r != out.get())
                std::abort();
        } else {
            std::free(fn(nullptr, text.c_str(), to, replacement, hex));
        }
    }
    std::free(QEL_Str_ConvertFromRFC2253(nullptr, text.c_str(), to));
    std::free(QEL_Str_ConvertFromRFC2253WithX(nullptr, text.c_str(), to));
    return 0;
}
