// requires: qel_common
// INI lines and line/field splitting of outside text: the first byte is the
// separator, the rest the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qel_common/qel_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const char separator = static_cast<char>(data[0]);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // cut at an inner NUL by the C side

    // Outputs of exactly the documented room, so that overruns show.
    const size_t room = std::strlen(text.c_str()) + 1;
    std::vector<char> key(room), value(room);
    int found = QEL_Str_ParseIniLine(key.data(), value.data(), text.c_str(), separator);
    if (found != 0 && found != 1)
        std::abort();
    if (found && (key[0] == '\0' || std::strlen(key.data()) >= room || std::strlen(value.data()) >= room))
        std::abort();

    const char* cursor = text.c_str();
    while (char* line = QEL_Str_GetLine(nullptr, &cursor)) {
        std::vector<char> k(std::strlen(line) + 1), v(std::strlen(line) + 1);
        QEL_Str_ParseIniLine(k.data(), v.data(), line, '=');
        std::free(line);
    }
    const char sep[2] = {separator, '\0'};
    for (int n = 1; n <= 3; ++n)
        std::free(QEL_Str_GetPart(nullptr, text.c_str(), sep, n));
    return 0;
}
