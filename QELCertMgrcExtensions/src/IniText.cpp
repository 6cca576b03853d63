#include "QELCertMgrcExtensions/IniText.h"

namespace QELCertMgrcExtensions {

namespace {

bool StartsLineWith(const std::string& text, size_t at, const std::string& prefix) {
    return (at == 0 || text[at - 1] == '\n') && text.compare(at, prefix.size(), prefix) == 0;
}

// The start of the line after the one at `at`, or the text's size.
size_t NextLine(const std::string& text, size_t at) {
    const size_t newline = text.find('\n', at);
    return newline == std::string::npos ? text.size() : newline + 1;
}

bool MakesLines(const std::string& part) {
    return part.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

IniEditResult SetIniValue(std::string& text, const std::string& section, const std::string& key,
                          const std::string& value) {
    if (key.empty() || MakesLines(section) || MakesLines(key) || MakesLines(value))
        return IniEditResult::BadInput;

    const std::string header = "[" + section + "]";
    size_t line = 0;
    while (line < text.size() && !StartsLineWith(text, line, header))
        line = NextLine(text, line);
    if (line >= text.size())
        return IniEditResult::NoSection;

    // Added lines end as the header's line does (LF or CR LF).
    const size_t headerEnd = text.find('\n', line);
    const std::string lineEnd =
        headerEnd != std::string::npos && headerEnd > line && text[headerEnd - 1] == '\r' ? "\r\n" : "\n";
    const std::string assignment = key + "=";
    for (line = NextLine(text, line); line < text.size() && text[line] != '['; line = NextLine(text, line)) {
        if (!StartsLineWith(text, line, assignment))
            continue;
        const size_t valueStart = line + assignment.size();
        size_t valueEnd = text.find('\n', valueStart);
        if (valueEnd == std::string::npos)
            valueEnd = text.size();
        // A CRLF line end stays CRLF.
        if (valueEnd > valueStart && text[valueEnd - 1] == '\r')
            --valueEnd;
        text.replace(valueStart, valueEnd - valueStart, value);
        return IniEditResult::Replaced;
    }

    // `line` is the start of the next section's header, or the text's end.
    if (line < text.size())
        text.insert(line, assignment + value + lineEnd);
    else if (text.back() == '\n')
        text += assignment + value + lineEnd;
    else
        text += lineEnd + assignment + value;
    return IniEditResult::Appended;
}

}  // namespace QELCertMgrcExtensions
