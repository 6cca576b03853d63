// requires: TolvaneLib
// GetValueFromPlist over arbitrary bytes: the first line of the input is the
// key (UTF-8), the rest the property-list file. Whatever the file and the
// key hold (quotes, brackets, XPath syntax, broken XML, other encodings),
// the answer is a text or empty, never an exception or a crash, and asking
// again gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "Tolvane/ProviderManager.h"
#include "Tolvane/Utils.h"

namespace {

struct Scratch {
    std::string path;
    Scratch() {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_plist_" + std::to_string(getpid()) + ".plist";
    }
    ~Scratch() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string key = newline == std::string::npos ? input : input.substr(0, newline);
    const std::string file = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    FILE* out = std::fopen(scratch.path.c_str(), "wb");
    if (!out)
        std::abort();
    if (!file.empty() && std::fwrite(file.data(), 1, file.size(), out) != file.size())
        std::abort();
    std::fclose(out);

    const qelstd::QELBasicString<wchar_t> wideKey = TolvaneLib::Utils::MultiByte2QELStringW(key.c_str(), 0, "UTF-8");
    try {
        const qelstd::QELBasicString<wchar_t> first = TolvaneLib::GetValueFromPlist(scratch.path.c_str(), wideKey);
        const qelstd::QELBasicString<wchar_t> second = TolvaneLib::GetValueFromPlist(scratch.path.c_str(), wideKey);
        if (first != second || first.size() > file.size())
            std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
