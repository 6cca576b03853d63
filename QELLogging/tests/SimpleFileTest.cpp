/*
 * Checks the back end that appends text lines to a file, using the static callbacks that a host
 * would call. Configure fixes the file and level for loggers created afterwards, CreateLoggerFn
 * hands out an opaque handle, and what is written through the handle is read back from disk and
 * matched against the line format. The configuration and the locale are process-wide: the fixture
 * resets file and level, while the locale test restores the locale itself. One test runs in a
 * child process to get an environment of its own, and the last one puts QEL_LogHelper on top of
 * the callbacks.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QELLogging/QEL_LogHelper.h"
#include "QELLogging/QEL_LogImpl.h"
#include "tolvane_testing/common/TempDir.h"

using Impl = QEL_LogImpl_SimpleFile;
using tolvane_testing::ReadFile;
using tolvane_testing::TempDir;

namespace {

// "2021-06-02 14:40:22,123 [pid-tid] LEVEL logger - text"
const std::regex kLine(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),\d{3} \[(\d+)-(-?\d+)\] (.{5}) (.*?) - (.*))");

// A file that does not exist gives an empty list, so tests can check that nothing was written
// without a separate case. The newline at the end of the file adds no empty entry.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(path))
        return lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The handle belongs to the caller, who returns it with DestroyLoggerFn.
HLOGGER__* Create(const wchar_t* name) {
    HLOGGER__* h = nullptr;
    EXPECT_TRUE(Impl::CreateLoggerFn(name, &h));
    return h;
}

class SimpleFileBackEnd : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the back end no longer names a file under dir when
    // dir goes.
    void TearDown() override { Impl::Configure("", Impl::LogNone, nullptr); }
    TempDir dir;
    // Must be declared after dir, because members are initialised in declaration order and this
    // one calls dir.
    std::string log = dir.File("test.log");
};

}  // namespace

TEST_F(SimpleFileBackEnd, LinesHaveTheFixedFormat) {
    Impl::Configure(log.c_str(), Impl::LogDebug, nullptr);
    HLOGGER__* h = Create(L"Tolvane.Tolvane_FLOG");
    Impl::FatalFn(h, L"one");
    Impl::ErrorFn(h, L"two");
    // kLine takes the logger name lazily and so stops at the first " - "; the dash inside the
    // message stays in the text group.
    Impl::WarningFn(h, L"three - with a dash");
    Impl::InfoFn(h, L"");
    Impl::DebugFn(h, L"five");
    Impl::DestroyLoggerFn(h);

    struct Expected {
        const char* level;
        const char* text;
    } expected[] = {
        {"FATAL", "one"}, {"ERROR", "two"}, {"WARN ", "three - with a dash"}, {"INFO ", ""}, {"DEBUG", "five"}};
    auto lines = Lines(log);
    ASSERT_EQ(5u, lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLine));
        EXPECT_EQ(std::to_string(getpid()), m[2].str());
        EXPECT_EQ(std::to_string(static_cast<int>(gettid())), m[3].str());
        EXPECT_EQ(expected[i].level, m[4].str());
        EXPECT_EQ("Tolvane.Tolvane_FLOG", m[5].str());
        EXPECT_EQ(expected[i].text, m[6].str());
        struct tm tm {};
        ASSERT_NE(nullptr, strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm));
        // Lets mktime find out whether daylight saving applies, which the line does not show.
        tm.tm_isdst = -1;
        EXPECT_LE(std::labs(mktime(&tm) - time(nullptr)), 2);  // local time
    }
    // WARN is padded so that the logger name starts in the same column.
    EXPECT_NE(std::string::npos, lines[2].find("] WARN  Tolvane.Tolvane_FLOG - "));

    struct stat st {};
    ASSERT_EQ(0, stat(log.c_str(), &st));
    // Only the owner may read and write the new file. The mask removes the file type bits from
    // st_mode.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

TEST_F(SimpleFileBackEnd, LevelOfTheLoggerFiltersChecksAndWrites) {
    for (int level = 0; level <= 5; ++level) {
        SCOPED_TRACE(level);
        std::string file = dir.File("level" + std::to_string(level) + ".log");
        Impl::Configure(file.c_str(), static_cast<Impl::LogLevel>(level), nullptr);
        HLOGGER__* h = Create(L"L");
        bool (*checks[])(HLOGGER__*) = {Impl::IsFatalFn, Impl::IsErrorFn, Impl::IsWarningFn, Impl::IsInfoFn,
                                        Impl::IsDebugFn};
        void (*writes[])(HLOGGER__*, const wchar_t*) = {Impl::FatalFn, Impl::ErrorFn, Impl::WarningFn, Impl::InfoFn,
                                                        Impl::DebugFn};
        for (int n = 1; n <= 5; ++n) {
            EXPECT_EQ(n <= level, checks[n - 1](h)) << "level " << n;
            // Written without asking the check first, so the write functions have to filter by
            // themselves.
            writes[n - 1](h, std::to_wstring(n).c_str());
        }
        Impl::DestroyLoggerFn(h);
        // At level 0 nothing is written, and Lines returns an empty list even if there is no file.
        auto lines = Lines(file);
        ASSERT_EQ(static_cast<size_t>(level), lines.size());
        // The last four characters are the separator " - " and the one-digit message.
        for (int n = 1; n <= level; ++n)
            EXPECT_EQ(" - " + std::to_string(n), lines[n - 1].substr(lines[n - 1].size() - 4));
    }
}

TEST_F(SimpleFileBackEnd, NamesHandlesAndLaterConfiguration) {
    Impl::Configure(log.c_str(), Impl::LogInfo, nullptr);
    HLOGGER__* unnamed = Create(nullptr);
    HLOGGER__* empty = Create(L"");
    // Without a place to store the handle, creation reports failure.
    EXPECT_FALSE(Impl::CreateLoggerFn(L"x", nullptr));

    // Reconfiguring affects only loggers created afterwards.
    std::string other = dir.File("other.log");
    Impl::Configure(other.c_str(), Impl::LogFatal, nullptr);
    HLOGGER__* later = Create(L"Later");
    // The two older loggers still write to the first file at level Info, although the current
    // configuration names another file and level Fatal. The same call on later is dropped.
    Impl::InfoFn(unnamed, L"a");
    Impl::InfoFn(empty, L"b");
    Impl::InfoFn(later, L"dropped");
    Impl::FatalFn(later, L"c");

    // Handles that are not records of this back end are ignored.
    uint64_t zeros[8] = {};
    // Unlike the zeros, this block starts with the real size of Impl and must be refused all the
    // same.
    uint64_t wrongMagic[8] = {sizeof(Impl), 0x4d2033b4};
    for (HLOGGER__* bad : {static_cast<HLOGGER__*>(nullptr), reinterpret_cast<HLOGGER__*>(zeros),
                           reinterpret_cast<HLOGGER__*>(wrongMagic)}) {
        // A refused handle goes through the lookup, a check, a write and the destruction; none of
        // them may crash or leave a line.
        EXPECT_EQ(nullptr, Impl::FromHandle(bad));
        EXPECT_FALSE(Impl::IsFatalFn(bad));
        Impl::FatalFn(bad, L"never");
        Impl::DestroyLoggerFn(bad);
    }
    EXPECT_NE(nullptr, Impl::FromHandle(later));
    for (HLOGGER__* h : {unnamed, empty, later})
        Impl::DestroyLoggerFn(h);

    auto lines = Lines(log);
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" INFO  null - a"));
    EXPECT_NE(std::string::npos, lines[1].find(" INFO  null - b"));
    lines = Lines(other);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" FATAL Later - c"));
}

TEST_F(SimpleFileBackEnd, UnopenableFileLosesTheMessageOnly) {
    // The directory does not exist yet, so the file cannot be opened. The message is lost
    // silently, and the back end does not create the directory.
    std::string sub = dir.File("missing");
    std::string file = sub + "/x.log";
    Impl::Configure(file.c_str(), Impl::LogDebug, nullptr);
    HLOGGER__* h = Create(L"A");
    Impl::ErrorFn(h, L"lost");
    EXPECT_FALSE(std::filesystem::exists(sub));
    std::filesystem::create_directory(sub);
    Impl::ErrorFn(h, L"next");  // the next message tries again
    Impl::DestroyLoggerFn(h);
    auto lines = Lines(file);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" - next"));

    // No file configured at all.
    Impl::Configure("", Impl::LogDebug, nullptr);
    h = Create(L"B");
    Impl::ErrorFn(h, L"nowhere");
    Impl::DestroyLoggerFn(h);
}

TEST_F(SimpleFileBackEnd, SymbolicLinkInPlaceOfTheFileIsRefused) {
    std::string target = dir.File("target");
    tolvane_testing::WriteFile(target, "keep\n");
    std::string link = dir.File("link.log");
    std::string dangling = dir.File("dangling.log");
    // The second link points at nothing; opening it with plain create semantics would make a new
    // file at its target.
    std::string danglingTarget = dir.File("created-through-link");
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    ASSERT_EQ(0, symlink(danglingTarget.c_str(), dangling.c_str()));
    for (const std::string& path : {link, dangling}) {
        Impl::Configure(path.c_str(), Impl::LogDebug, nullptr);
        HLOGGER__* h = Create(L"A");
        Impl::ErrorFn(h, L"must not land");
        Impl::DestroyLoggerFn(h);
    }
    // The existing target keeps its content, no file appears behind the dangling link, and the
    // link itself is not replaced by a regular file.
    EXPECT_EQ("keep\n", ReadFile(target));
    EXPECT_FALSE(std::filesystem::exists(danglingTarget));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(SimpleFileBackEnd, FileOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    tolvane_testing::WriteFile(log, "theirs\n");
    // Root can open the file whatever its permissions are, so the refusal has to come from a look
    // at the owner.
    ASSERT_EQ(0, chown(log.c_str(), 65534, 65534));
    Impl::Configure(log.c_str(), Impl::LogDebug, nullptr);
    HLOGGER__* h = Create(L"A");
    Impl::ErrorFn(h, L"must not land");
    Impl::DestroyLoggerFn(h);
    EXPECT_EQ("theirs\n", ReadFile(log));
}

TEST_F(SimpleFileBackEnd, ConcurrentWritersProduceWholeLines) {
    Impl::Configure(log.c_str(), Impl::LogDebug, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread has its own logger, but all of them append to the same file.
            HLOGGER__* h = Create((L"T" + std::to_wstring(t)).c_str());
            for (int i = 0; i < 50; ++i)
                Impl::InfoFn(h, (L"message " + std::to_wstring(i)).c_str());
            Impl::DestroyLoggerFn(h);
        });
    for (auto& t : threads)
        t.join();
    auto lines = Lines(log);
    // Four threads with 50 messages each make 200 lines. A torn or merged line would break this
    // count or the pattern match below.
    EXPECT_EQ(200u, lines.size());
    std::smatch m;
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        EXPECT_EQ("INFO ", m[4].str());
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(0u, m[6].str().rfind("message ", 0)) << line;
    }
}

TEST_F(SimpleFileBackEnd, LocaleIsSetOnlyForALevel) {
    // Copied into a string, because a later setlocale call may overwrite the storage behind the
    // returned pointer.
    std::string saved = setlocale(LC_ALL, nullptr);
    setlocale(LC_ALL, "C");
    // Starting from "C", level None must leave the locale alone, while level Error switches to the
    // one asked for.
    Impl::Configure(log.c_str(), Impl::LogNone, "C.UTF-8");
    EXPECT_STREQ("C", setlocale(LC_CTYPE, nullptr));
    Impl::Configure(log.c_str(), Impl::LogError, "C.UTF-8");
    EXPECT_STREQ("C.UTF-8", setlocale(LC_CTYPE, nullptr));
    // A locale whose character set is not UTF-8 gets a UTF-8 LC_CTYPE; the
    // other categories stay as asked.
    Impl::Configure(log.c_str(), Impl::LogError, "C");
    EXPECT_STREQ("C.UTF-8", setlocale(LC_CTYPE, nullptr));
    EXPECT_STREQ("C", setlocale(LC_NUMERIC, nullptr));
    setlocale(LC_ALL, saved.c_str());
}

// Run in a child process with an empty environment (no LANG) by the test
// below; disabled, so that a plain run of the binary leaves it out.
TEST(SimpleFileChild, DISABLED_WritesWideTextWithTheEnvironmentsLocale) {
    const char* file = getenv("QEL_LOGGING_CHILD_LOG");
    ASSERT_NE(nullptr, file);
    // Shows that the environment really is bare; with LANG set, the run would prove nothing about
    // the fallback.
    ASSERT_EQ(nullptr, getenv("LANG"));
    Impl::Configure(file, Impl::LogDebug, "");
    HLOGGER__* h = Create(L"Čeština");
    // Characters outside ASCII need a UTF-8 LC_CTYPE to be converted, and here Configure has to
    // provide it.
    Impl::InfoFn(h, L"Příliš žluťoučký kůň úpěl ďábelské ódy; Ľúbostný ôsmy");
    Impl::DestroyLoggerFn(h);
}

TEST_F(SimpleFileBackEnd, NonAsciiTextArrivesAsUtf8WithoutLang) {
    std::string env = "QEL_LOGGING_CHILD_LOG=" + log;
    std::string filter = "--gtest_filter=SimpleFileChild.DISABLED_WritesWideTextWithTheEnvironmentsLocale";
    // execve takes pointers to non-const char, hence arrays and string buffers instead of
    // literals.
    char disabled[] = "--gtest_also_run_disabled_tests";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), disabled, nullptr};
    // The log path is the child's whole environment, so no locale variable is inherited.
    char* envp[] = {env.data(), nullptr};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Starts this same test binary again. The strings were prepared before the fork, so the
        // child has only this call to make; _exit skips the parent's exit handlers if it fails,
        // and 127 then fails the status check.
        execve(self, argv, envp);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // A failed assertion in the child makes its exit status nonzero. If the filter matched no test
    // the status would be 0, but the line count below would catch that.
    ASSERT_EQ(0, WEXITSTATUS(status));
    auto lines = Lines(log);
    ASSERT_EQ(1u, lines.size());
    const std::string expected = " INFO  Čeština - Příliš žluťoučký kůň úpěl ďábelské ódy; Ľúbostný ôsmy";
    // Protects the subtraction below: with a shorter line it would wrap round and substr would
    // throw.
    ASSERT_GE(lines[0].size(), expected.size());
    EXPECT_EQ(expected, lines[0].substr(lines[0].size() - expected.size()));
}

TEST_F(SimpleFileBackEnd, BridgeOverTheBackEnd) {
    Impl::Configure(log.c_str(), Impl::LogDebug, nullptr);
    QEL_LogInterface table{};
    Impl::GetInterface(&table);
    // A null table must be tolerated.
    Impl::GetInterface(nullptr);
    // Interface and root name are set before the helper is created; its logger name is then the
    // two parts joined by a dot.
    TolvanePrivat::QEL_LogHelper::InitInterface(&table);
    TolvanePrivat::QEL_LogHelper::InitRootName(L"Tolvane");
    {
        TolvanePrivat::QEL_LogHelper flog(L"Tolvane_FLOG");
        EXPECT_TRUE(flog.IsDebug());
        flog.DebugFormat(L"version %ls, %d", L"1.0", 5);
        // Leaves no line in the file, so only the formatted message is expected.
        flog.DebugSecret(L"PIN 1234");
    }
    // Takes the interface away again after the helper is gone and while table still exists.
    TolvanePrivat::QEL_LogHelper::InitInterface(nullptr);
    auto lines = Lines(log);
    ASSERT_EQ(1u, lines.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLine));
    EXPECT_EQ("DEBUG", m[4].str());
    EXPECT_EQ("Tolvane.Tolvane_FLOG", m[5].str());
    EXPECT_EQ("version 1.0, 5", m[6].str());
}
