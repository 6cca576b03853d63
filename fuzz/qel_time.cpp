// requires: qel_common
// Time texts of certificates, CRLs and time stamps, and date texts read after
// a pattern. The input is "text" or "value\npattern". A time found for a
// GeneralizedTime without fraction must print back as that very text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "qel_common/qel_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char* text = input.c_str();

    const time_t t = QEL_Time_MakeGMTime(text);
    if (t < -1)
        std::abort();
    if (t != -1 && std::strlen(text) == 15 && !std::strchr(text, '.')) {
        struct tm tm;
        char back[64];
        if (SafeGMTime(&t, &tm) != 0)
            std::abort();
        std::snprintf(back, sizeof back, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (std::strcmp(back, text) != 0)
            std::abort();
    }

    const size_t split = input.find('\n');
    if (split != std::string::npos) {
        const std::string value = input.substr(0, split);
        const std::string pattern = input.substr(split + 1);
        if (QEL_Time_MakeGMTimeFmt(value.c_str(), pattern.c_str()) < -1)
            std::abort();
        (void)QEL_Time_MakeLocalTimeFmt(value.c_str(), pattern.c_str());
    }
    return 0;
}
