// requires: QELStl QELCertMgrcExtensions
// Code-set conversion of arbitrary bytes: the first byte picks the source
// code set, the rest is the text. The card-product extensions' form of the
// conversion must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QELCertMgrcExtensions/Utils.h"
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
    // Up to the first NUL, as the extensions' form reads it.
    if (QELCertMgrcExtensions::Utils::MultiByte2WideChar(text.c_str(), code) !=
        qelstd::Utils::MultiByte2WideChar(text.c_str(), 0, code))
        std::abort();
    return 0;
}
