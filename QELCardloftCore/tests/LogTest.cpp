// The card core's log: the record form, the levels, the hex dump, rotation,
// the file's safety and records of many threads.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::Lines;
using tolvane_testing::ReadFile;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;

// "2024-03-05 07:08:09.123 | Info    | MgrcExt-core   | 4242-4243 | text"
const std::regex kRecord(
    R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) \| (Error  |Warning|Info   ) \| (.{14}) \| (\d+)-(\d+) \| (.*)$)");

struct LogFixture {
    TempDir dir;
    std::string file = dir.File("core.log");
    Log log;
    explicit LogFixture(LogLevel level = LogInfo) {
        log.SetFileName(file.c_str());
        log.SetLevel(level);
        log.SetApplication("MgrcExt-core");
    }
};

TEST(CoreLog, NewLogWritesNothing) {
    Log log;
    EXPECT_STREQ(log.GetApplication(), "              ");
    EXPECT_EQ(log.GetLevel(), LogOff);
    EXPECT_STREQ(log.GetFileName(), "");
    EXPECT_EQ(GetCoreLog(), &gLog);
    TempDir dir;
    log.SetFileName(dir.File("off.log").c_str());
    log.Error("not written");
    EXPECT_EQ(tolvane_testing::FileMode(dir.File("off.log")), -1);
}

TEST(CoreLog, HeaderCarriesClockProcessAndThread) {
    LogFixture f;
    const auto before = std::chrono::system_clock::now();
    f.log.Info("value %d and %s", 42, "text");
    const auto after = std::chrono::system_clock::now();
    const auto lines = Lines(f.file);
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kRecord)) << lines[0];
    EXPECT_EQ(m[8], "Info   ");
    EXPECT_EQ(m[9], "MgrcExt-core  ");
    EXPECT_EQ(std::stol(m[10]), getpid());
    EXPECT_EQ(std::stol(m[11]), gettid());
    EXPECT_EQ(m[12], "value 42 and text");
    struct tm parts {};
    parts.tm_year = std::stoi(m[1]) - 1900;
    parts.tm_mon = std::stoi(m[2]) - 1;
    parts.tm_mday = std::stoi(m[3]);
    parts.tm_hour = std::stoi(m[4]);
    parts.tm_min = std::stoi(m[5]);
    parts.tm_sec = std::stoi(m[6]);
    parts.tm_isdst = -1;
    const auto stamp =
        std::chrono::system_clock::from_time_t(mktime(&parts)) + std::chrono::milliseconds(std::stoi(m[7]));
    EXPECT_GE(stamp, std::chrono::time_point_cast<std::chrono::milliseconds>(before));
    EXPECT_LE(stamp, after);
}

TEST(CoreLog, LevelTable) {
    enum Call {
        CError,
        CWarning,
        CInfo,
        CDebug,
        CWrite1,
        CWrite2,
        CWrite3,
        CWrite4,
        CErrorData,
        CInfoData,
        CDebugData
    };
    struct Case {
        LogLevel configured;
        Call call;
        const char* written;  // level name, or null
    };
    const Case cases[] = {
        {LogWarning, CInfo, nullptr},      {LogWarning, CWarning, "Warning"}, {LogWarning, CError, "Error  "},
        {LogError, CWarning, nullptr},     {LogInfo, CInfo, "Info   "},       {LogDebug, CDebug, nullptr},
        {LogDebug, CWrite4, nullptr},      {LogDebug, CWrite3, "Info   "},    {LogInfo, CWrite1, "Error  "},
        {LogWarning, CWrite3, nullptr},    {LogWarning, CWrite2, "Warning"},  {LogOff, CError, nullptr},
        {LogError, CErrorData, "Error  "}, {LogWarning, CInfoData, nullptr},  {LogDebug, CDebugData, nullptr},
    };
    const uint8_t data[2] = {0x41, 0x42};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "configured " << c.configured << " call " << c.call);
        LogFixture f(c.configured);
        switch (c.call) {
        case CError:
            f.log.Error("m");
            break;
        case CWarning:
            f.log.Warning("m");
            break;
        case CInfo:
            f.log.Info("m");
            break;
        case CDebug:
            f.log.Debug("m");
            break;
        case CWrite1:
        case CWrite2:
        case CWrite3:
        case CWrite4:
            f.log.Write(static_cast<LogLevel>(c.call - CWrite1 + 1), "m");
            break;
        case CErrorData:
            f.log.ErrorData(data, 2, "m");
            break;
        case CInfoData:
            f.log.InfoData(data, 2, "m");
            break;
        case CDebugData:
            f.log.DebugData(data, 2, "m");
            break;
        }
        const auto lines = Lines(f.file);
        if (!c.written) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_FALSE(lines.empty());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, kRecord)) << lines[0];
        EXPECT_EQ(m[8], c.written);
        EXPECT_EQ(m[12], "m");
    }
}

TEST(CoreLog, ApplicationName) {
    Log log;
    log.SetApplication("ABCDEFGHIJKLMNOPQ");
    EXPECT_STREQ(log.GetApplication(), "ABCDEFGHIJKLMN");
    log.SetApplication("Core");
    EXPECT_STREQ(log.GetApplication(), "Core          ");
    log.SetApplication(nullptr);
    EXPECT_STREQ(log.GetApplication(), "Core          ");
}

// Twenty bytes give a full line and a short one padded to the full width;
// 0x7F and 0x80 show as ".", 0x99 as itself.
TEST(CoreLog, HexDump) {
    LogFixture f;
    const uint8_t data[20] = {'0', '1', '2', '3', '4', '5', '6',  '7',  '8',  '9',
                              'A', 'B', 'C', 'D', 'E', 'F', 0x7F, 0x80, 0x99, 'A'};
    f.log.InfoData(data, sizeof data, "dump");
    const auto lines = Lines(f.file);
    ASSERT_EQ(lines.size(), 3u);
    const std::string indent(19, ' ');
    const std::string first = indent + "0000   30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46   0123456789ABCDEF";
    const std::string second = indent + "0010   7F 80 99 41" + std::string(1 + 13 + 24, ' ') +
                               "  .."
                               "\x99"
                               "A";
    EXPECT_EQ(lines[1], first);
    EXPECT_EQ(lines[2], second);
    EXPECT_EQ(lines[1].size() - 16, lines[2].size() - 4);
    // A null pointer or a length of 0 gives no dump.
    f.log.InfoData(nullptr, 5, "none");
    f.log.InfoData(data, 0, "none");
    EXPECT_EQ(Lines(f.file).size(), 5u);
}

class CoreLogRotation : public testing::Test {
protected:
    void SetUp() override {
        m_folders.WriteSystem("[Core]\nMaxLogFileSize=1\nMaxLogBackups=3\n");
        gCfgCore.Load();
        ASSERT_EQ(gCfgCore.GetMaxLogBackups(), 3u);
    }
    void TearDown() override {
        unlink(m_folders.SystemFile().c_str());
        gCfgCore.Load();
    }
    cardloft_testing::SettingsFolders m_folders;
};

TEST_F(CoreLogRotation, OnlyFirstBackupExists) {
    LogFixture f;
    WriteFile(f.file, std::string(1048576, 'x'));
    WriteFile(f.file + ".bup1", "one");
    f.log.Info("over the limit");
    EXPECT_EQ(tolvane_testing::FileMode(f.file), -1);
    EXPECT_EQ(ReadFile(f.file + ".bup2"), "one");
    EXPECT_EQ(ReadFile(f.file + ".bup1").substr(0, 16), std::string(16, 'x'));
    EXPECT_EQ(tolvane_testing::FileMode(f.file + ".bup3"), -1);
    f.log.Info("next");
    EXPECT_EQ(Lines(f.file).size(), 1u);
}

TEST_F(CoreLogRotation, AllBackupsExist) {
    LogFixture f;
    WriteFile(f.file, std::string(1048576, 'x'));
    WriteFile(f.file + ".bup1", "one");
    WriteFile(f.file + ".bup2", "two");
    WriteFile(f.file + ".bup3", "three");
    f.log.Info("over the limit");
    EXPECT_EQ(tolvane_testing::FileMode(f.file), -1);
    EXPECT_EQ(ReadFile(f.file + ".bup3"), "two");
    EXPECT_EQ(ReadFile(f.file + ".bup2"), "one");
    const std::string rotated = ReadFile(f.file + ".bup1");
    EXPECT_EQ(rotated.find_first_not_of('x'), 1048576u);
    EXPECT_EQ(rotated.substr(rotated.size() - 16), " over the limit\n");
    EXPECT_EQ(tolvane_testing::FileMode(f.file + ".bup4"), -1);
}

TEST_F(CoreLogRotation, AtTheLimitNothingMoves) {
    LogFixture f;
    f.log.Info("short");
    EXPECT_EQ(Lines(f.file).size(), 1u);
    EXPECT_EQ(tolvane_testing::FileMode(f.file + ".bup1"), -1);
}

// Ten attempts, 10 ms apart: about 90 ms, and nothing is written.
TEST(CoreLog, EmptyFileNameDropsRecordsAfterRetries) {
    Log log;
    log.SetLevel(LogInfo);
    const auto start = std::chrono::steady_clock::now();
    log.Error("lost");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(85));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(CoreLog, NewFileHasMode0600) {
    tolvane_testing::ScopedUmask umask(0);
    LogFixture f;
    f.log.Error("created");
    EXPECT_EQ(tolvane_testing::FileMode(f.file), 0600);
}

TEST(CoreLog, SymbolicLinkIsNotFollowed) {
    LogFixture f;
    const std::string target = f.dir.File("target");
    WriteFile(target, "untouched");
    ASSERT_EQ(symlink(target.c_str(), f.file.c_str()), 0);
    f.log.Error("through the link");
    EXPECT_EQ(ReadFile(target), "untouched");
    EXPECT_TRUE(tolvane_testing::IsSymbolicLink(f.file));
}

// Another user's file at the path receives nothing: planted before the
// first record, or put there (or made another user's) after records went
// to a file of our own at the same path.
TEST(CoreLog, FileOfAnotherUserReceivesNothing) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const auto giveAway = [nobody](const std::string& path) {
        ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    };
    const struct {
        const char* what;
        bool recordFirst;
        std::function<void(LogFixture&)> plant;
    } cases[] = {
        {"planted before", false,
         [&](LogFixture& f) {
             WriteFile(f.file, "");
             giveAway(f.file);
         }},
        {"owner changed after a record", true,
         [&](LogFixture& f) {
             WriteFile(f.file, "");
             giveAway(f.file);
         }},
        {"swapped in after a record", true,
         [&](LogFixture& f) {
             const std::string other = f.dir.File("other");
             WriteFile(other, "");
             giveAway(other);
             ASSERT_EQ(rename(other.c_str(), f.file.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogFixture f;
        if (c.recordFirst) {
            f.log.Error("accepted");
            ASSERT_EQ(Lines(f.file).size(), 1u);
        }
        c.plant(f);
        const auto start = std::chrono::steady_clock::now();
        f.log.Error("refused");
        // Dropped at once, without the ten attempts.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        EXPECT_EQ(ReadFile(f.file), "");
    }
}

TEST(CoreLog, ThreadsLeaveWholeLines) {
    LogFixture f;
    constexpr int kThreads = 8;
    constexpr int kRecords = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&f, t] {
            for (int i = 0; i < kRecords; ++i)
                f.log.Warning("thread %d record %d %s", t, i, std::string(40, 'a' + t).c_str());
        });
    for (auto& thread : threads)
        thread.join();
    const auto lines = Lines(f.file);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
    const std::regex message(R"(thread (\d) record (\d+) ([a-h])\3{39})");
    std::vector<int> counts(kThreads, 0);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kRecord)) << line;
        const std::string text = m[12];
        std::smatch t;
        ASSERT_TRUE(std::regex_match(text, t, message)) << line;
        ++counts[std::stoi(t[1])];
    }
    for (int count : counts)
        EXPECT_EQ(count, kRecords);
}

}  // namespace
