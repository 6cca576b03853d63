// The time stamp of the back ends' lines under a fixed clock. This binary
// defines gettimeofday(), which takes the place of the C library's for
// libTolvane.so as well (the executable comes first in symbol lookup).
#include <gtest/gtest.h>

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "QELLogging/QEL_LogImpl.h"
#include "qel_bt/qel_bt.h"
#include "tolvane_testing/common/TempDir.h"

namespace {
std::atomic<bool> g_fake{false};
// Microseconds since the epoch, in UTC; used only while g_fake is set.
std::atomic<long long> g_wallUs{0};
}  // namespace

// Default visibility keeps the symbol exported even if the build hides symbols, which the
// replacement depends on. Real time comes from clock_gettime, since calling gettimeofday here
// would recurse.
extern "C" __attribute__((visibility("default"))) int gettimeofday(struct timeval* __restrict tv,
                                                                   void* __restrict) noexcept {
    long long us = g_wallUs;
    if (!g_fake) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        us = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

namespace {

// timegm reads the fields as UTC whatever TZ says, whereas mktime would shift them. struct tm
// counts years from 1900 and months from 0, so June 2021 is stored as 121 and 5.
long long UtcMicros(int year, int month, int day, int hour, int minute, int second, int micros) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<long long>(timegm(&t)) * 1000000 + micros;
}

class BackEndClock : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied because later setenv calls may invalidate the pointer from getenv.
        // m_hadTz tells an unset TZ from an empty one, so TearDown can restore either.
        if (const char* tz = getenv("TZ"))
            m_tz = tz, m_hadTz = true;
        g_fake = true;
    }
    void TearDown() override {
        g_fake = false;
        QEL_LogImpl_SimpleFile::Configure("", QEL_LogImpl_SimpleFile::LogNone, nullptr);
        // Also covers a test that a failed ASSERT left before its own cleanup.
        qel_bt_cleanup();
        if (m_hadTz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void SetTz(const char* tz) {
        setenv("TZ", tz, 1);
        // localtime_r need not look at TZ again by itself, so the change is applied here.
        tzset();
    }
    std::string m_tz;
    bool m_hadTz = false;
};

// Local time, every field zero-filled, milliseconds truncated.
struct StampCase {
    // POSIX zone strings count hours west of Greenwich as positive. "XYZ+5" therefore turns 02:00
    // UTC on 1 March 2000 into 21:00 on the leap day before, and "XYZ-1" moves 23:05 into the next
    // year. 999999 microseconds must give 999, not round up to the next second.
    const char* tz;
    long long wall;
    const char* stamp;
} const kStamps[] = {
    {"UTC0", UtcMicros(2021, 6, 2, 14, 40, 22, 123456), "2021-06-02 14:40:22,123 "},
    {"XYZ+5", UtcMicros(2000, 3, 1, 2, 0, 0, 999999), "2000-02-29 21:00:00,999 "},
    {"XYZ-1", UtcMicros(1999, 12, 31, 23, 5, 9, 1999), "2000-01-01 00:05:09,001 "},
};

TEST_F(BackEndClock, SimpleFileLineStartsWithTheLocalTime) {
    for (const StampCase& c : kStamps) {
        SCOPED_TRACE(c.stamp);
        tolvane_testing::TempDir dir;
        const std::string log = dir.File("clock.log");
        SetTz(c.tz);
        g_wallUs = c.wall;
        QEL_LogImpl_SimpleFile::Configure(log.c_str(), QEL_LogImpl_SimpleFile::LogDebug, nullptr);
        HLOGGER__* h = nullptr;
        ASSERT_TRUE(QEL_LogImpl_SimpleFile::CreateLoggerFn(L"L", &h));
        QEL_LogImpl_SimpleFile::WarningFn(h, L"x");
        QEL_LogImpl_SimpleFile::DestroyLoggerFn(h);
        // The level name is padded to five characters before the separating space, hence two
        // spaces after WARN.
        const std::string expected = std::string(c.stamp) + "[" + std::to_string(getpid()) + "-" +
                                     std::to_string(static_cast<int>(gettid())) + "] WARN  L - x\n";
        EXPECT_EQ(tolvane_testing::ReadFile(log), expected);
    }
}

TEST_F(BackEndClock, TracerBackEndRecordStartsWithTheLocalTime) {
    for (const StampCase& c : kStamps) {
        SCOPED_TRACE(c.stamp);
        tolvane_testing::TempDir dir;
        SetTz(c.tz);
        g_wallUs = c.wall;
        QEL_LogImpl_qel_bt::Configure(QEL_LogImpl_qel_bt::LogDebug, dir.Path().c_str(), "clk", nullptr, 1, nullptr);
        HLOGGER__* h = nullptr;
        ASSERT_TRUE(QEL_LogImpl_qel_bt::CreateLoggerFn(L"L", &h));
        QEL_LogImpl_qel_bt::ErrorFn(h, L"x");
        QEL_LogImpl_qel_bt::DestroyLoggerFn(h);
        const char* text = qel_bt_last_msg();
        ASSERT_NE(text, nullptr);
        const std::string expected = std::string(c.stamp) + "[" + std::to_string(getpid()) + "-" +
                                     std::to_string(static_cast<int>(gettid())) + "] ERROR L - x";
        EXPECT_EQ(std::string(text), expected);
        // Ends the tracer before the temporary directory goes out of scope and lets the next case
        // start it in a new one. The text from qel_bt_last_msg has been compared by then.
        qel_bt_cleanup();
    }
}

}  // namespace
