// requires: QELStl
// Code-set conversion of arbitrary bytes: the first byte picks the source
// code set, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qelstd/QELUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const codes[] = {"UTF-8", "CP1250", "ASCII", "UTF-32LE", "no-such-code-set"};
    if (size == 0)
        return 0;
    const char* code = codes[data[0] % (sizeof codes / sizeof codes[0])];
    // A length of 0 means "up to the NUL": keep a terminated copy.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto wide = qelstd::Utils::MultiByte2WideChar(text.c_str(), text.size(), code);
    (void)wide.size();
    return 0;
}
