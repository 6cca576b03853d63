// requires: qel_common
// Time texts of certificates, CRLs and time stamps, and date texts read after
// a pattern. The input is "text" or "value\npattern". A time found for a
// GeneralizedTime without fraction must print back as that very text, and
// a GeneralizedTime that is not found must be no valid date.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "qel_common/qel_time.h"

namespace {

// timegm of the fields of YYYYMMDDHHMMSSZ (out-of-range fields normalised),
// or -1 when the text is not 14 digits and "Z".
time_t TimeOfDigits(const char* text) {
    for (int i = 0; i < 14; ++i)
        if (text[i] < '0' || text[i] > '9')
            return -1;
    if (text[14] != 'Z')
        return -1;
    auto number = [text](int at, int width) {
        int value = 0;
        for (int i = at; i < at + width; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    struct tm fields = {};
    fields.tm_year = number(0, 4) - 1900;
    fields.tm_mon = number(4, 2) - 1;
    fields.tm_mday = number(6, 2);
    fields.tm_hour = number(8, 2);
    fields.tm_min = number(10, 2);
    fields.tm_sec = number(12, 2);
    return timegm(&fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char* text = input.c_str();

    const time_t t = QEL_Time_MakeGMTime(text);
    if (t < -1)
        std::abort();
    if (std::strlen(text) == 15 && !std::strchr(text, '.')) {
        // Found: the time prints back as the text. Not found: no time does,
        // which glibc's timegm tells for a text of digits and "Z".
        time_t candidate = t;
        if (t == -1)
            candidate = TimeOfDigits(text);
        struct tm tm;
        char back[64];
        if (candidate >= 0 && SafeGMTime(&candidate, &tm) == 0) {
            std::snprintf(back, sizeof back, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
            if ((std::strcmp(back, text) == 0) != (t != -1))
                std::abort();
        } else if (t != -1) {
            std::abort();
        }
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
