/*
 * Exercises the QELLog front end: level filtering, streamed statements, function scopes, logger
 * ownership and the text utilities. The fixture's tests install a recording logger, act through
 * the global front end and drain the logger with Take, so a comparison sees only what arrived
 * since the last drain. Logger and threshold are process-wide, so the fixture sets both before a
 * test and clears them afterwards. The prefix, escaping and time tests call their functions
 * directly and install no logger.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QELLogging/QELLog.h"

using QELLog::LogLevel;

namespace {

// One recorded call to Log. The equality and output operators let EXPECT_EQ compare whole lists
// and print readable differences.
struct Message {
    LogLevel level;
    std::string text;
    bool operator==(const Message& o) const { return level == o.level && text == o.text; }
};
std::ostream& operator<<(std::ostream& out, const Message& m) {
    return out << m.level << ":" << m.text;
}
using Messages = std::vector<Message>;

// Records what the front end hands over; counts its own destruction.
class TestLogger : public QELLog::LoggerImpl {
public:
    // A null counter turns the counting off.
    explicit TestLogger(std::atomic<int>* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~TestLogger() override {
        if (m_destroyed)
            ++*m_destroyed;
    }
    void Log(LogLevel level, const std::string& text) override {
        // Several threads may log into one instance at once, so the list is touched only under the
        // lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back({level, text});
    }
    Messages Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        Messages out;
        // The swap hands over the messages and leaves the list empty, so they are not reported
        // twice.
        out.swap(m_messages);
        return out;
    }

private:
    std::atomic<int>* m_destroyed;
    std::mutex m_mutex;
    Messages m_messages;
};

class QELLogFrontEnd : public ::testing::Test {
protected:
    void SetUp() override {
        logger = new TestLogger;
        QELLog::SetLogger(logger);  // the front end owns it
        QELLog::SetLevel(LogLevel::Debug);
    }
    void TearDown() override {
        QELLog::SetLevel(LogLevel::None);
        QELLog::SetLogger(nullptr);
    }
    // Borrowed from the front end: once another logger is installed and the last open statement or
    // scope lets go, this pointer dangles.
    TestLogger* logger = nullptr;
};

// Also makes values that are no valid level, such as 9 or 255, for the tests of bad input.
LogLevel L(int n) {
    return static_cast<LogLevel>(n);
}

}  // namespace

TEST_F(QELLogFrontEnd, ThresholdAdmitsLevelsUpToItAndNeverSecret) {
    for (int threshold = 0; threshold <= 7; ++threshold) {
        SCOPED_TRACE(threshold);
        QELLog::SetLevel(L(threshold));
        QELLog::Fatal() << "1";
        QELLog::Error() << "2";
        QELLog::Warning() << "3";
        QELLog::Info() << "4";
        QELLog::Debug() << "5";
        QELLog::Secret() << "PIN 1234";
        QELLog::Dynamic(LogLevel::Secret) << "PIN 1234";
        Messages expected;
        // Threshold 2 expects "1" and "2". The list stops at 5 even for thresholds 6 and 7,
        // because neither Secret statement may leave a message.
        for (int level = 1; level <= std::min(threshold, 5); ++level)
            expected.push_back({L(level), std::to_string(level)});
        EXPECT_EQ(expected, logger->Take());
    }
}

TEST_F(QELLogFrontEnd, StatementIsOneMessageOfStreamedValues) {
    QELLog::Debug() << "x";
    // Levels stream by name; 9 has none and appears as Unknown (9). The newline from std::endl
    // stays inside the one message.
    QELLog::Info() << "n=" << 42 << ' ' << 1.5 << " " << std::string("s") << " " << LogLevel::Warning << " " << L(9)
                   << std::endl;
    EXPECT_EQ((Messages{{LogLevel::Debug, "x"}, {LogLevel::Info, "n=42 1.5 s Warning Unknown (9)\n"}}), logger->Take());

    // The front end gives up the fixture's logger here, so the logger member must not be used
    // again in this test.
    QELLog::SetLogger(nullptr);
    EXPECT_FALSE(QELLog::HasSetLogger());
    QELLog::Error() << "to nobody";  // no logger: nothing happens
}

TEST_F(QELLogFrontEnd, InvalidLevelsAreReportedAndIgnored) {
    // The lambdas capture nothing and so convert to plain function pointers. SetLevel reports with
    // blanketLevelsValid true, as 0 and 7 are accepted as thresholds; Dynamic and Enter need the
    // level of a single message and refuse both.
    struct Case {
        void (*act)();
        const char* report;
    } cases[] = {
        {[] { QELLog::SetLevel(L(9)); }, "Invalid LogLevel specified: 9. blanketLevelsValid: true"},
        {[] { QELLog::SetLevel(L(255)); }, "Invalid LogLevel specified: 255. blanketLevelsValid: true"},
        {[] { QELLog::Dynamic(L(0)) << "lost"; }, "Invalid LogLevel specified: 0. blanketLevelsValid: false"},
        {[] { QELLog::Dynamic(L(7)) << "lost"; }, "Invalid LogLevel specified: 7. blanketLevelsValid: false"},
        {[] { EXPECT_EQ(nullptr, QELLog::Enter("a.c", 1, "f", L(0))); },
         "Invalid LogLevel specified: 0. blanketLevelsValid: false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        c.act();
        // The report is the only message: text streamed at an invalid level is lost.
        EXPECT_EQ((Messages{{LogLevel::Error, c.report}}), logger->Take());
    }
    // The threshold stayed at Debug.
    QELLog::Debug() << "still";
    EXPECT_EQ((Messages{{LogLevel::Debug, "still"}}), logger->Take());

    // Not reported when the threshold does not admit errors, and still ignored.
    QELLog::SetLevel(LogLevel::Fatal);
    // If 8 were taken as the threshold, the Error statement below would get through; its absence
    // shows that Fatal still applies.
    QELLog::SetLevel(L(8));
    QELLog::Fatal() << "f";
    QELLog::Error() << "e";
    EXPECT_EQ((Messages{{LogLevel::Fatal, "f"}}), logger->Take());
}

TEST_F(QELLogFrontEnd, FunctionScopes) {
    {
        auto scope = QELLog::Enter("a.c", 10, "f", LogLevel::Debug);
        ASSERT_NE(nullptr, scope);
        // Enter writes the entry line at once; the exit line waits for the scope's destruction at
        // the end of the block.
        EXPECT_EQ((Messages{{LogLevel::Debug, "Entering function f at a.c:10"}}), logger->Take());
    }
    EXPECT_EQ((Messages{{LogLevel::Debug, "Exiting function f at a.c:10"}}), logger->Take());

    // Threshold below the scope's level: no scope, nothing logged.
    QELLog::SetLevel(LogLevel::Info);
    EXPECT_EQ(nullptr, QELLog::Enter("a.c", 10, "f", LogLevel::Debug));
    EXPECT_TRUE(logger->Take().empty());

    // Secret scopes are passed on like the other levels.
    QELLog::SetLevel(LogLevel::All);
    // The returned scope is a temporary that dies at the end of this statement, so both lines are
    // already there for Take.
    EXPECT_NE(nullptr, QELLog::Enter("b.c", 2, "g", LogLevel::Secret));
    EXPECT_EQ((Messages{{LogLevel::Secret, "Entering function g at b.c:2"},
                        {LogLevel::Secret, "Exiting function g at b.c:2"}}),
              logger->Take());

    // No logger: no scope.
    QELLog::SetLogger(nullptr);
    EXPECT_EQ(nullptr, QELLog::Enter("a.c", 10, "f", LogLevel::Fatal));

    // The default Enter needs a logger owned by a shared pointer.
    TestLogger unowned;
    EXPECT_THROW(unowned.Enter("a.c", 1, "f", LogLevel::Debug), std::bad_weak_ptr);
}

TEST_F(QELLogFrontEnd, StatementInFlightKeepsItsLogger) {
    std::atomic<int> destroyed{0};
    auto* first = new TestLogger(&destroyed);
    QELLog::SetLogger(first);
    {
        // Declaration order matters, since destruction runs backwards: moved writes "late text",
        // then the scope writes its exit line, then the emptied statement goes. The first logger
        // lives until its last holder is gone.
        QELLog::LogStream statement = QELLog::Info();
        auto scope = QELLog::Enter("a.c", 3, "h", LogLevel::Info);
        QELLog::SetLogger(new TestLogger);  // replaced while both are open
        // The open statement and scope still share ownership, which also keeps the raw pointer
        // first usable below.
        EXPECT_EQ(0, destroyed);
        statement << "late";
        QELLog::LogStream moved(std::move(statement));  // the moved-from stream writes nothing
        EXPECT_FALSE(statement.ShouldLog());
        EXPECT_TRUE(moved.ShouldLog());
        moved << " text";
        EXPECT_EQ((Messages{{LogLevel::Info, "Entering function h at a.c:3"}}), first->Take());
    }
    // The scope ended before the statement, then the logger was released.
    EXPECT_EQ(1, destroyed);
}

TEST_F(QELLogFrontEnd, LoggerMayBeReplacedWhileThreadsLog) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            // Every pass opens a new statement, so the threads keep picking up loggers while the
            // main thread replaces them.
            while (!stop)
                QELLog::Info() << "from a thread " << 1;
        });
    std::atomic<int> destroyed{0};
    for (int i = 0; i < 200; ++i)
        QELLog::SetLogger(new TestLogger(&destroyed));
    stop = true;
    for (auto& t : threads)
        t.join();
    // The first replacement releases the fixture's logger, which has no counter, and the 200th
    // logger is still installed, which leaves 199. The joins must come first, because a running
    // statement can keep a replaced logger alive.
    EXPECT_EQ(199, destroyed);
}

TEST(QELLogDeathTest, LoggerThrowingAtTheEndOfAStatementEndsTheProcess) {
    struct Throwing : QELLog::LoggerImpl {
        void Log(LogLevel, const std::string&) override { throw std::runtime_error("host failed"); }
    };
    // The message is handed over in the stream's destructor, where an escaping exception calls
    // std::terminate. EXPECT_DEATH runs the block in a child process, so the throwing logger and
    // the threshold do not reach the other tests.
    EXPECT_DEATH(
        {
            QELLog::SetLogger(new Throwing);
            QELLog::SetLevel(LogLevel::Debug);
            QELLog::Debug() << "x";
        },
        "");
}

TEST(QELLogScope, ExceptionStatusTellsUnwindingApart) {
    // Reads the status inside a destructor, the place where a normal exit and unwinding have to be
    // told apart.
    struct Probe : QELLog::LoggerImpl::FuncScope {
        int* seen;
        explicit Probe(int* s) : seen(s) {}
        ~Probe() override { *seen = GetCurrentExceptionStatus(); }
    };
    // Neither expected result is -1, so a destructor that stored nothing would be noticed.
    int status = -1;
    { Probe p(&status); }
    // Leaving the block normally gives 2; leaving it through the exception below gives 0.
    EXPECT_EQ(2, status);
    try {
        Probe p(&status);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(0, status);
}

TEST(QELLogUtils, EscapeJsonString) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text ü", "plain text ü"},      {"\"\\\x01", "\\\"\\\\\\u0001"}, {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("a\0b", 3), "a\\u0000b"}, {"\x1f\x7f", "\\u001f\x7f"},     {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, QELLog::Utils::EscapeJsonString(c.in));
}

TEST(QELLogUtils, PrefixAndTimes) {
    // MakePrefix is called on a logger object, so an implementation with an empty Log is enough to
    // reach it.
    struct Prefixer : QELLog::LoggerImpl {
        void Log(LogLevel, const std::string&) override {}
    } p;
    // The three flags switch on time, process and thread ids, and level name, in that order.
    EXPECT_EQ("Warning: ", p.MakePrefix(LogLevel::Warning, false, false, true));
    EXPECT_EQ("Unknown (12): ", p.MakePrefix(L(12), false, false, true));
    EXPECT_EQ("", p.MakePrefix(LogLevel::Warning, false, false, false));

    std::string ids = "[" + std::to_string(getpid()) + "-" + std::to_string(syscall(SYS_gettid)) + "] ";
    EXPECT_EQ(ids, p.MakePrefix(LogLevel::Info, false, true, false));
    std::smatch m;
    std::string full = p.MakePrefix(LogLevel::Info, true, true, true);
    // Group 1 is the time to the second; group 2 is whatever stands between the milliseconds and
    // the level, which must be exactly the ids.
    ASSERT_TRUE(std::regex_match(full, m, std::regex(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),\d{3} (.*)Info: )"))) << full;
    EXPECT_EQ(ids, m[2].str());
    struct tm tm {};
    ASSERT_NE(nullptr, strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm));
    // The text does not say whether daylight saving applies; -1 makes mktime work it out. Two
    // seconds of tolerance cover the time that passes between the calls.
    tm.tm_isdst = -1;
    EXPECT_LE(std::labs(mktime(&tm) - time(nullptr)), 2);

    std::string nano = QELLog::Utils::GetUTCTimeNano();
    // Nine decimals are printed, but the last three are always zero: the resolution is
    // microseconds.
    ASSERT_TRUE(std::regex_match(nano, m, std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{6}000Z)"))) << nano;
    // Clears what the local-time parse left behind. This text is in UTC, so timegm converts it
    // instead of mktime.
    tm = {};
    ASSERT_NE(nullptr, strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm));
    EXPECT_LE(std::labs(timegm(&tm) - time(nullptr)), 2);

    // With true, the fraction is given in nanoseconds, in steps of 1000, and milliseconds stay 0;
    // with false, only milliseconds are filled.
    auto local = QELLog::Utils::GetLocalTime(true);
    EXPECT_EQ(0, local.milliseconds);
    EXPECT_EQ(0, local.nanoseconds % 1000);
    auto utc = QELLog::Utils::GetUTCTime(false);
    EXPECT_EQ(0, utc.nanoseconds);
    EXPECT_LT(utc.milliseconds, 1000);
    EXPECT_EQ(static_cast<uint64_t>(syscall(SYS_gettid)), QELLog::Utils::gettid());
}
