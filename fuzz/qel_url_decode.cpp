// requires: qel_common
// URL decoding of arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qel_common/qel_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    char* decoded = QEL_URL_decode(text.c_str());
    size_t length = std::strlen(text.c_str());
    if (!decoded) {
        // Only a bad escape may fail.
        if (std::memchr(text.c_str(), '%', length) == nullptr)
            std::abort();
        return 0;
    }
    if (std::strlen(decoded) > length)
        std::abort();
    std::free(decoded);
    return 0;
}
