/*
 * Covers the back end that logs into the qel_bt tracer, and LoggerImplBt, which feeds the same
 * tracer from the Log front end. Messages go in through either one and are read back as the
 * tracer's latest message or record, so a check has to follow its call before anything else is
 * traced. The fixture starts the tracer through Configure and ends it with Cleanup; the final test
 * does without it and expects nothing to be recorded. The file back end is set up beside the
 * tracer in one test to show that neither accepts the other's handles.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>

#include "QELLogging/Log.h"
#include "QELLogging/QEL_LogImpl.h"
#include "qel_bt/qel_bt.h"
#include "tolvane_testing/common/TempDir.h"

using Bt = QEL_LogImpl_qel_bt;
using File = QEL_LogImpl_SimpleFile;

namespace {

// Returns a copy, with an empty string for null, so a message can be kept and compared after later
// records are added.
std::string LastMsg() {
    const char* m = qel_bt_last_msg();
    return m ? m : "";
}

// Starts the tracer for this thread through the back end, with keep 1 so
// that closed scopes stay in the trace.
class TracerLogging : public ::testing::Test {
protected:
    void SetUp() override { Bt::Configure(Bt::LogWarning, dir.Path().c_str(), "trace", nullptr, 1, "C.UTF-8"); }
    void TearDown() override {
        Bt::Cleanup();
        File::Configure("", File::LogNone, nullptr);
    }
    tolvane_testing::TempDir dir;
};

// Both back ends have create functions of the same signature, so the one to use is passed in.
HLOGGER__* Create(bool (*create)(const wchar_t*, HLOGGER__**), const wchar_t* name) {
    HLOGGER__* h = nullptr;
    EXPECT_TRUE(create(name, &h));
    return h;
}

}  // namespace

TEST_F(TracerLogging, BackEndWritesMessageRecords) {
    HLOGGER__* h = Create(Bt::CreateLoggerFn, L"QELCrypt2.X509Chain");
    EXPECT_TRUE(Bt::IsWarningFn(h));
    EXPECT_FALSE(Bt::IsInfoFn(h));
    Bt::WarningFn(h, L"žluťoučký");
    std::string warning = LastMsg();
    Bt::InfoFn(h, L"below the level");
    Bt::DebugFn(h, L"below the level");
    // Info and Debug lie below the configured Warning level and must add no record, so the latest
    // message is still the warning.
    EXPECT_EQ(warning, LastMsg());
    Bt::ErrorFn(h, L"e");
    std::string error = LastMsg();
    Bt::DestroyLoggerFn(h);

    // The brackets are escaped because this text becomes part of the regular expressions below.
    std::string ids = "\\[" + std::to_string(getpid()) + "-" + std::to_string(gettid()) + "\\]";
    EXPECT_TRUE(std::regex_match(warning, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )" + ids +
                                                     " WARN  QELCrypt2.X509Chain - žluťoučký")))
        << warning;
    EXPECT_TRUE(std::regex_search(error, std::regex(ids + " ERROR QELCrypt2.X509Chain - e$"))) << error;
    EXPECT_EQ(0, qel_bt_is_err());  // the back end does not mark errors

    // Dump into a new file of the dump directory, with or without its name.
    char* name = nullptr;
    // Dump allocates the name and passes ownership to the caller, who releases it with free.
    Bt::Dump(nullptr, &name);
    ASSERT_NE(nullptr, name);
    EXPECT_TRUE(std::filesystem::exists(name)) << name;
    EXPECT_EQ(0, std::string(name).rfind(dir.Path(), 0)) << name;
    free(name);
    Bt::Dump(nullptr, nullptr);  // the name is freed (the leak checker would tell)
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        (void)e;
        ++files;
    }
    // Two calls, two files: the second dump does not overwrite the first.
    EXPECT_EQ(2u, files);
}

TEST_F(TracerLogging, HandlesOfTheTwoBackEndsAreKeptApart) {
    std::string log = dir.File("file.log");
    File::Configure(log.c_str(), File::LogDebug, nullptr);
    HLOGGER__* fileHandle = Create(File::CreateLoggerFn, L"F");
    HLOGGER__* btHandle = Create(Bt::CreateLoggerFn, L"B");
    HLOGGER__* unnamed = Create(Bt::CreateLoggerFn, nullptr);
    EXPECT_FALSE(Bt::CreateLoggerFn(L"x", nullptr));

    // Each handle is offered to the other back end, which must not find it, must answer false to
    // checks, and must ignore writes and destruction.
    EXPECT_EQ(nullptr, Bt::FromHandle(fileHandle));
    EXPECT_EQ(nullptr, File::FromHandle(btHandle));
    EXPECT_FALSE(Bt::IsFatalFn(fileHandle));
    EXPECT_FALSE(File::IsFatalFn(btHandle));
    std::string before = LastMsg();
    Bt::FatalFn(fileHandle, L"ignored");
    File::FatalFn(btHandle, L"ignored");
    Bt::DestroyLoggerFn(fileHandle);  // ignored: still a valid file logger
    File::DestroyLoggerFn(btHandle);
    EXPECT_EQ(before, LastMsg());
    // The file comes into being with the first accepted message, so its absence shows that the
    // tracer's handle wrote nothing here.
    EXPECT_FALSE(std::filesystem::exists(log));

    Bt::FatalFn(unnamed, L"u");
    EXPECT_NE(std::string::npos, LastMsg().find(" FATAL null - u"));
    // The handle still works, so the tracer's DestroyLoggerFn did not release it.
    File::FatalFn(fileHandle, L"f");
    EXPECT_TRUE(std::filesystem::exists(log));
    File::DestroyLoggerFn(fileHandle);
    Bt::DestroyLoggerFn(btHandle);
    Bt::DestroyLoggerFn(unnamed);
}

TEST_F(TracerLogging, ConfigureKeepsSettingsNotGivenAndSetsLocaleOnlyForALevel) {
    std::string saved = setlocale(LC_ALL, nullptr);
    setlocale(LC_ALL, "C");
    // Ends the tracer begun in SetUp, so that the next Configure starts again with null for
    // directory and names.
    Bt::Cleanup();
    Bt::Configure(Bt::LogNone, nullptr, nullptr, nullptr, 1, "C.UTF-8");
    EXPECT_STREQ("C", setlocale(LC_CTYPE, nullptr));
    // The directory given in SetUp is still the dump directory.
    char* name = nullptr;
    Bt::Dump(nullptr, &name);
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(0, std::string(name).rfind(dir.Path(), 0)) << name;
    free(name);
    Bt::Cleanup();
    // With a real level the locale is applied, and the character type is raised from "C" to UTF-8.
    Bt::Configure(Bt::LogDebug, nullptr, nullptr, nullptr, 1, "C");
    EXPECT_STREQ("C.UTF-8", setlocale(LC_CTYPE, nullptr));
    setlocale(LC_ALL, saved.c_str());
}

TEST_F(TracerLogging, LoggerImplBtMarksErrorsAndOpensScopes) {
    TolvanePrivat::LoggerImplBt bt;
    EXPECT_TRUE(bt.AddLevelStrings());
    bt.Log(TolvanePrivat::LOG_WARNING, L"warned");
    EXPECT_EQ("warned", LastMsg());
    // A warning leaves the tracer's error mark unset; the LOG_ERROR message further down sets it.
    EXPECT_EQ(0, qel_bt_is_err());

    {
        auto scope = bt.Enter("Card.cpp", 42, "Login", TolvanePrivat::LOG_DEBUG);
        // Fetched at once, because the next message would replace it as the latest record.
        QEL_BT_RECORD* enter = qel_bt_last();
        ASSERT_NE(nullptr, enter);
        EXPECT_EQ(QEL_BT_TYPE_ENTER, enter->type);
        EXPECT_STREQ("Login", enter->function);
        EXPECT_STREQ("Card.cpp", enter->file);
        EXPECT_EQ(42u, enter->line);
        bt.Log(TolvanePrivat::LOG_ERROR, L"failed");
        EXPECT_EQ(1, qel_bt_is_err());
        EXPECT_EQ("failed", LastMsg());
        // The error line comes before the message.
        QEL_BT_RECORD* mark = qel_bt_last()->prev;
        ASSERT_NE(nullptr, mark);
        ASSERT_NE(nullptr, mark->text);
        EXPECT_NE(nullptr, std::strstr(mark->text, "ERROR")) << mark->text;
    }
    // Written by the scope's destructor at the end of the block above, after the error records.
    QEL_BT_RECORD* leave = qel_bt_last();
    ASSERT_NE(nullptr, leave);
    EXPECT_EQ(QEL_BT_TYPE_LEAVE, leave->type);
    EXPECT_STREQ("Login", leave->function);

    // Through Log: prefixes apply.
    TolvanePrivat::Log::mLogger = &bt;
    TolvanePrivat::Log::mLevel = TolvanePrivat::LOG_DEBUG;
    TolvanePrivat::Log::Fatal() << "end " << 1;
    TolvanePrivat::Log::mLogger = nullptr;
    TolvanePrivat::Log::mLevel = TolvanePrivat::LOG_NONE;
    EXPECT_EQ("FATAL ERR: end 1", LastMsg());
}

TEST(TracerLoggingDormant, NothingHappensWithoutTheTracer) {
    TolvanePrivat::LoggerImplBt bt;
    bt.Log(TolvanePrivat::LOG_FATAL, L"x");
    { auto scope = bt.Enter("a.cpp", 1, "f", TolvanePrivat::LOG_DEBUG); }
    EXPECT_EQ(nullptr, qel_bt_last());
    // A non-null start value shows that Dump itself writes the null; the pointer is never
    // dereferenced.
    char* name = reinterpret_cast<char*>(1);
    Bt::Dump(nullptr, &name);
    EXPECT_EQ(nullptr, name);
}
