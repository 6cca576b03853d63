// requires: QELCardloftCore
// The card core's base64 decoder and RsaParam::SetFromBase64 over arbitrary
// text: the first input byte sets the output size (0 to 255 bytes, exactly
// that much heap, so a write past it is caught). A decoded result fits the
// buffer and encodes and decodes to the same bytes again; a key part never
// holds more than its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QELCardloftCore/KeyParam.h"
#include "QELCardloftCore/sc_base64.h"

using namespace Cardloft::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t outSize = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // cut at a NUL by the decoder
    unsigned char* out = outSize ? static_cast<unsigned char*>(std::malloc(outSize)) : nullptr;
    const int decoded = sc_base64_decode(text.c_str(), out, outSize);
    if (decoded > static_cast<int>(outSize) ||
        (decoded < 0 && decoded != SC_BASE64_ERROR_INVALID_CHARACTER && decoded != SC_BASE64_ERROR_BUFFER_TOO_SMALL))
        std::abort();
    if (decoded > 0) {
        const size_t lineLength = data[0] % 80;
        std::vector<char> encoded(2 * static_cast<size_t>(decoded) + 8);
        if (sc_base64_encode(out, static_cast<size_t>(decoded), encoded.data(), encoded.size(), lineLength) != 0)
            std::abort();
        std::vector<unsigned char> again(static_cast<size_t>(decoded));
        if (sc_base64_decode(encoded.data(), again.data(), again.size()) != decoded ||
            std::memcmp(again.data(), out, again.size()) != 0)
            std::abort();
    }
    std::free(out);

    // The same text, and its halves, as every part of a key.
    const std::string first = text.substr(0, text.size() / 2);
    RsaParam key;
    key.SetFromBase64(text.c_str(), first.c_str(), text.c_str(), first.c_str(), text.c_str(), first.c_str(),
                      text.c_str(), first.c_str());
    if (key.GetPLength() > 256 || key.GetQLength() > 256 || key.GetInverseQLength() > 256 || key.GetDPLength() > 256 ||
        key.GetDQLength() > 256 || key.GetExponentLength() > 3 || key.GetModulusLength() > 512 ||
        key.GetDLength() > 512)
        std::abort();
    return 0;
}
