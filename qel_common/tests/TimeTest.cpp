// Time helpers checked against GNU date: one batched `date -f -` call for UTC
// and one for a fixed local time zone.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qel_common/qel_time.h"
#include "tolvane_testing/common/Process.h"

namespace {

struct Civil {
    int y, mo, d, h, mi, s;
};

std::string DateLine(const Civil& c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.y, c.mo, c.d, c.h, c.mi, c.s);
    return buf;
}

// Runs `date -f -` over the lines and maps each date it accepted (as it
// prints it back) to its seconds since 1970. A line date rejects, or turns
// into another date, has no entry.
std::map<std::string, long long> AskDate(const std::set<std::string>& lines, bool utc) {
    std::string input;
    for (const auto& l : lines)
        input += l + "\n";
    std::vector<std::string> argv{"date"};
    if (utc)
        argv.push_back("-u");
    argv.insert(argv.end(), {"-f", "-", "+%Y-%m-%d %H:%M:%S|%s"});
    auto r = tolvane_testing::Run(argv, input);
    std::map<std::string, long long> result;
    std::istringstream out(r.out);
    std::string line;
    while (std::getline(out, line)) {
        auto bar = line.find('|');
        if (bar != std::string::npos)
            result[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
    }
    EXPECT_FALSE(result.empty()) << r.err;
    return result;
}

// What QEL_Time_MakeGMTime must give for a date: date's value when date
// accepts it and it is not before 1970, else -1.
long long ExpectedUtc(const std::map<std::string, long long>& oracle, const std::string& line) {
    auto it = oracle.find(line);
    return it != oracle.end() && it->second >= 0 ? it->second : -1;
}

int PivotYear(int yy) {
    return yy < 50 ? 2000 + yy : 1900 + yy;
}

TEST(Time, MakeGMTimeAgreesWithDateAcrossLeapDaysAndThePivot) {
    const int years[] = {1950, 1969, 1970, 1999, 2000, 2023, 2024, 2038, 2049, 2050, 2100, 2400, 9999};
    const int monthDays[][2] = {{1, 1}, {2, 28}, {2, 29}, {3, 1}, {4, 30}, {4, 31}, {12, 31}, {13, 1}, {0, 10}, {6, 0}};
    const int times[][3] = {{0, 0, 0}, {23, 59, 59}, {24, 0, 0}, {12, 60, 0}, {12, 0, 60}};
    std::vector<Civil> table;
    for (int y : years)
        for (const auto& md : monthDays)
            for (const auto& t : times)
                table.push_back({y, md[0], md[1], t[0], t[1], t[2]});

    std::set<std::string> lines;
    for (const auto& c : table) {
        lines.insert(DateLine(c));
        Civil pivoted = c;
        pivoted.y = PivotYear(c.y % 100);
        lines.insert(DateLine(pivoted));
    }
    auto oracle = AskDate(lines, true);
    ASSERT_EQ(oracle.at("2000-02-29 00:00:00"), 951782400);  // the oracle itself is sane

    int valid = 0;
    for (const auto& c : table) {
        char general[32], utc[32];
        std::snprintf(general, sizeof general, "%04d%02d%02d%02d%02d%02dZ", c.y, c.mo, c.d, c.h, c.mi, c.s);
        std::snprintf(utc, sizeof utc, "%02d%02d%02d%02d%02d%02dZ", c.y % 100, c.mo, c.d, c.h, c.mi, c.s);
        long long expected = ExpectedUtc(oracle, DateLine(c));
        valid += expected >= 0;
        EXPECT_EQ(QEL_Time_MakeGMTime(general), expected) << general;

        Civil pivoted = c;
        pivoted.y = PivotYear(c.y % 100);
        EXPECT_EQ(QEL_Time_MakeGMTime(utc), ExpectedUtc(oracle, DateLine(pivoted))) << utc;
    }
    EXPECT_GT(valid, 100);  // the table is not all rejections
}

TEST(Time, MakeGMTimeTextRules) {
    const long long leapNoon = 1709208000;  // 2024-02-29 12:00:00 UTC
    struct Case {
        const char* text;
        long long expected;
    } cases[] = {
        {"19700101000000Z", 0},        {"491231235959Z", 2524607999},     {"500101000000Z", -1},
        {"20240229120000Z", leapNoon}, {"20240229120000.5Z", leapNoon},   {"20240229120000.123456Z", leapNoon},
        {"20240229120000.", leapNoon}, {"99991231235959Z", 253402300799}, {"20230229120000Z", -1},
        {"2021010203040Z", -1},  // 14 characters
        {"20240229120000", -1},  // no Z
        {"20240229120000+", -1},       {"2024022912000aZ", -1},           {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QEL_Time_MakeGMTime(c.text), c.expected) << c.text;
    EXPECT_EQ(QEL_Time_MakeGMTime(nullptr), -1);

    // Texts of 50 characters or more are refused before the fraction is cut.
    std::string fraction49 = "20240229120000." + std::string(33, '0') + "Z";
    ASSERT_EQ(fraction49.size(), 49u);
    EXPECT_EQ(QEL_Time_MakeGMTime(fraction49.c_str()), leapNoon);
    EXPECT_EQ(QEL_Time_MakeGMTime((fraction49 + "0").c_str()), -1);
}

// What QEL_Time_MakeGMTime must give, from glibc alone: after the text
// rules (fraction cut, UTCTime century), the time t >= 0 whose gmtime_r form
// written as YYYYMMDDHHMMSSZ is the text, else -1. timegm normalises
// out-of-range fields, so only a valid date survives the round trip.
long long ByRoundTrip(const std::string& text) {
    std::string t = text.substr(0, text.find('.'));
    if (t.size() != text.size())
        t += 'Z';
    if (text.size() >= 50)
        return -1;
    if (t.size() == 13)
        t = (std::isdigit(static_cast<unsigned char>(t[0])) && std::isdigit(static_cast<unsigned char>(t[1])) &&
                     std::stoi(t.substr(0, 2)) < 50
                 ? "20"
                 : "19") +
            t;
    if (t.size() != 15 || t[14] != 'Z')
        return -1;
    for (int i = 0; i < 14; ++i)
        if (!std::isdigit(static_cast<unsigned char>(t[i])))
            return -1;
    struct tm fields = {};
    fields.tm_year = std::stoi(t.substr(0, 4)) - 1900;
    fields.tm_mon = std::stoi(t.substr(4, 2)) - 1;
    fields.tm_mday = std::stoi(t.substr(6, 2));
    fields.tm_hour = std::stoi(t.substr(8, 2));
    fields.tm_min = std::stoi(t.substr(10, 2));
    fields.tm_sec = std::stoi(t.substr(12, 2));
    const time_t seconds = timegm(&fields);
    struct tm back;
    if (seconds < 0 || !gmtime_r(&seconds, &back))
        return -1;
    char written[64];
    std::snprintf(written, sizeof written, "%04d%02d%02d%02d%02d%02dZ", back.tm_year + 1900, back.tm_mon + 1,
                  back.tm_mday, back.tm_hour, back.tm_min, back.tm_sec);
    return t == written ? seconds : -1;
}

// Many generated texts: valid times from 1970 to 9999 in both forms, with
// fractions, and the same texts with one field pushed out of its range or
// one character replaced.
TEST(Time, MakeGMTimeAgreesWithGlibcOnGeneratedTexts) {
    std::mt19937_64 random(20240229);
    std::uniform_int_distribution<long long> anyTime(0, 253402300799LL);  // up to 9999-12-31 23:59:59
    std::uniform_int_distribution<int> position(0, 14);
    const char replacements[] = "0123456789Z.+- a";
    struct Field {
        int at, width;
        const char* values[6];
    } const fields[] = {
        {0, 4, {"1969", "1970", "0000", "9999", "2000", "2100"}},
        {4, 2, {"00", "01", "02", "12", "13", "99"}},
        {6, 2, {"00", "28", "29", "30", "31", "32"}},
        {8, 2, {"00", "23", "24", "99", "12", "11"}},
        {10, 2, {"00", "59", "60", "99", "30", "01"}},
        {12, 2, {"00", "59", "60", "61", "99", "30"}},
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 40000; ++i) {
        const time_t t = static_cast<time_t>(anyTime(random));
        struct tm tm;
        ASSERT_TRUE(gmtime_r(&t, &tm));
        char general[32];
        std::snprintf(general, sizeof general, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        const std::string text = general;
        texts.push_back(text);
        texts.push_back(text.substr(2));               // UTCTime: the pivot decides the century
        texts.push_back(text.substr(0, 14) + ".25Z");  // fraction
        std::string field = text;                      // one field out of (or at the edge of) range
        const Field& f = fields[random() % 6];
        field.replace(static_cast<size_t>(f.at), static_cast<size_t>(f.width), f.values[random() % 6]);
        texts.push_back(field);
        texts.push_back(field.substr(2));
        std::string changed = text;  // one character replaced
        changed[static_cast<size_t>(position(random))] = replacements[random() % (sizeof replacements - 1)];
        texts.push_back(changed);
    }
    int found = 0;
    for (const std::string& text : texts) {
        const long long expected = ByRoundTrip(text);
        found += expected >= 0;
        ASSERT_EQ(QEL_Time_MakeGMTime(text.c_str()), expected) << text;
    }
    EXPECT_GT(found, 80000);  // both outcomes are well represented
    EXPECT_LT(found, 200000);
}

TEST(Time, PatternReadersAgreeWithDate) {
    time_t now = time(nullptr);
    struct tm nowTm;
    gmtime_r(&now, &nowTm);
    const int year = nowTm.tm_year + 1900;
    const std::string thisYearEnd = std::to_string(year) + "-12-31 23:59:00";
    const std::string lastYearEnd = std::to_string(year - 1) + "-12-31 23:59:00";
    const std::string thisYearStart = std::to_string(year) + "-01-01 00:00:00";

    struct Case {
        const char* value;
        const char* pattern;
        std::string date;  // empty: -1
    };
    const std::vector<Case> utcCases = {
        {"31.12.2020 23:59", "DD.MM.YYYY HH:MI", "2020-12-31 23:59:00"},
        {"05-mar-21", "DD-MMC-YY", "2021-03-05 00:00:00"},
        {"05-MAR-2021 10:11:12", "DD-MMC-YYYY HH:MI:SS", "2021-03-05 10:11:12"},
        {"20240229", "YYYYMMDD", "2024-02-29 00:00:00"},
        {"29.02.2023", "DD.MM.YYYY", ""},
        {"49/12/31", "YY/MM/DD", "2049-12-31 00:00:00"},
        {"50/01/01", "YY/MM/DD", ""},  // 1950
        {"2021", "YYYY", "2021-01-01 00:00:00"},
        {"31.12.2020", "DD.MM.YYYY HH", ""},
        {"05-xyz-21", "DD-MMC-YY", ""},
        {"01.01 00:00", "DD.MM HH:MI", thisYearStart},
    };
    const std::vector<Case> localCases = {
        {"15.07.2021 12:00", "DD.MM.YYYY HH:MI", "2021-07-15 12:00:00"},  // summer time
        {"15.01.21", "DD.MM.YY", "2021-01-15 00:00:00"},
        {"01.01.69", "DD.MM.YY", "2069-01-01 00:00:00"},
        {"01.01.70", "DD.MM.YY", "1970-01-01 00:00:00"},
        {"05-Mar-2021", "DD-MMC-YYYY", "2021-03-05 00:00:00"},
        {"31.04.2021", "DD.MM.YYYY", "2021-05-01 00:00:00"},  // normalised, not rejected
        {"01.01.2021", "DD.MM.YYYY HH", ""},
    };

    std::set<std::string> utcLines{thisYearEnd, lastYearEnd};
    for (const auto& c : utcCases)
        if (!c.date.empty())
            utcLines.insert(c.date);
    auto utc = AskDate(utcLines, true);
    for (const auto& c : utcCases) {
        long long expected = c.date.empty() ? -1 : ExpectedUtc(utc, c.date);
        EXPECT_EQ(QEL_Time_MakeGMTimeFmt(c.value, c.pattern), expected) << c.value << " / " << c.pattern;
    }
    // A date without a year is its latest occurrence that is not in the future.
    long long end = utc.at(thisYearEnd) <= now ? utc.at(thisYearEnd) : utc.at(lastYearEnd);
    EXPECT_EQ(QEL_Time_MakeGMTimeFmt("31.12 23:59", "DD.MM HH:MI"), end);

    const char* oldTz = std::getenv("TZ");
    std::string savedTz = oldTz ? oldTz : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // POSIX rule: no zone files needed
    tzset();
    std::set<std::string> localLines;
    for (const auto& c : localCases)
        if (!c.date.empty())
            localLines.insert(c.date);
    auto local = AskDate(localLines, false);
    for (const auto& c : localCases) {
        long long expected = c.date.empty() ? -1 : local.at(c.date);
        EXPECT_EQ(QEL_Time_MakeLocalTimeFmt(c.value, c.pattern), expected) << c.value << " / " << c.pattern;
    }
    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Time, TimevalSubtract) {
    struct Case {
        timeval x, y, diff;
        int negative;
    } cases[] = {
        {{5, 0}, {4, 999999}, {0, 1}, 0},
        {{4, 999999}, {5, 0}, {-1, 999999}, 1},
        {{10, 500000}, {3, 200000}, {7, 300000}, 0},
        {{3, 0}, {3, 0}, {0, 0}, 0},
    };
    for (const auto& c : cases) {
        timeval d{-7, -7};
        timeval y = c.y;
        EXPECT_EQ(QEL_Time_TimevalSubtract(&d, &c.x, &y), c.negative);
        EXPECT_EQ(d.tv_sec, c.diff.tv_sec);
        EXPECT_EQ(d.tv_usec, c.diff.tv_usec);
        EXPECT_EQ(y.tv_usec, c.y.tv_usec);  // y is left alone
        EXPECT_EQ(QEL_Time_TimevalSubtract(nullptr, &c.x, &c.y), c.negative);
    }
}

TEST(Time, SafeWrappers) {
    struct tm tm;
    time_t zero = 0;
    ASSERT_EQ(SafeGMTime(&zero, &tm), 0);
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(SafeLocalTime(&zero, &tm), 0);
    time_t huge = LLONG_MAX;
    EXPECT_EQ(SafeGMTime(&huge, &tm), -1);
    EXPECT_EQ(SafeLocalTime(&huge, &tm), -1);
}

}  // namespace
