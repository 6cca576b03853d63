/*
 * Supplies the parts of a back end's log line, namely level names and a stamp of local time,
 * process and thread, and sets the process locale that wide output depends on.
 */
#include "LogImplCommon.h"

#include <clocale>
#include <cstring>
#include <ctime>
#include <langinfo.h>
#include <sys/time.h>
#include <unistd.h>

namespace QELLoggingInternal {

const wchar_t* BackEndLevelName(int level) {
    switch (level) {
    case 1:
        return L"FATAL";
    case 2:
        return L"ERROR";
    case 3:
        return L"WARN";
    case 4:
        return L"INFO";
    case 5:
        return L"DEBUG";
    default:
        return L"???";
    }
}

LineStamp MakeLineStamp() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct tm tm {};
    localtime_r(&now.tv_sec, &tm);
    LineStamp s;
    s.year = tm.tm_year + 1900;
    s.month = tm.tm_mon + 1;
    s.day = tm.tm_mday;
    s.hour = tm.tm_hour;
    s.minute = tm.tm_min;
    s.second = tm.tm_sec;
    s.millisecond = static_cast<int>(now.tv_usec / 1000);
    s.pid = static_cast<int>(getpid());
    s.tid = static_cast<int>(static_cast<uint32_t>(gettid()));
    return s;
}

void SetProcessLocale(const char* locale) {
    if (!locale)
        return;
    setlocale(LC_ALL, locale);
    // Asked only after setlocale, because nl_langinfo reports on the locale now in force. If that
    // call failed, the earlier locale is still active and is the one checked here.
    const char* codeset = nl_langinfo(CODESET);
    if (!codeset || std::strcmp(codeset, "UTF-8") != 0)
        setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace QELLoggingInternal
