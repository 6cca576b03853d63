// requires: TolvaneLib
// The date in a container name, for names from outside: the bytes as UTF-8
// and as raw wide characters (any 32-bit value). A name with a line break
// never has a date; a name that has one gives the time of its last
// "dd/mm/yyyy hh:mm:ss", which is also the date of that text alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Tolvane/Utils.h"
#include "fuzz_check.h"

namespace {

using TolvaneLib::Utils;

using fuzz_check::Check;

bool IsDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

// Start of the last "dd/dd/dddd dd:dd:dd", or npos.
size_t LastDate(const std::wstring& name) {
    static const wchar_t shape[] = L"00/00/0000 00:00:00";
    const size_t length = sizeof shape / sizeof shape[0] - 1;
    size_t found = std::wstring::npos;
    for (size_t at = 0; at + length <= name.size(); ++at) {
        bool match = true;
        for (size_t i = 0; i < length && match; ++i)
            match = shape[i] == L'0' ? IsDigit(name[at + i]) : name[at + i] == shape[i];
        if (match)
            found = at;
    }
    return found;
}

void CheckName(const std::wstring& name) {
    const time_t t = Utils::GetDateFromContainerName(name);
    const size_t at = LastDate(name);
    if (name.find_first_of(L"\n\r\u2028\u2029") != std::wstring::npos || at == std::wstring::npos) {
        Check(t == -1);
        return;
    }
    Check(t == Utils::GetDateFromContainerName(name.substr(at, 19)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A terminated copy: a length of 0 means "up to the zero byte".
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckName(Utils::MultiByte2WideChar(text.c_str(), text.size(), "UTF-8"));
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (!raw.empty())
        std::memcpy(&raw[0], data, raw.size() * sizeof(wchar_t));
    CheckName(raw);
    return 0;
}
