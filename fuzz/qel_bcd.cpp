// requires: qel_common
// Packed decimal both ways over arbitrary input: the bytes as packed digits
// and the text as decimal digits. What decodes must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qel_common/qel_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* text = QEL_bcd2dec(data, size);
    if (text) {
        size_t count = 0;
        unsigned char* packed = QEL_dec2bcd(text, &count);
        if (!packed || count != size || std::memcmp(packed, data, size) != 0)
            std::abort();
        std::free(packed);
        std::free(text);
    }

    std::string digits(reinterpret_cast<const char*>(data), size);
    size_t count = 0;
    unsigned char* packed = QEL_dec2bcd(digits.c_str(), &count);
    if (packed) {
        size_t length = std::strlen(digits.c_str());
        if (count != (length + 1) / 2 || packed[count] != 0)
            std::abort();
        if (count) {
            char* back = QEL_bcd2dec(packed, count);
            // The text comes back as given, but for one leading zero of an even-length text.
            const char* expected = length % 2 == 0 && digits[0] == '0' ? digits.c_str() + 1 : digits.c_str();
            if (!back || std::strcmp(back, expected) != 0)
                std::abort();
            std::free(back);
        }
        std::free(packed);
    }
    return 0;
}
