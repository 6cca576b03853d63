// requires: QELCertMgrcExtensions
// The core configuration editor's text edit over arbitrary ini text,
// section, key and value. Input: three length bytes (section, key, value),
// those three texts, then the ini text. Besides never crashing, the result
// is checked against a line-by-line model of the rules: the section is the
// first line starting with "[" SECTION "]" up to the next line starting with
// "["; the key's line is the first line of it starting with KEY "="; every
// line other than the edited or appended one stays byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "QELCertMgrcExtensions/IniText.h"

namespace {

using QELCertMgrcExtensions::IniEditResult;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
        lines.push_back(text.substr(start, at - start));
    lines.push_back(text.substr(start));
    return lines;
}

bool StartsWith(const std::string& line, const std::string& prefix) {
    return line.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWithCr(const std::string& line) {
    return !line.empty() && line.back() == '\r';
}

void Require(bool condition) {
    if (!condition)
        std::abort();
}

std::string Take(const uint8_t*& data, size_t& size, size_t length) {
    length = length < size ? length : size;
    std::string part(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const size_t lengths[3] = {data[0], data[1], data[2]};
    data += 3;
    size -= 3;
    const std::string section = Take(data, size, lengths[0]);
    const std::string key = Take(data, size, lengths[1]);
    const std::string value = Take(data, size, lengths[2]);
    const std::string before = Take(data, size, size);

    std::string text = before;
    const IniEditResult result = QELCertMgrcExtensions::SetIniValue(text, section, key, value);

    const std::string breaks("\r\n\0", 3);
    const bool bad = key.empty() || section.find_first_of(breaks) != std::string::npos ||
                     key.find_first_of(breaks) != std::string::npos || value.find_first_of(breaks) != std::string::npos;
    Require(bad == (result == IniEditResult::BadInput));
    if (bad) {
        Require(text == before);
        return 0;
    }

    // The model: where the section starts and ends, and its key line.
    const std::vector<std::string> old = Lines(before);
    const std::string header = "[" + section + "]";
    size_t headerLine = 0;
    while (headerLine < old.size() && !StartsWith(old[headerLine], header))
        ++headerLine;
    // An empty last "line" after a final newline is no line of the text.
    const bool finalNewline = !before.empty() && before.back() == '\n';
    if (headerLine == old.size() || (finalNewline && headerLine == old.size() - 1 && old.back().empty())) {
        Require(result == IniEditResult::NoSection);
        Require(text == before);
        return 0;
    }
    const size_t lastLine = finalNewline ? old.size() - 1 : old.size();  // one past the text's lines
    size_t end = headerLine + 1;
    while (end < lastLine && !StartsWith(old[end], "["))
        ++end;
    size_t keyLine = headerLine + 1;
    while (keyLine < end && !StartsWith(old[keyLine], key + "="))
        ++keyLine;

    const std::vector<std::string> now = Lines(text);
    const std::string assignment = key + "=" + value;
    if (keyLine < end) {
        Require(result == IniEditResult::Replaced);
        Require(now.size() == old.size());
        for (size_t i = 0; i < old.size(); ++i)
            if (i != keyLine)
                Require(now[i] == old[i]);
        Require(now[keyLine] == assignment + (EndsWithCr(old[keyLine]) ? "\r" : ""));
        return 0;
    }

    // Appended as the section's last line: before the next header, or at
    // the text's end.
    Require(result == IniEditResult::Appended);
    Require(now.size() == old.size() + 1);
    Require(now[end] == assignment || now[end] == assignment + "\r");
    for (size_t i = 0; i < old.size(); ++i) {
        const std::string& moved = now[i < end ? i : i + 1];
        if (i == end - 1 && end == lastLine && !finalNewline)
            // The text's last line gained the line end before the new line.
            Require(moved == old[i] || moved == old[i] + "\r");
        else
            Require(moved == old[i]);
    }
    return 0;
}
