#pragma once
// Shared by the two built-in back ends.
#include <cstdint>

namespace QELLoggingInternal {

// "FATAL", "ERROR", "WARN", "INFO", "DEBUG"; "???" for any other level.
const wchar_t* BackEndLevelName(int level);

// The values of one log line's "%04i-%02i-%02i %02i:%02i:%02i,%03i [%d-%d]".
struct LineStamp {
    int year, month, day, hour, minute, second, millisecond;
    int pid;
    int tid;  // low 32 bits of the system thread id
};
LineStamp MakeLineStamp();

// setlocale(LC_ALL, locale); when the resulting character set is not UTF-8,
// LC_CTYPE falls back to "C.UTF-8" (wide text outside ASCII would otherwise
// be dropped on output). A null locale changes nothing.
void SetProcessLocale(const char* locale);

}  // namespace QELLoggingInternal
