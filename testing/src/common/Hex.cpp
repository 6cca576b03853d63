/*
 * Turns bytes into hex text and back, and normalises colon-separated hex to plain lower case.
 */
#include "tolvane_testing/common/Hex.h"

#include <cctype>
#include <cstdlib>

namespace tolvane_testing {

namespace {

// The high nibble comes first: byte 0x3A gives '3' (0x3A >> 4 = 3), then 'A' (0x3A & 15 = 10).
std::string Hex(const void* bytes, size_t count, const char* digits) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

}  // namespace

std::string HexUpper(const void* bytes, size_t count) {
    return Hex(bytes, count, "0123456789ABCDEF");
}

std::string HexLower(const void* bytes, size_t count) {
    return Hex(bytes, count, "0123456789abcdef");
}

std::string FromHex(const std::string& hex) {
    std::string out;
    // Only whole pairs are read, so "ABC" gives the single byte 0xAB and an empty string gives an
    // empty result.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

std::string HexOfColons(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ':')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace tolvane_testing
