/*
 * Sends text through the Log front end into a logger built on a host callback table, then compares
 * the records that reached the host with the expected ones. The fixture installs the global logger
 * and threshold before a test and removes both afterwards, so a test that swaps Log::mLogger must
 * put it back. A streamed statement becomes one record when its stream ends, so records are read
 * only after that point.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "QELLogging/Log.h"
#include "tolvane_testing/common/RecordingLogger.h"

using namespace TolvanePrivat;
using tolvane_testing::LogRecord;
using tolvane_testing::RecordingLogger;
using Records = std::vector<LogRecord>;

namespace {

// The library's set-up: a LoggerImplQELInterface over the host table.
class LogStreams : public ::testing::Test {
protected:
    void SetUp() override { Install(&host.Table(), LOG_DEBUG); }
    void TearDown() override { Install(nullptr, LOG_NONE); }

    // Deletes the current logger before installing the next, so Log::mLogger must hold an owned
    // pointer or null on entry.
    void Install(const QEL_LogInterface* table, LogLevel level) {
        delete Log::mLogger;
        Log::mLogger = table ? new LoggerImplQELInterface(table) : nullptr;
        Log::mLevel = level;
    }

    // The logger gets a pointer to this object's table, so TearDown deletes the logger while the
    // fixture's members still exist.
    RecordingLogger host;
};

LogRecord Rec(int level, const wchar_t* text) {
    return {L"CppLog", level, text};
}

}  // namespace

TEST_F(LogStreams, ThresholdAndPrefixes) {
    EXPECT_EQ(std::vector<std::wstring>{L"CppLog"}, host.Created());  // no root name
    for (int threshold = 0; threshold <= 6; ++threshold) {
        SCOPED_TRACE(threshold);
        Log::mLevel = static_cast<LogLevel>(threshold);
        Log::Fatal() << "m";
        Log::Error() << "m";
        Log::Warning() << "m";
        Log::Info() << "m";
        Log::Debug() << "m";
        Records all = {Rec(1, L"FATAL ERR: m"), Rec(2, L"ERR: m"), Rec(3, L"WARN: m"), Rec(4, L"Info: m"),
                       Rec(5, L"Debug: m")};
        // Levels run from 1 (fatal) to 5 (debug), so threshold 2 keeps the first two records. The
        // cap stops threshold 6 from making resize append an empty record.
        all.resize(std::min(threshold, 5));
        EXPECT_EQ(all, host.Records());
        host.Clear();
    }
}

TEST_F(LogStreams, StreamedValues) {
    std::string narrow = "narrow";
    // A null char pointer prints as (null), the byte 0xe9 becomes the character U+00E9, and
    // std::endl adds a newline without splitting the record.
    Log::Info() << narrow << ' ' << L"wide" << ' ' << std::wstring(L"ws") << " " << 42 << " " << -1.5 << " "
                << static_cast<const char*>(nullptr) << " \xe9" << std::endl;
    EXPECT_EQ((Records{Rec(4, L"Info: narrow wide ws 42 -1.5 (null) \u00e9\n")}), host.Records());
}

TEST_F(LogStreams, NoLoggerMeansNothingIsWritten) {
    // Set aside, not deleted: TearDown frees this logger, so it has to be restored.
    LoggerImpl* saved = Log::mLogger;
    Log::mLogger = nullptr;
    Log::mLevel = LOG_ALL;
    Log::Fatal() << "x";
    Log::Dynamic(LOG_NONE) << "x";
    EXPECT_FALSE(Log::Debug().ShouldLog());
    Log::mLogger = saved;
    EXPECT_TRUE(host.Records().empty());
}

TEST_F(LogStreams, DynamicLevels) {
    Log::Dynamic(LOG_WARNING) << "w";
    // Each value yields a closed stream and one error record from Dynamic itself; the streamed
    // text is dropped.
    for (LogLevel bad : {LOG_NONE, LOG_ALL, static_cast<LogLevel>(-3)}) {
        LogStream s = Log::Dynamic(bad);
        EXPECT_FALSE(s.ShouldLog());
        s << "never";
    }
    Log::mLevel = LOG_FATAL;  // errors not admitted: the complaint is dropped too
    Log::Dynamic(LOG_ALL) << "never";
    const wchar_t* complaint = L"ERR: Unexpected level in Log::Dynamic";
    EXPECT_EQ((Records{Rec(3, L"WARN: w"), Rec(2, complaint), Rec(2, complaint), Rec(2, complaint)}), host.Records());
}

TEST_F(LogStreams, MovedStreamWritesOnce) {
    LogStream a = Log::Info();
    a << "part 1, ";
    // The text collected so far moves along with the right to write it, so what is streamed into a
    // afterwards disappears.
    LogStream b(std::move(a));
    EXPECT_FALSE(a.ShouldLog());
    a << "lost";
    b << "part 2";
    { LogStream gone(std::move(b)); }
    EXPECT_EQ((Records{Rec(4, L"Info: part 1, part 2")}), host.Records());
}

TEST_F(LogStreams, FunctionScopes) {
    // Opens a scope only when debug output is admitted and a logger exists. The scope's destructor
    // writes the exit line on return and on throw alike.
    auto run = [](bool fail) {
        std::unique_ptr<LoggerImpl::FuncScope> scope;
        if (Log::mLevel > LOG_INFO && Log::mLogger)
            scope = Log::mLogger->Enter("Provider.cpp", 120, "Open", LOG_DEBUG);
        Log::Info() << "working";
        if (fail)
            throw std::runtime_error("x");
    };
    run(false);
    EXPECT_THROW(run(true), std::runtime_error);
    Records one = {Rec(5, L"Debug: Start function Open at Provider.cpp:120"), Rec(4, L"Info: working"),
                   Rec(5, L"Debug: Exit function Open")};
    Records twice = one;
    twice.insert(twice.end(), one.begin(), one.end());
    EXPECT_EQ(twice, host.Records());

    // Scopes write through Log, so they obey the threshold.
    host.Clear();
    Log::mLevel = LOG_INFO;
    { auto scope = Log::mLogger->Enter("a.cpp", 1, "f", LOG_DEBUG); }
    { auto scope = Log::mLogger->Enter("a.cpp", 2, "g", LOG_INFO); }
    EXPECT_EQ((Records{Rec(4, L"Info: Start function g at a.cpp:2"), Rec(4, L"Info: Exit function g")}),
              host.Records());
}

TEST_F(LogStreams, QELInterfaceLoggerCallbacks) {
    LoggerImplQELInterface direct(&host.Table());
    // These calls bypass Log, so no prefix or threshold applies; -1, 0, 6 and 7 match no callback
    // and are dropped.
    for (int level = -1; level <= 7; ++level)
        direct.Log(static_cast<LogLevel>(level), L"t" + std::to_wstring(level));
    EXPECT_EQ((Records{Rec(1, L"t1"), Rec(2, L"t2"), Rec(3, L"t3"), Rec(4, L"t4"), Rec(5, L"t5")}), host.Records());
    host.Clear();

    // Missing callback, failing creation, no CreateLogger, no table: silent.
    QEL_LogInterface noWarning = host.Table();
    noWarning.Warning = nullptr;
    LoggerImplQELInterface partial(&noWarning);
    partial.Log(LOG_WARNING, L"x");
    // Only the missing callback is affected: this error is the single record expected at the end.
    partial.Log(LOG_ERROR, L"e");
    QEL_LogInterface noCreate = host.Table();
    noCreate.CreateLogger = nullptr;
    LoggerImplQELInterface uncreated(&noCreate);
    uncreated.Log(LOG_ERROR, L"x");
    LoggerImplQELInterface none(nullptr);
    none.Log(LOG_ERROR, L"x");
    host.SetCreateFails(true);
    LoggerImplQELInterface failed(&host.Table());
    failed.Log(LOG_ERROR, L"x");
    EXPECT_EQ((Records{Rec(2, L"e")}), host.Records());
}

TEST(LogLevelNames, LevelStringRep) {
    const char* names[] = {"NONE", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "ALL"};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(names[i], Log::LevelStringRep(static_cast<LogLevel>(i)));
    // Compares addresses, so repeated calls must return a reference to the same stored string.
    EXPECT_EQ(&Log::LevelStringRep(LOG_WARNING), &Log::LevelStringRep(LOG_WARNING));
    EXPECT_EQ("???", Log::LevelStringRep(static_cast<LogLevel>(7)));
}
