// requires: qel_common
// Base64 decoding of arbitrary text, and encode/decode round trips of the
// same bytes under the line rules picked by the first byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qel_common/qel_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t count = 0;
    unsigned char* decoded = QEL_base64_decode(text.c_str(), &count);
    if (decoded) {
        size_t length = std::strlen(text.c_str());
        if (count > length / 4 * 3 + 3 || decoded[count] != 0)
            std::abort();
        std::free(decoded);
    }

    if (size < 2)
        return 0;
    static const char* const seps[] = {"\n", "\r\n", "", nullptr};
    unsigned lineLength = data[0] % 4 == 3 ? 0u : data[0];
    const char* sep = seps[data[0] % 4];
    char* encoded = QEL_base64_encode(data + 1, static_cast<long>(size - 1), lineLength, sep);
    if (!encoded)
        std::abort();
    unsigned char* back = QEL_base64_decode(encoded, &count);
    if (!back || count != size - 1 || std::memcmp(back, data + 1, count) != 0)
        std::abort();
    std::free(back);
    std::free(encoded);
    return 0;
}
