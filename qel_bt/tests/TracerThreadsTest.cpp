// The tracer over several threads: one state per thread after
// qel_bt_enable_threads, one shared state without it.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TracerSupport.h"
#include "tolvane_testing/common/TempDir.h"

using tracer_test::DumpMem;
using tracer_test::MaskTimes;

namespace {

// The first test spells out the expected thread numbers 1 to 4, so a change here needs that set
// changed too.
constexpr int kThreads = 4;

// Googletest builds a new fixture object for each test, so each one traces into its own directory.
class TracerThreads : public tracer_test::TracerFixture {
protected:
    tolvane_testing::TempDir m_dir;
};

// Releases all waiting threads at once so that their calls interleave.
class StartGate {
public:
    // n must equal the number of threads that call Wait; with fewer callers the count stays above
    // 0 and they spin forever.
    explicit StartGate(int n) : m_waiting(n) {}
    void Wait() {
        // With n = 4 the first three callers leave 3, 2 and 1 and spin; the fourth reaches 0 and
        // frees them all. The count is not reset, so a gate serves one round.
        --m_waiting;
        while (m_waiting.load() > 0)
            std::this_thread::yield();
    }

private:
    std::atomic<int> m_waiting;
};

TEST_F(TracerThreads, EachTracedThreadKeepsItsOwnNestedScopes) {
    ASSERT_EQ(qel_bt_enable_threads(), 0);
    qel_bt_init(m_dir.Path().c_str(), "mt", nullptr, 0);
    // Stays open until the end of the test, so that the owner's dump has a known content in which
    // any worker record would show up.
    QEL_BT_RECORD* mainScope = qel_bt_enter_internal("main.c", 1, "main_scope");

    StartGate gate(kThreads);
    // Sized before the threads start: each worker writes only element i, and the main thread reads
    // after the joins, so no lock is needed.
    std::vector<std::string> dumps(kThreads);
    std::vector<unsigned long> handles(kThreads);
    std::vector<int> emptyAfterLoop(kThreads),
        untracedAfterCleanup(kThreads);  // not vector<bool>: one element per thread
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            handles[i] = static_cast<unsigned long>(pthread_self());
            // Gives this thread a state of its own. It runs before the gate, so that the traced
            // calls overlap rather than the start of the threads.
            qel_bt_init(nullptr, nullptr, nullptr, 0);
            gate.Wait();
            // Many balanced scopes without error, concurrently with the others.
            for (int n = 0; n < 300; ++n) {
                QEL_BT_RECORD* a = qel_bt_enter_internal("loop.c", n, "outer");
                QEL_BT_RECORD* b = qel_bt_enter_internal("loop.c", n, "inner");
                qel_bt_msg("thread %d step %d", i, n);
                qel_bt_leave(b, 0);
                qel_bt_leave(a, 0);
            }
            // With 0 as the last argument of qel_bt_init, scopes that closed without an error are
            // expected to leave no record.
            emptyAfterLoop[i] = qel_bt_last() == nullptr;
            QEL_BT_RECORD* a = qel_bt_enter_internal("t.c", 10, "work");
            QEL_BT_RECORD* b = qel_bt_enter_internal("t.c", 20, "step");
            // The error is what keeps both scopes in the dump after they are left; the loop's
            // scopes, closed without one, must not appear there.
            qel_bt_err_msg("thread %d failed", i);
            qel_bt_leave(b, 0);
            qel_bt_leave(a, 0);
            dumps[i] = DumpMem();
            qel_bt_cleanup();  // not the owner: ends only this thread's state
            untracedAfterCleanup[i] = qel_bt_enter_internal("t.c", 30, "late") == nullptr;
        });
    }
    for (auto& t : threads)
        t.join();

    std::set<std::string> ids;
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(emptyAfterLoop[i]);
        EXPECT_TRUE(untracedAfterCleanup[i]);
        std::smatch m;
        std::string dump = MaskTimes(dumps[i]);
        // Group 1 is the thread number, group 2 the handle and group 3 the rest; [\s\S] is used
        // because a dot does not match line breaks.
        ASSERT_TRUE(std::regex_match(dump, m, std::regex(R"(\*\*\* thread (\d+) \(TID=(\d+)\)\n([\s\S]*))"))) << dump;
        ids.insert(m[1]);
        EXPECT_EQ(std::stoul(m[2]), handles[i]);  // the thread handle as a number
        EXPECT_EQ(m[3].str(),
                  "<work @ t.c:10 [T]>\n"
                  "  <step @ t.c:20 [T]>\n"
                  "    [T] ========================== ERROR ==========================\n"
                  "    [T] thread " +
                      std::to_string(i) +
                      " failed\n"
                      "  </step [T]>\n"
                      "</work [T]>\n"
                      "*** retcode is 0");
    }
    // The numbers depend on which thread gets its state first, so they are compared as a set, not
    // by i. Four distinct entries also show that no number was given twice; 0 is the owner's.
    EXPECT_EQ(ids, (std::set<std::string>{"1", "2", "3", "4"}));

    // The owner's state saw none of it.
    EXPECT_EQ(qel_bt_is_err(), 0);
    EXPECT_EQ(MaskTimes(DumpMem()), "*** thread 0 (TID=" + std::to_string(static_cast<unsigned long>(pthread_self())) +
                                        ")\n<main_scope @ main.c:1 [T]>\n*** retcode is 0");
    qel_bt_leave(mainScope, 0);
}

TEST_F(TracerThreads, PerThreadModeLeavesThreadsWithoutInitUntraced) {
    qel_bt_enable_threads();
    qel_bt_init(m_dir.Path().c_str(), "mt", nullptr, 0);
    // Starts as a non-null dummy that is never dereferenced, so the null seen below must come from
    // the call in the thread.
    QEL_BT_RECORD* handle = reinterpret_cast<QEL_BT_RECORD*>(1);
    std::thread([&] {
        handle = qel_bt_enter_internal("t.c", 1, "f");
        qel_bt_msg("lost");
    }).join();
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(qel_bt_last(), nullptr);
}

TEST_F(TracerThreads, OwnerCleanupEndsTheStatesOfThreadsStillTraced) {
    qel_bt_enable_threads();
    qel_bt_init(m_dir.Path().c_str(), "mt", nullptr, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([] {
            qel_bt_init(nullptr, nullptr, nullptr, 1);
            // Neither left nor cleaned up by the thread, so its state is still there for the
            // owner's cleanup after the thread has ended.
            qel_bt_enter_internal("t.c", 1, "left_open");
            qel_bt_msg("kept");
        });
    }
    for (auto& t : threads)
        t.join();
    qel_bt_cleanup();  // the leak checker shows any state left behind
    EXPECT_EQ(qel_bt_enter_internal("t.c", 1, "f"), nullptr);
    EXPECT_EQ(qel_bt_enable_threads(), 0);  // dormant again
}

TEST_F(TracerThreads, SharedModeCollectsAllThreadsInOneList) {
    // Without qel_bt_enable_threads the workers need no qel_bt_init of their own. The last
    // argument 1 keeps records of error-free scopes, which the checks below rely on.
    qel_bt_init(m_dir.Path().c_str(), "shared", nullptr, 1);
    constexpr int kMessages = 250;
    StartGate gate(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            gate.Wait();
            for (int n = 0; n < kMessages; ++n)
                qel_bt_msg("t%d m%d", i, n);
        });
    }
    for (auto& t : threads)
        t.join();

    // Scopes of different threads one after another share the list too.
    std::mutex serial;
    for (int i = 0; i < 2; ++i) {
        // Joined before the next pass starts, which fixes the order s.c:0, s.c:1 expected at the
        // end of the dump.
        std::thread([&, i] {
            std::lock_guard<std::mutex> lock(serial);
            QEL_BT_RECORD* a = qel_bt_enter_internal("s.c", i, "scope");
            qel_bt_leave(a, 0);
        }).join();
    }

    std::string dump = MaskTimes(DumpMem());
    // rfind from position 0 can match only at the start. The shared state reports TID 0 instead of
    // a thread handle.
    EXPECT_EQ(dump.rfind("*** thread 0 (TID=0)\n", 0), 0u);
    size_t messages = 0;
    // Scope lines have ">" after "[T]", so only messages match; 4 threads with 250 each must give
    // 1000.
    for (size_t pos = 0; (pos = dump.find("[T] t", pos)) != std::string::npos; ++pos)
        ++messages;
    EXPECT_EQ(messages, static_cast<size_t>(kThreads * kMessages));
    for (int i = 0; i < kThreads; ++i)
        EXPECT_NE(dump.find("[T] t" + std::to_string(i) + " m" + std::to_string(kMessages - 1) + "\n"),
                  std::string::npos);
    EXPECT_NE(dump.find("<scope @ s.c:0 [T]>\n</scope [T]>\n<scope @ s.c:1 [T]>\n</scope [T]>\n*** retcode"),
              std::string::npos)
        << dump.substr(dump.size() > 300 ? dump.size() - 300 : 0);
}

}  // namespace
