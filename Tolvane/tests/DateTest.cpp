// Dates and versions: date texts (the date command as oracle, also for the
// Czech and Slovak day and month names), day differences across day
// boundaries and the DST changes of Europe/Prague, the date in a container
// name, version comparison.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>

#include "DateSupport.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

using qelstd::QELBasicString;
using tolvane_testing::Needed;
using TolvaneLib::Utils;

namespace {

const bool kNeeds = tolvane_testing::RequireBeforeTests(
    {{Needed::Program, "date", "coreutils"}, {Needed::File, "/usr/share/zoneinfo/Europe/Prague", "tzdata"}});

constexpr const char kZone[] = "Europe/Prague";

// The date command's output in Europe/Prague and the locale given.
std::string Date(const std::vector<std::string>& arguments, const std::string& locale = "C") {
    return date_tests::DateCommand(arguments, kZone, locale);
}

// Seconds since 1970 of a local time in Europe/Prague, by the date command.
time_t At(const std::string& localTime) {
    return static_cast<time_t>(std::stoll(Date({"-d", localTime, "+%s"})));
}

// The process in Europe/Prague for the test's life.
class InPrague : public ::testing::Test {
private:
    date_tests::ScopedZone m_zone{kZone};
};

}  // namespace

TEST_F(InPrague, DateTexts) {
    const time_t times[] = {0,
                            At("2024-03-31 01:59:59"),
                            At("2024-03-31 03:00:00"),
                            At("2024-10-27 02:30:00"),
                            At("2024-12-31 23:59:59"),
                            At("2038-01-19 04:14:07"),
                            At("2100-02-28 12:00:00")};
    const struct {
        const char* key;
        const char* format;
    } keys[] = {{"short", "%d.%m.%Y %H:%M:%S"}, {"date", "%Y-%m-%d"},
                {"date2", "%d.%m.%Y"},          {"DATE", "%Y%m%d%H%M%S"},  // keys are compared exactly
                {"Short", "%Y%m%d%H%M%S"},      {"", "%Y%m%d%H%M%S"}};
    for (time_t t : times) {
        for (const auto& k : keys) {
            SCOPED_TRACE(std::to_string(t) + " " + k.key);
            const std::string at = "@" + std::to_string(t);
            EXPECT_EQ(Date({"-d", at, std::string("+") + k.format}), Utils::GetDateTimeStr(t, true, k.key, "cs_CZ"));
            EXPECT_EQ(Date({"-u", "-d", at, std::string("+") + k.format}),
                      Utils::GetDateTimeStr(t, false, k.key, "cs_CZ"));
        }
    }
    EXPECT_EQ("01.01.1970 00:00:00", Utils::GetDateTimeStr(0, false, "short", ""));
}

TEST_F(InPrague, LongDateTextsInCzechAndSlovak) {
    for (const char* locale : {"cs_CZ", "sk_SK", "en_US"}) {
        const std::string name = std::string(locale) + ".UTF-8";
        if (std::string(locale) != "en_US") {
            locale_t installed = newlocale(LC_TIME_MASK, name.c_str(), static_cast<locale_t>(nullptr));
            ASSERT_NE(nullptr, installed) << name << " is not generated: scripts/install-deps.sh generates it";
            freelocale(installed);
        }
        const std::string before = std::setlocale(LC_TIME, nullptr);
        for (const char* when : {"2024-01-01 08:05:09", "2024-03-31 12:00:00", "2024-05-15 23:59:59",
                                 "2024-08-20 00:00:00", "2024-12-24 18:30:00"}) {
            SCOPED_TRACE(name + " " + when);
            const time_t t = At(when);
            const std::string at = "@" + std::to_string(t);
            // A locale that is not installed (en_US here) formats in the
            // process's own locale, the C locale of this test.
            const std::string dateLocale = std::string(locale) == "en_US" ? "C" : name;
            EXPECT_EQ(Date({"-d", at, "+%A %d. %B %Y %H:%M:%S"}, dateLocale),
                      Utils::GetDateTimeStr(t, true, "long", locale));
            EXPECT_EQ(Date({"-u", "-d", at, "+%A %d. %B %Y %H:%M:%S"}, dateLocale),
                      Utils::GetDateTimeStr(t, false, "long", locale));
        }
        // The process's time locale is never switched.
        EXPECT_EQ(before, std::setlocale(LC_TIME, nullptr));
    }
}

TEST_F(InPrague, DiffTimeAcrossDaysAndDstChanges) {
    const struct {
        const char* first;
        const char* second;
        int days;
    } cases[] = {
        {"2024-01-10 12:00:00", "2024-01-11 11:00:00", 0},  // 23 hours
        {"2024-01-10 12:00:00", "2024-01-11 12:00:00", 1},
        {"2023-12-31 23:59:59", "2024-01-01 00:00:00", 0},  // a day boundary
        {"2024-03-31 00:00:00", "2024-04-01 00:00:00", 0},  // the spring DST day has 23 hours
        {"2024-03-30 00:00:00", "2024-04-01 00:00:00", 1},
        {"2024-10-27 00:00:00", "2024-10-28 00:00:00", 1},  // the autumn DST day has 25 hours
        {"2024-10-27 00:00:00", "2024-10-27 23:59:59", 1},
        {"2024-02-28 00:00:00", "2024-03-01 00:00:00", 2},   // leap day
        {"2024-01-01 00:00:01", "2024-01-01 00:00:00", -1},  // a second back
        {"2024-01-01 00:00:00", "2023-12-31 00:00:00", -1},
        {"2024-01-01 00:00:00", "2023-12-30 23:00:00", -2},
        {"2024-04-01 00:00:00", "2024-03-31 00:00:00", -1},  // 23 hours back
        {"2024-05-01 10:00:00", "2024-05-01 10:00:00", 0},
        {"2020-01-01 00:00:00", "2030-01-01 00:00:00", 3653},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " -> " + c.second);
        EXPECT_EQ(c.days, Utils::DiffTime(At(c.first), At(c.second)));
    }
}

TEST_F(InPrague, DateInContainerName) {
    const struct {
        const wchar_t* name;
        const char* localTime;  // null: no date
    } cases[] = {
        {L"Jan Novák 05/03/2024 10:20:30", "2024-03-05 10:20:30"},  // day before month
        {L"05/03/2024 10:20:30", "2024-03-05 10:20:30"},
        {L"a 01/02/2020 00:00:00 b 31/12/2023 23:59:59 c", "2023-12-31 23:59:59"},  // the last date
        {L"27/10/2024 12:00:00 after the DST change", "2024-10-27 12:00:00"},
        {L"15/07/2024 08:00:0012/12/2012 12:12:12", "2012-12-12 12:12:12"},
        {L"no date", nullptr},
        {L"", nullptr},
        {L"05/03/2024 10:20", nullptr},
        {L"5/3/2024 10:20:30", nullptr},
        {L"05-03-2024 10:20:30", nullptr},
        {L"05/03/2024 10:20:30\n", nullptr},  // "." matches no line break
        {L"x\r05/03/2024 10:20:30", nullptr},
        {L"٠٥/٠٣/٢٠٢٤ ١٠:٢٠:٣٠", nullptr},  // digits other than 0-9
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        EXPECT_EQ(c.localTime ? At(c.localTime) : static_cast<time_t>(-1),
                  Utils::GetDateFromContainerName(QELBasicString<wchar_t>(c.name)));
    }
    // A long name is scanned without deep recursion.
    QELBasicString<wchar_t> longName(200000, L'x');
    longName += L" 01/06/2024 09:00:00";
    EXPECT_EQ(At("2024-06-01 09:00:00"), Utils::GetDateFromContainerName(longName));
}

TEST(UtilsVersions, ParseAndCompare) {
    const struct {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"2.0", "10.0", true},        {"10.0", "2.0", false}, {"1.2.0", "1.2", false}, {"1.2", "1.2.0", true},
        {"1.2", "1.2.1", true},       {"1.9", "1.10", true},  {"1.10", "1.9", false},  {"1.2.3", "1.2.3", false},
        {"3", "2.9.9", false},        {"", "0", false},       {"", "0.1", true},       {"1.x.3", "1.0.4", true},
        {"4.5.6.7", "4.5.6.8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " < " + c.b);
        EXPECT_EQ(c.less, Utils::IsLessThanVersion(c.a, c.b));
    }
    const struct {
        const char* text;
        std::vector<int> before;
        std::vector<int> after;
    } parses[] = {
        {"1.2.3", {}, {1, 2, 3}},
        {"", {5, 5}, {0}},
        {"1.x.3", {7, 7, 7, 7}, {1, 0, 7}},  // parts after an unreadable one keep their value
        {"1..2", {9, 9, 9}, {1, 0, 9}},
        {"7.", {}, {7, 0}},
        {"12 .4", {}, {12, 0}},  // one character is skipped, then "." cannot be read
    };
    for (const auto& p : parses) {
        SCOPED_TRACE(p.text);
        qelstd::QELArray<int> parts(p.before);
        Utils::ParseVersionStr(parts, p.text);
        EXPECT_EQ(p.after, parts.GetVector());
    }
}

TEST(UtilsPaths, UserTempPath) {
    EXPECT_EQ("/tmp/", Utils::GetUserTempPath());
}
