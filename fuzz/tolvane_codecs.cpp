// requires: TolvaneLib
// Base64 and hexadecimal text from outside; the first byte picks the codec.
// Base64: decoding succeeds or throws TolvaneException 106, never gives more
// bytes than the text can hold, and what it gives encodes and decodes back
// under every line-break type. Hexadecimal: one byte per two characters (the
// last may be one), each the low byte of htoi of its piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "fuzz_check.h"

namespace {

using TolvaneLib::TolvaneException;
using TolvaneLib::Utils;

using fuzz_check::Check;

void Base64(const std::string& text) {
    qelstd::QELArray<unsigned char> bytes;
    size_t count = 0;
    try {
        count = Utils::Base64Decode(text.c_str(), bytes);
    } catch (const TolvaneException& e) {
        Check(e.GetErrorNumber() == 106 && bytes.IsEmpty());
        return;
    }
    Check(count == bytes.GetSize() && count <= std::strlen(text.c_str()) / 4 * 3 + 3);
    if (bytes.IsEmpty())
        return;
    for (auto type : {Utils::lbtNone, Utils::lbtCRLF, Utils::lbtLF}) {
        qelstd::QELBasicString<char> encoded;
        Check(Utils::Base64Encode(bytes, encoded, type) == encoded.size());
        qelstd::QELArray<unsigned char> back;
        Check(Utils::Base64Decode(encoded, back) == count && back == bytes);
    }
}

void Hex(const std::string& text) {
    std::vector<unsigned char> bytes = {0x5A};
    const int size = Utils::HexStr2Bin(text, bytes);
    if (text.empty()) {
        Check(size == 0 && bytes.size() == 1);
        return;
    }
    Check(static_cast<size_t>(size) == bytes.size() && bytes.size() == 1 + (text.size() + 1) / 2);
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        Check(bytes[i + 1] == (Utils::htoi(text.substr(2 * i, 2).c_str()) & 0xFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0)
        Base64(text);
    else
        Hex(text);
    return 0;
}
