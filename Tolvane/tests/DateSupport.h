#pragma once
// Shared by the tests of date texts: the date command as oracle, in a zone
// and locale of the caller's choice, and the process's own time zone
// switched for a test's life.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tolvane_testing/common/Process.h"

namespace date_tests {

// The date command's output (without the final line break) in the zone and
// locale given.
inline std::string DateCommand(const std::vector<std::string>& arguments, const std::string& zone,
                               const std::string& locale = "C") {
    std::vector<std::string> argv = {"env", "TZ=" + zone, "LC_ALL=" + locale, "date"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = tolvane_testing::Run(argv);
    EXPECT_EQ(0, result.exitCode) << result.err;
    if (!result.out.empty() && result.out.back() == '\n')
        result.out.pop_back();
    return result.out;
}

// TZ set to the zone while the object lives, then restored.
class ScopedZone {
public:
    explicit ScopedZone(const std::string& zone) {
        const char* old = std::getenv("TZ");
        m_hadZone = old != nullptr;
        if (old)
            m_oldZone = old;
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~ScopedZone() {
        if (m_hadZone)
            setenv("TZ", m_oldZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    bool m_hadZone = false;
    std::string m_oldZone;
};

}  // namespace date_tests
