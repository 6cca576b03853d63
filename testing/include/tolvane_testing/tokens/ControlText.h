#pragma once
// The control texts of the test shared objects (the test PKCS#11 module,
// the PIN-dialog framework's stand-in): settings in, call records out.
// Header only: those objects link nothing of the test fixtures.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane_testing {

// The settings of a control text, one per line; ';' separates them as a
// newline does.
inline std::vector<std::string> SettingLines(const char* text) {
    std::string all(text ? text : "");
    std::replace(all.begin(), all.end(), ';', '\n');
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A number of a setting (decimal, or hexadecimal with 0x), with nothing
// after it.
inline std::optional<unsigned long long> SettingNumber(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (*end)
        return std::nullopt;
    return value;
}

// The rest of a setting line without its leading blanks.
inline std::string RestOfLine(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    size_t start = rest.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : rest.substr(start);
}

// A return value answered instead of running a function: `times` times
// (-1: always) after `skip` calls have passed.
struct Injection {
    unsigned long rv;
    long times;
    long skip;
};
using Injections = std::map<std::string, Injection>;

// "inject NAME RV [TIMES [SKIP]]" after its key word; false when it is not
// understood.
inline bool ParseInjection(std::istringstream& in, Injections& injections) {
    std::string name, rv;
    long times = -1, skip = 0;
    in >> name >> rv;
    if (!(in >> times))
        times = -1;
    else if (!(in >> skip))
        skip = 0;
    std::optional<unsigned long long> value = SettingNumber(rv);
    if (name.empty() || !value)
        return false;
    injections[name] = Injection{static_cast<unsigned long>(*value), times, skip};
    return true;
}

// Counts a call of `name` and gives the injected answer when one is due.
inline std::optional<unsigned long> InjectionDue(Injections& injections, const std::string& name) {
    auto found = injections.find(name);
    if (found == injections.end())
        return std::nullopt;
    Injection& injection = found->second;
    if (injection.skip > 0) {
        --injection.skip;
        return std::nullopt;
    }
    if (injection.times == 0)
        return std::nullopt;
    if (injection.times > 0)
        --injection.times;
    return injection.rv;
}

// The call record as text, one call per line, copied into `out` when `size`
// holds it with its terminator; returns the size it needs.
inline size_t CopyCallRecord(const std::vector<std::string>& calls, char* out, size_t size) {
    std::string text;
    for (const std::string& call : calls)
        text += call + "\n";
    if (out && size > text.size())
        std::memcpy(out, text.c_str(), text.size() + 1);
    return text.size() + 1;
}

}  // namespace tolvane_testing
