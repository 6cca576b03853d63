// Times texts and dump-file names under a fixed clock. This binary defines
// gettimeofday() and getrusage(), which take the place of the C library's
// for libTolvane.so as well (the executable comes first in symbol lookup),
// so that every time the tracer reads is chosen by the test.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "TracerSupport.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

// Keeps the time values that the replaced C library functions hand to the tracer, and checks the
// exact texts and file names that follow from them. While g_fake is set, both functions build
// their answers from these atomics; otherwise they ask the kernel for the real times. TracerClock
// sets start values and switches the fake on before each test, then ends the tracer before
// switching it off. A test moves the values between tracer calls, so each expected text can be
// worked out by hand. Forked children inherit the values as they stood at the fork.
std::atomic<bool> g_fake{false};
std::atomic<long long> g_wallUs{0};
// A separate value is needed for far-off times: 10^17 seconds would be 10^23 microseconds, more
// than a long long holds.
std::atomic<long long> g_wallSeconds{0};  // when non-zero: the wall time in whole seconds
std::atomic<long long> g_userUs{0};
std::atomic<long long> g_sysUs{0};

// Splits by division and remainder, so 61500000 gives 61 s and 500000 us. The input must not be
// negative, or tv_usec would be negative too.
timeval ToTimeval(long long us) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int gettimeofday(struct timeval* __restrict tv,
                                                                   void* __restrict) noexcept {
    if (g_fake) {
        *tv = ToTimeval(g_wallUs);
        if (g_wallSeconds) {
            tv->tv_sec = static_cast<time_t>(g_wallSeconds.load());
            tv->tv_usec = 0;
        }
        return 0;
    }
    // Goes through clock_gettime() because a call to gettimeofday() here would come straight back
    // to this function.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

extern "C" __attribute__((visibility("default"))) int getrusage(int who, struct rusage* usage) noexcept {
    // The raw system call avoids endless recursion, since the name getrusage now means this
    // function.
    if (!g_fake)
        return static_cast<int>(syscall(SYS_getrusage, who, usage));
    *usage = rusage{};
    // The who argument plays no part here: process and thread queries get the same CPU times.
    usage->ru_utime = ToTimeval(g_userUs);
    usage->ru_stime = ToTimeval(g_sysUs);
    return 0;
}

namespace {

using tracer_test::DumpMem;
using tracer_test::ListDir;

constexpr long long kSecond = 1000000;

// Microseconds since 1970 of a UTC date and time.
long long Utc(int year, int month, int day, int hour, int minute, int second, int micros) {
    tm t{};
    // struct tm counts years from 1900 and months from 0, so June 2021 is stored as 121 and 5.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm() reads the fields as UTC whatever TZ says; mktime() would shift the result with each
    // SetTz().
    return static_cast<long long>(timegm(&t)) * kSecond + micros;
}

class TracerClock : public tracer_test::TracerFixture {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // Remembers an unset TZ apart from an empty one, so that TearDown can restore either
        // state.
        m_hadTz = tz != nullptr;
        if (tz)
            m_tz = tz;
        SetTz("UTC0");
        g_wallUs = Utc(2021, 6, 2, 16, 40, 22, 123456);
        g_wallSeconds = 0;
        g_userUs = 0;
        g_sysUs = 0;
        // Switched on last, when no value of an earlier test is left to be read.
        g_fake = true;
    }
    void TearDown() override {
        // The tracer ends first, while the fake clock still answers; the real clock and time zone
        // come back afterwards.
        tracer_test::TracerFixture::TearDown();
        g_fake = false;
        if (m_hadTz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void SetTz(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // Takes over the returned name and frees it. A null result becomes "<null>", because a
    // std::string must not be built from a null pointer.
    std::string Dump() {
        char* name = qel_bt_dump(nullptr);
        std::string s = name ? name : "<null>";
        free(name);
        return s;
    }

    tolvane_testing::TempDir m_dir;
    bool m_hadTz = false;
    std::string m_tz;
};

TEST_F(TracerClock, TimesTextShowsWallAndCpuTimeSinceTheThreadStarted) {
    // The CPU time is not zero at the start, which shows that the tracer subtracts it: 800000 +
    // 700000 us less these 100000 gives the 1.400 expected below.
    g_userUs = 50000;
    g_sysUs = 50000;
    const long long start = g_wallUs;
    qel_bt_init(m_dir.Path().c_str(), "clk", nullptr, 1);
    struct Case {
        // Minutes and hours appear once they are needed, and hours are not turned into days: 90061
        // s is 25 h, 1 min and 1 s.
        long long wall;    // since start
        long long user;    // absolute
        long long sys;     // absolute
        const char* text;  // the record's times text
    } cases[] = {
        {0, 50000, 50000, "[0.000/0.000]"},
        {59900000, 50000, 50000, "[59.900/0.000]"},
        {61500000, 800000, 700000, "[1:1.500/1.400]"},  // user + system microseconds carry into seconds
        {600 * kSecond, 50000, 50000, "[10:0.000/0.000]"},
        {3599999999, 50000, 50000, "[59:59.999/0.000]"},
        {3630 * kSecond, 2400000, 1600001, "[1:0:30.000/3.900]"},
        {90061 * kSecond + 7000, 50000, 50000, "[25:1:1.007/0.000]"},
    };
    std::string expected = "*** thread 0 (TID=0)\n";
    for (const Case& c : cases) {
        g_wallUs = start + c.wall;
        g_userUs = c.user;
        g_sysUs = c.sys;
        qel_bt_msg("m");
        expected += std::string(c.text) + " m\n";
    }
    // The last 999 us are cut off, not rounded up: 3630.500999 s gives 3630500 ms.
    g_wallUs = start + 3630 * kSecond + 500999;
    EXPECT_EQ(qel_bt_elapsed_time(), 3630500);
    EXPECT_EQ(DumpMem(), expected + "*** retcode is 0");

    // Scopes show the same times text.
    QEL_BT_RECORD* a = qel_bt_enter_internal("a.c", 5, "A");
    qel_bt_leave(a, -1);
    std::string dump = DumpMem();
    EXPECT_NE(dump.find("<A @ a.c:5 [1:0:30.500/0.000]>\n</A [1:0:30.500/0.000]>\n"), std::string::npos) << dump;
}

TEST_F(TracerClock, DumpFilesAreNamedByLocalTimeAndNumberedWhenTaken) {
    SetTz("XYZ-2");  // two hours east of UTC, no daylight saving
    qel_bt_init(m_dir.Path().c_str(), "clk", nullptr, 0);
    // 16:40 UTC plus two hours is 18:40. The clock stands still, so each further dump wants the
    // same name and has to take a numbered suffix.
    const std::string base = m_dir.Path() + "/clk_2021-06-02_18-40-22-123_0";
    EXPECT_EQ(Dump(), base);
    EXPECT_EQ(Dump(), base + "-01");
    EXPECT_EQ(Dump(), base + "-02");
    for (const std::string& name : ListDir(m_dir.Path())) {
        struct stat sb;
        ASSERT_EQ(stat((m_dir.Path() + "/" + name).c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0600u) << name;
    }
}

TEST_F(TracerClock, DumpFileIsNeverWrittenThroughASymbolicLink) {
    tolvane_testing::TempDir other;
    const std::string victim = other.File("victim");
    const std::string absent = other.File("absent");
    tolvane_testing::WriteFile(victim, "victim");
    const std::string base = m_dir.Path() + "/clk_2021-06-02_16-40-22-123_0";
    // The first two candidate names are links, one to an existing file and one to a missing file.
    // Following the first would overwrite the victim, following the second would create a file.
    ASSERT_EQ(symlink(victim.c_str(), base.c_str()), 0);
    ASSERT_EQ(symlink(absent.c_str(), (base + "-01").c_str()), 0);

    qel_bt_init(m_dir.Path().c_str(), "clk", nullptr, 0);
    qel_bt_msg("secret-free text");
    EXPECT_EQ(Dump(), base + "-02");
    EXPECT_EQ(tolvane_testing::ReadFile(victim), "victim");
    struct stat sb;
    EXPECT_NE(stat(absent.c_str(), &sb), 0);
    // lstat() looks at the link itself, so this fails if the dump had replaced the link by a
    // regular file.
    ASSERT_EQ(lstat(base.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    EXPECT_NE(tolvane_testing::ReadFile(base + "-02").find("secret-free text"), std::string::npos);
}

TEST_F(TracerClock, AllNinetyNineNamesTakenGivesNull) {
    const std::string base = m_dir.Path() + "/clk_2021-06-02_16-40-22-123_0";
    tolvane_testing::WriteFile(base, "");
    // With the plain name this takes 98 names, which leaves "-98" as the one still free.
    for (int i = 1; i <= 97; ++i) {
        char suffix[8];
        snprintf(suffix, sizeof suffix, "-%02d", i);
        tolvane_testing::WriteFile(base + suffix, "");
    }
    qel_bt_init(m_dir.Path().c_str(), "clk", nullptr, 0);
    EXPECT_EQ(Dump(), base + "-98");  // the 99th and last name
    EXPECT_EQ(qel_bt_dump(nullptr), nullptr);
    EXPECT_EQ(ListDir(m_dir.Path()).size(), 99u);
}

TEST_F(TracerClock, WithoutALocalTimeTheNameSaysNotime) {
    qel_bt_init(m_dir.Path().c_str(), "clk", nullptr, 0);
    // Set after the tracer has started, so that the dump, not the start, meets the impossible
    // time.
    g_wallSeconds = 100000000000000000LL;  // a year beyond int: localtime_r fails
    EXPECT_EQ(Dump(), m_dir.Path() + "/clk_notime_0");
}

TEST_F(TracerClock, SignalDumpNamesMatchTheLocalTime) {
    // The signal handler breaks the time down without the time-zone code;
    // its names must agree with those of normal dumps.
    struct Case {
        const char* tz;
        // The cases cross a month's end in both directions: 23:30 on 29 February 2024 plus two
        // hours is 01:30 on 1 March. 2100 is no leap year, so 28 February is followed by 1 March
        // there.
        long long wall;
        const char* name;
    } cases[] = {
        {"UTC0", 0, "sig_1970-01-01_00-00-00-000_0"},
        {"XYZ-2", Utc(2024, 2, 29, 23, 30, 0, 500000), "sig_2024-03-01_01-30-00-500_0"},
        {"XYZ+5", Utc(2000, 3, 1, 2, 0, 0, 999999), "sig_2000-02-29_21-00-00-999_0"},
        {"UTC0", Utc(2100, 2, 28, 23, 59, 59, 1000), "sig_2100-02-28_23-59-59-001_0"},
        {"XYZ-1", Utc(2100, 2, 28, 23, 59, 59, 1000), "sig_2100-03-01_00-59-59-001_0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tolvane_testing::TempDir dir;
        auto outcome = tracer_test::RunChild([&] {
            SetTz(c.tz);
            g_wallUs = c.wall;
            qel_bt_init(dir.Path().c_str(), "sig", nullptr, 0);
            qel_bt_register_signal(SIGSEGV);
            // This dump takes the plain name. The handler then finds it in use and adds "-01",
            // provided it works out the same time.
            char* name = qel_bt_dump(nullptr);  // the normal path first
            free(name);
            raise(SIGSEGV);
        });
        ASSERT_TRUE(outcome.finished);
        ASSERT_TRUE(WIFSIGNALED(outcome.status));
        EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{c.name, std::string(c.name) + "-01"}));
        EXPECT_NE(tolvane_testing::ReadFile(dir.Path() + "/" + c.name + "-01")
                      .find("[0.000/0.000] !!!!!!!!!!!!!!!!!!!!! Signal 11 !!!!!!!!!!!!!!!!!!!!!\n"),
                  std::string::npos);
    }
}

}  // namespace
