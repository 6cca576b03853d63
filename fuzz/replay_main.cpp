// Feeds every file of the corpus folders given on the command line to the
// fuzz target once. Linked into the normal (sanitizer) test build so that the
// corpora run as regression tests without libFuzzer.
//
// An argument -dict=FILE names the target's libFuzzer dictionary: every line
// must read as libFuzzer reads one (empty, a # comment, or [name=]"value"
// with the escapes \\, \" and \xNN), else the replay fails, since libFuzzer
// would refuse to start with it; each entry is fed to the target as an input
// of its own too.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The entry of one dictionary line; false for a line libFuzzer refuses.
// `entry` stays empty for an empty or comment line.
bool ParseDictionaryLine(const std::string& line, std::vector<uint8_t>& entry) {
    entry.clear();
    size_t at = 0;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
        ++at;
    if (at == line.size() || line[at] == '#')
        return true;
    const size_t quote = line.find('"', at);
    if (quote == std::string::npos || line.size() < quote + 2 || line.back() != '"')
        return false;
    for (size_t i = quote + 1; i + 1 < line.size(); ++i) {
        if (line[i] != '\\') {
            entry.push_back(static_cast<uint8_t>(line[i]));
            continue;
        }
        if (++i + 1 >= line.size())
            return false;
        if (line[i] == '\\' || line[i] == '"') {
            entry.push_back(static_cast<uint8_t>(line[i]));
        } else if (line[i] == 'x' && i + 2 < line.size() && HexDigit(line[i + 1]) >= 0 && HexDigit(line[i + 2]) >= 0) {
            entry.push_back(static_cast<uint8_t>(HexDigit(line[i + 1]) * 16 + HexDigit(line[i + 2])));
            i += 2;
        } else {
            return false;
        }
    }
    return !entry.empty();
}

// Feeds the entries of the dictionary; false when it cannot be read or a
// line is refused (the line is reported).
bool ReplayDictionary(const std::string& path, size_t& count) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "dictionary %s cannot be read\n", path.c_str());
        return false;
    }
    std::string line;
    std::vector<uint8_t> entry;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (!ParseDictionaryLine(line, entry)) {
            std::fprintf(stderr, "%s:%zu: not a libFuzzer dictionary line\n", path.c_str(), number);
            return false;
        }
        if (!entry.empty()) {
            LLVMFuzzerTestOneInput(entry.data(), entry.size());
            ++count;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 0;
    const std::string dictOption = "-dict=";
    for (int i = 1; i < argc; ++i) {
        const std::string argument(argv[i]);
        if (argument.compare(0, dictOption.size(), dictOption) == 0) {
            if (!ReplayDictionary(argument.substr(dictOption.size()), count))
                return 1;
            continue;
        }
        std::filesystem::path p(argument);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else {
            files.push_back(p);
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return count ? 0 : 1;
}
