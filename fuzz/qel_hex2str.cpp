// requires: qel_common
// Hexadecimal decoding of arbitrary text, and encode/decode round trips with
// a separator picked by the first byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qel_common/qel_codec.h"

// Decodes the input as hex text, then encodes its bytes after the first and decodes them back; any
// mismatch aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t count = 0;
    unsigned char* decoded = QEL_hex2str(text.c_str(), &count);
    if (decoded) {
        // Measured to the first zero byte, where the decoder's input ends: five characters such as
        // "0A:1B" allow at most two bytes.
        if (count == 0 || count * 2 > std::strlen(text.c_str()) || decoded[count] != 0)
            std::abort();
        std::free(decoded);
    }

    // The first byte only picks the separator (6 % 4 = 2 gives "\r\n"), so a second is needed as
    // payload.
    if (size < 2)
        return 0;
    static const char* const seps[] = {":", " ", "\r\n", nullptr};
    char* encoded = QEL_str2hex(data + 1, size - 1, seps[data[0] % 4]);
    if (!encoded)
        std::abort();
    // The decoder is not told the separator, so it must cope with each choice by itself.
    unsigned char* back = QEL_hex2str(encoded, &count);
    if (!back || count != size - 1 || std::memcmp(back, data + 1, count) != 0)
        std::abort();
    std::free(back);
    std::free(encoded);
    return 0;
}
