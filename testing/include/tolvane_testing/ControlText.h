#pragma once
// The control texts of the test shared objects (the test PKCS#11 module,
// the PIN-dialog framework's stand-in): settings in, call records out.
// Header only: those objects link nothing of the test fixtures.
#include <algorithm>
#include <cstring>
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
