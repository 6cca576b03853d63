#include "CryptoTestSupport.h"

#include <stdexcept>

#include "tolvane_testing/Hex.h"
#include "tolvane_testing/Process.h"
#include "tolvane_testing/Requirements.h"

namespace cardloft_testing {

Bytes BytesOf(const std::string& raw) {
    return Bytes(raw.begin(), raw.end());
}

std::string RawOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes FromHexBytes(const std::string& hex) {
    return BytesOf(tolvane_testing::FromHex(hex));
}

std::string HexOf(const Bytes& bytes) {
    return tolvane_testing::HexLower(bytes.data(), bytes.size());
}

std::string HexOf(const unsigned char* bytes, size_t count) {
    return tolvane_testing::HexLower(bytes, count);
}

Bytes Pattern(size_t count, unsigned seed) {
    Bytes bytes(count);
    unsigned state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    return bytes;
}

std::string PythonOutput(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult result = tolvane_testing::Run(argv);
    if (result.exitCode != 0)
        throw std::runtime_error("python3 failed: " + result.err);
    return result.out;
}

bool RequireCryptoOracles() {
    return tolvane_testing::RequireBeforeTests(
        {{tolvane_testing::Needed::Program, "openssl", "openssl"},
         {tolvane_testing::Needed::File, "/usr/bin/python3", "python3"},
         {tolvane_testing::Needed::PythonModule, "asn1crypto", "python3-asn1crypto"}});
}

}  // namespace cardloft_testing
