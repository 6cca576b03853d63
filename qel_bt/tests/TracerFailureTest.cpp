// Misuse of the tracer and the signal hook, each in a forked child: the
// child must end by the expected signal within a bounded time and leave the
// expected dump file behind.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "TracerSupport.h"
#include "tolvane_testing/common/TempDir.h"

using tracer_test::ListDir;
using tracer_test::MaskTimes;
using tracer_test::RunChild;

namespace {

// The only dump file in dir (masked), or a note of what was found.
std::string OnlyDump(const std::string& dir) {
    // An empty folder, or one with several files, gives a text such as "<0 files>", which no
    // expected dump matches and which shows up in the failure message.
    auto names = ListDir(dir);
    if (names.size() != 1)
        return "<" + std::to_string(names.size()) + " files>";
    return MaskTimes(tolvane_testing::ReadFile(dir + "/" + names[0]));
}

// A page that faults on every access.
volatile char* FaultingPage() {
    // PROT_NONE forbids reads as well as writes. The page is never unmapped, as the process is
    // meant to die on it.
    void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<volatile char*>(p);
}

// The pointer is to volatile, so the compiler may not drop the store although nobody reads the
// value. The write raises SIGSEGV.
void Fault() {
    *FaultingPage() = 1;
}

TEST(TracerMisuse, WrongHandlesAndUnbalancedScopesEndTheProcessWithADump) {
    struct Case {
        const char* name;
        // Plain function pointers suffice because the lambdas capture nothing; the tracer is
        // already running when one is called.
        void (*misuse)();
        const char* tail;  // the dump's end
    } cases[] = {
        {"leave the outer scope while the inner one is open",
         [] {
             QEL_BT_RECORD* a = qel_bt_enter_internal("a.c", 1, "A");
             qel_bt_enter_internal("b.c", 2, "B");
             // B is still open at this point, so the parity check counts one enter() too many.
             qel_bt_leave(a, 0);
         },
         "<A @ a.c:1 [T]>\n"
         "  <B @ b.c:2 [T]>\n"
         "    [T] ========================== ERROR ==========================\n"
         "    [T] qel_bt_check_parity(): enter/leave mismatch (1 more enter())\n"
         "*** retcode is 0"},
        {"leave a kept scope twice",
         [] {
             // Keeping the scope leaves its records in the list. The second leave therefore passes
             // the pointer check and is stopped by the parity check.
             qel_bt_keep(1);
             QEL_BT_RECORD* a = qel_bt_enter_internal("a.c", 1, "A");
             qel_bt_leave(a, 0);
             qel_bt_leave(a, 0);
         },
         "[T] qel_bt_check_parity(): enter/leave mismatch (1 more leave())\n*** retcode is 0"},
        {"leave with a handle that is not in the list",
         [] {
             QEL_BT_RECORD other{};
             // The open scope is there for the layout: it indents the error line by two spaces,
             // unlike in the truncate case.
             qel_bt_enter_internal("a.c", 1, "A");
             qel_bt_leave(&other, 0);
         },
         "  [T] qel_bt_check_pointer(): unknown pointer\n*** retcode is 0"},
        {"truncate with a handle that is not in the list",
         [] {
             QEL_BT_RECORD other{};
             qel_bt_truncate(&other);
         },
         "[T] qel_bt_check_pointer(): unknown pointer\n*** retcode is 0"},
        {"leave a record whose magic was overwritten",
         [] {
             QEL_BT_RECORD* a = qel_bt_enter_internal("a.c", 1, "A");
             // The record is still in the list, so the search finds it and the magic number is
             // what gives it away.
             a->magic = 0;
             qel_bt_leave(a, 0);
         },
         "  [T] qel_bt_check_pointer(): bad magic number\n*** retcode is 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolvane_testing::TempDir dir;
        auto outcome = RunChild([&] {
            qel_bt_init(dir.Path().c_str(), "misuse", nullptr, 0);
            // If the misuse were tolerated, the body would return and the child would end with
            // _exit(0), which the WIFSIGNALED check reports.
            c.misuse();
        });
        ASSERT_TRUE(outcome.finished);
        ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
        EXPECT_EQ(WTERMSIG(outcome.status), SIGABRT);
        std::string dump = OnlyDump(dir.Path());
        // rfind() with position 0 tests for a prefix.
        EXPECT_EQ(dump.rfind("*** thread 0 (TID=0)\n", 0), 0u) << dump;
        std::string tail = c.tail;
        // Without this check a dump shorter than the tail would make the unsigned subtraction
        // below wrap, and substr() would throw.
        ASSERT_GE(dump.size(), tail.size()) << dump;
        EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail) << dump;
    }
}

TEST(TracerSignal, AFaultSignalWritesTheDumpAndTheDefaultActionFollows) {
    struct Case {
        int sig;
        void (*raise)();
    } cases[] = {
        {SIGSEGV, Fault},
        {SIGABRT, [] { abort(); }},
        {SIGFPE, [] { raise(SIGFPE); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        // The handler has to find the thread's records in both thread modes, so each signal is
        // tried in both.
        for (bool perThread : {false, true}) {
            SCOPED_TRACE(perThread ? "per thread" : "shared");
            tolvane_testing::TempDir dir;
            auto outcome = RunChild([&] {
                if (perThread)
                    qel_bt_enable_threads();
                qel_bt_init(dir.Path().c_str(), "crash", nullptr, 0);
                // A failed assertion returns from the body, so the child exits normally and the
                // parent's signal check fails.
                ASSERT_EQ(qel_bt_register_signal_ex(c.sig), 0);
                qel_bt_enter_internal("crash.c", 1, "outer");
                qel_bt_enter_internal("crash.c", 2, "inner");
                qel_bt_save_lineno_internal(3);
                qel_bt_msg("about to fail");
                // A saved line goes to the next message. The first one was used up by "about to
                // fail", so this one marks the signal's own record as L:4.
                qel_bt_save_lineno_internal(4);
                c.raise();
            });
            ASSERT_TRUE(outcome.finished) << "the child hung";
            ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
            EXPECT_EQ(WTERMSIG(outcome.status), c.sig);
            std::string dump = OnlyDump(dir.Path());
            // In per-thread mode the TID is not known beforehand, so the header is compared up to
            // the number. The body text starts with the closing bracket and joins on in both
            // modes.
            std::string header = perThread ? "*** thread 0 (TID=" : "*** thread 0 (TID=0)\n";
            EXPECT_EQ(dump.rfind(header, 0), 0u) << dump;
            std::string body =
                ")\n"
                "<outer @ crash.c:1 [T]>\n"
                "  <inner @ crash.c:2 [T]>\n"
                "    [T] L:3 about to fail\n"
                "    [T] L:4 !!!!!!!!!!!!!!!!!!!!! Signal " +
                std::to_string(c.sig) +
                " !!!!!!!!!!!!!!!!!!!!!\n"
                "*** retcode is 0";
            EXPECT_NE(dump.find(body), std::string::npos) << dump;
        }
    }
}

TEST(TracerSignal, AFaultWhileTheTracerHoldsItsLocksDoesNotHang) {
    // The provider runs under the thread state's and the extension's locks;
    // the handler must give up on the dump instead of waiting for them.
    tolvane_testing::TempDir dir;
    auto outcome = RunChild([&] {
        qel_bt_init(dir.Path().c_str(), "locked", nullptr, 0);
        qel_bt_register_signal(SIGSEGV);
        qel_bt_register_ext(
            1, "faulting",
            [](const char*) -> char* {
                // The fault comes while the tracer is inside qel_bt_extmsg(). The return below
                // just satisfies the signature.
                Fault();
                return nullptr;
            },
            nullptr);
        qel_bt_enter_internal("crash.c", 1, "outer");
        qel_bt_extmsg(1);
    });
    ASSERT_TRUE(outcome.finished) << "the child hung";
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
    EXPECT_EQ(WTERMSIG(outcome.status), SIGSEGV);
    // No file at all is the expected result: the process still dies by SIGSEGV, but without a
    // dump.
    EXPECT_TRUE(ListDir(dir.Path()).empty());
}

TEST(TracerSignal, ASignalInAnUntracedThreadOnlyReRaises) {
    tolvane_testing::TempDir dir;
    auto outcome = RunChild([&] {
        // qel_bt_init() is not called, so the handler finds no records to write and has to pass
        // the signal on.
        qel_bt_register_signal(SIGSEGV);  // tracer dormant
        Fault();
    });
    ASSERT_TRUE(outcome.finished) << "the child hung";
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
    EXPECT_EQ(WTERMSIG(outcome.status), SIGSEGV);
}

}  // namespace
