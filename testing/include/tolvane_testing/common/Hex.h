#pragma once
// Hexadecimal texts of byte strings, for expected values in tests.
#include <cstddef>
#include <string>

namespace tolvane_testing {

// Two digits per byte, no separators.
std::string HexUpper(const void* bytes, size_t count);
std::string HexLower(const void* bytes, size_t count);
inline std::string HexUpper(const std::string& bytes) {
    return HexUpper(bytes.data(), bytes.size());
}
inline std::string HexLower(const std::string& bytes) {
    return HexLower(bytes.data(), bytes.size());
}

// The bytes of pairs of hex digits (either case); a trailing odd digit is
// ignored.
std::string FromHex(const std::string& hex);

// OpenSSL's colon-separated form ("AB:CD") as plain lower-case hex ("abcd").
std::string HexOfColons(const std::string& text);

}  // namespace tolvane_testing
