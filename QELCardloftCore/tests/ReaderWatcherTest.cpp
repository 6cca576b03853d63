// The reader watcher with real events from the test binary's pcscd: cards
// taken out and put back, readers that go when pcscd restarts without
// them, a stopped service, and injected PC/SC failures.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <mutex>
#include <thread>

#include "PcscTestSupport.h"
#include "QELCardloftCore/ReaderWatcher.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CardReader;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::EmptyReader;
using cardloft_testing::Eventually;
using cardloft_testing::Pcsc;
using cardloft_testing::RecordingWinSCard;
using Clock = std::chrono::steady_clock;

// Called from a namespace-scope initialiser so that it runs during static initialisation, before
// gtest starts a test and so before a fixture touches PC/SC.
const bool kPcsc = cardloft_testing::UsePrivatePcscd();

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Callbacks in the order they came, as "card:<tag>" and "reader:<tag>".
struct Events {
    // Callbacks add to `seen` from the watcher's side while the test polls it, so both go through
    // this lock.
    std::mutex lock;
    std::vector<std::string> seen;
    // The handler keeps `this` and the bare tag pointer, so both must outlive the watcher. The
    // tests pass string literals and use the fixture's Events, which is destroyed after the
    // watcher local to a test body.
    ChangeHandler Handler(const char* tag) {
        ChangeHandler handler;
        handler.OnCardRemoval([this, tag](void* arg) { Add(std::string("card:") + tag, arg); })
            .OnReaderRemoval([this, tag](void* arg) { Add(std::string("reader:") + tag, arg); })
            .SetHandlerArg(this);
        return handler;
    }
    void Add(const std::string& what, void* arg) {
        // Checks that the pointer given to SetHandlerArg comes back unchanged in both kinds of
        // callback.
        EXPECT_EQ(arg, this);
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(what);
    }
    // Returns a copy taken under the lock, so a test can compare it while further callbacks
    // arrive.
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
};

class ReaderWatcherTest : public ::testing::Test {
protected:
    // The tests share one rig, and some of them stop the service or leave the card out. Each test
    // therefore restores both first, the service before the card, because waiting for the card
    // needs a running pcscd.
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        if (!Pcsc().rig.Running())
            Pcsc().rig.Start({cardloft_testing::kTestReader});
        if (!Pcsc().vpcd.Inserted()) {
            // pcscd notices an insertion with a delay. Without the wait, a watcher could start on
            // a reader that still looks empty, and a later removal would be no change.
            Pcsc().vpcd.Insert();
            ASSERT_TRUE(Pcsc().rig.WaitForCard(CardReader(), true));
        }
    }

    // Prints the log and the PC/SC calls of a failed test. It works here because the fixture's
    // members are still alive during TearDown.
    void TearDown() override {
        if (!HasFailure())
            return;
        for (const std::string& line : m_log.Lines())
            std::cerr << line << '\n';
        // Results are printed in hex, so 2148532225 shows as 80100001; std::dec then resets the
        // stream, whose base setting is sticky.
        for (const auto& call : m_scard.Calls())
            std::cerr << call.name << ' ' << call.target << ' ' << std::hex << call.result << std::dec << '\n';
    }

    // Waits until the thread has merged `count` readers into its status call.
    bool Watching(int count) {
        // AddChangeHandler returns before the thread has taken up the registration. Tests wait
        // here before they move a card, or the removal could come before the watch and raise no
        // event.
        return Eventually([&] { return m_log.CountOf("| Adding watch for reader") >= count; });
    }

    CoreLogCapture m_log;
    // Watchers hold the address of this recorder, so it has to outlive them, including the calls
    // made while they are destroyed.
    RecordingWinSCard m_scard;
    Events m_events;
};

TEST_F(ReaderWatcherTest, CardRemovalReachesEveryHandlerOnceAndInsertionNothing) {
    ReaderWatcher watcher(&m_scard);
    // Ids count up from 1, and a second handler on the same reader gets the next number.
    EXPECT_EQ(watcher.AddChangeHandler(CardReader(), m_events.Handler("a")), 1u);
    EXPECT_EQ(watcher.AddChangeHandler(CardReader(), m_events.Handler("b")), 2u);
    ASSERT_TRUE(Watching(1));
    EXPECT_TRUE(watcher.IsThreadAlive());
    // Two handlers, one reader-state record.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An exact count, taken after the pause has given the thread time to log a second watch if it
    // made one.
    EXPECT_EQ(m_log.CountOf("| Adding watch for reader " + CardReader()), 1);

    Pcsc().vpcd.Remove();
    ASSERT_TRUE(Eventually([&] { return m_events.Seen().size() == 2; }));
    EXPECT_EQ(m_events.Seen(), (std::vector<std::string>{"card:a", "card:b"}));
    Pcsc().vpcd.Insert();
    ASSERT_TRUE(Pcsc().rig.WaitForCard(CardReader(), true));
    // A callback that should not come can't be waited for, so a fixed pause stands in. The count
    // staying at 2 shows that insertion raised nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_events.Seen().size(), 2u);
}

TEST_F(ReaderWatcherTest, RemovingHandlersStopsTheirCallbacksAndTheLastEndsTheWatch) {
    ReaderWatcher watcher(&m_scard);
    const ChangeHandlerId a = watcher.AddChangeHandler(CardReader(), m_events.Handler("a"));
    const ChangeHandlerId b = watcher.AddChangeHandler(CardReader(), m_events.Handler("b"));
    ASSERT_TRUE(Watching(1));
    watcher.RemoveChangeHandler(CardReader(), a);
    // Handler b still needs the reader, so the watch must go on after a is removed.
    EXPECT_FALSE(m_log.Contains("due to all handlers being unregistered"));
    Pcsc().vpcd.Remove();
    ASSERT_TRUE(Eventually([&] { return !m_events.Seen().empty(); }));
    EXPECT_EQ(m_events.Seen(), (std::vector<std::string>{"card:b"}));
    watcher.RemoveChangeHandler(CardReader(), b);
    // Checked without waiting: the watch has to be gone, and logged as such, by the time
    // RemoveChangeHandler returns.
    EXPECT_TRUE(
        m_log.Contains("| Removing watch for reader " + CardReader() + " due to all handlers being unregistered"));
    // A reader that is no longer watched: returns without effect.
    watcher.RemoveChangeHandler(CardReader(), b);
    Pcsc().vpcd.Insert();
    ASSERT_TRUE(Pcsc().rig.WaitForCard(CardReader(), true));
}

// One unknown name spoils the status call for the real reader watched with it. The probe has to
// find the culprit, report its removal and leave the other watch standing.
TEST_F(ReaderWatcherTest, UnknownReaderNameGetsItsReaderRemovalThroughTheProbe) {
    ReaderWatcher watcher(&m_scard);
    watcher.AddChangeHandler(EmptyReader(), m_events.Handler("empty"));
    watcher.AddChangeHandler("No Such Reader 00 00", m_events.Handler("ghost"));
    ASSERT_TRUE(Eventually([&] { return !m_events.Seen().empty(); }));
    // The ghost gets no card callback, since no card was ever seen in it.
    EXPECT_EQ(m_events.Seen(), (std::vector<std::string>{"reader:ghost"}));
    EXPECT_TRUE(m_log.Contains("| Unknown reader present in states, finding it and marking as removed"));
    EXPECT_TRUE(m_log.Contains("| Reader No Such Reader 00 00 reported as unknown, setting states accordingly"));
    EXPECT_TRUE(m_log.Contains("| erasing watch for reader No Such Reader 00 00"));
    EXPECT_FALSE(m_log.Contains("| erasing watch for reader " + EmptyReader()));
}

TEST_F(ReaderWatcherTest, ReaderGoneWithPcscdRestartGetsCardThenReaderRemoval) {
    ReaderWatcher watcher(&m_scard);
    watcher.AddChangeHandler(CardReader(), m_events.Handler("r"));
    ASSERT_TRUE(Watching(1));
    // The log line shows that the reader was merged, not that the thread is already waiting on it;
    // the pause covers that gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Pcsc().vpcd.Remove();
    // The new pcscd offers a different reader, so the watched name no longer exists and counts as
    // removed instead of just empty.
    Pcsc().rig.Restart({{"Other Reader", 0x9D21}});
    ASSERT_TRUE(Eventually([&] { return m_events.Seen().size() == 2; }, 8000));
    EXPECT_EQ(m_events.Seen(), (std::vector<std::string>{"card:r", "reader:r"}));
    EXPECT_TRUE(m_log.Contains("| erasing watch for reader " + CardReader()));
    // Ends the watcher before pcscd restarts again, so the second restart is not part of what it
    // observes.
    watcher.Cleanup();
    Pcsc().rig.Restart({cardloft_testing::kTestReader});
}

TEST_F(ReaderWatcherTest, StoppedServiceIsWaitedForAndCleanupStillReturns) {
    {
        // The inner scope destroys this watcher before the second one is built on the same
        // recorder and events.
        ReaderWatcher watcher(&m_scard);
        watcher.AddChangeHandler(CardReader(), m_events.Handler("r"));
        ASSERT_TRUE(Watching(1));
        Pcsc().vpcd.Remove();
        ASSERT_TRUE(Eventually([&] { return m_events.Seen().size() == 1; }));
        Pcsc().rig.Stop();
        // Three attempts show that the thread keeps retrying while the service is down, instead of
        // giving up after one failure.
        ASSERT_TRUE(Eventually([&] { return m_log.CountOf("| Acquiring new context") >= 3; }, 6000));
        // The service back: the thread has a context again.
        m_scard.Clear();
        Pcsc().rig.Start({cardloft_testing::kTestReader});
        // The recorder was cleared just before the start, so a successful call found here can't be
        // the one from the first connection.
        EXPECT_TRUE(Eventually([&] {
            for (const auto& call : m_scard.Calls())
                if (call.name == "SCardEstablishContext" && call.result == 0)
                    return true;
            return false;
        }));
        Pcsc().vpcd.Insert();
        ASSERT_TRUE(Pcsc().rig.WaitForCard(CardReader(), true));
    }
    // With pcscd down, destroying the watcher returns within about a second.
    m_events.seen.clear();
    // Held by pointer so that the test can destroy it at a chosen moment and time the destructor
    // alone.
    auto watcher = std::make_unique<ReaderWatcher>(&m_scard);
    watcher->AddChangeHandler(CardReader(), m_events.Handler("r"));
    ASSERT_TRUE(Watching(1));
    Pcsc().rig.Stop();
    ASSERT_TRUE(Eventually([&] { return m_log.Contains("| Acquiring new context"); }));
    const auto start = Clock::now();
    watcher.reset();
    EXPECT_LT(MsSince(start), 1500);
    Pcsc().rig.Start({cardloft_testing::kTestReader});
}

TEST_F(ReaderWatcherTest, EstablishFailureEndsTheThreadWithItsCode) {
    // Installed before the watcher exists, so its first attempt already fails. Unlike NoService,
    // this code is not waited out: it ends the thread.
    m_scard.Replace("SCardEstablishContext", Pcsc::InternalError);
    ReaderWatcher watcher(&m_scard);
    watcher.AddChangeHandler(CardReader(), m_events.Handler("r"));
    ASSERT_TRUE(Eventually([&] { return m_log.Contains("| ReaderWatcher failed:"); }));
    EXPECT_TRUE(m_log.Contains(
        "| ReaderWatcher failed: SCard function failed with error 2148532225. Func name: SCardEstablishContext"));
    // Ended, not joined: alive as far as the thread object goes; removals
    // return at once, later registrations are never served.
    EXPECT_TRUE(watcher.IsThreadAlive());
    const auto start = Clock::now();
    watcher.RemoveChangeHandler(CardReader(), 1);
    EXPECT_LT(MsSince(start), 200);
    // Numbering goes on after a removal: id 1 was given and removed, and the next is 2, not 1
    // again.
    EXPECT_EQ(watcher.AddChangeHandler(CardReader(), m_events.Handler("late")), 2u);
    // A null function name is replaced by a fixed text in the message.
    EXPECT_EQ(ScardErr(Pcsc::InternalError, nullptr).what(),
              std::string("SCard function failed with error 2148532225. Func name: <unknown>"));
}

TEST_F(ReaderWatcherTest, PendingRegistrationIsRemovedWithoutTheThread) {
    // The service is "down": the thread waits for it, registrations stay
    // pending.
    m_scard.Replace("SCardEstablishContext", Pcsc::NoService, 1000);
    ReaderWatcher watcher(&m_scard);
    const ChangeHandlerId id = watcher.AddChangeHandler(CardReader(), m_events.Handler("r"));
    ASSERT_TRUE(Eventually([&] { return m_log.Contains("| Acquiring new context"); }));
    const auto start = Clock::now();
    watcher.RemoveChangeHandler(CardReader(), id);
    EXPECT_LT(MsSince(start), 200);
    // Together with the 200 ms bound, the missing message shows that the caller dropped the entry
    // itself and did not wait for the thread.
    EXPECT_FALSE(m_log.Contains("Checking liveness again..."));
}

// The thread starts with the first registration, not in the constructor. The inner scope makes the
// destructor run before the recorded calls are examined, so it is covered too.
TEST_F(ReaderWatcherTest, WatcherThatNeverStartedMakesNoPcscCall) {
    {
        ReaderWatcher watcher(&m_scard);
        EXPECT_FALSE(watcher.IsThreadAlive());
        watcher.RemoveChangeHandler(CardReader(), 1);
    }
    EXPECT_TRUE(m_scard.Calls().empty());
    EXPECT_TRUE(m_log.Contains("| Thread object not joinable, dead"));
}

TEST_F(ReaderWatcherTest, SpuriousWakeupsAreThrottledAndDestroyingEndsTheWait) {
    auto watcher = std::make_unique<ReaderWatcher>(&m_scard);
    watcher->AddChangeHandler(EmptyReader(), m_events.Handler("r"));
    ASSERT_TRUE(Watching(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Each notification wakes the thread although no reader changed. The 100 ms gaps keep the six
    // from merging into one wakeup.
    for (int i = 0; i < 6; ++i) {
        watcher->NotifyWatcher();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(Eventually([&] { return m_log.Contains("| Too many spurious wakeups, waiting..."); }, 2000));
    // Five of six is enough, which tolerates a notification that arrives while the thread is not
    // in its status call.
    EXPECT_GE(m_log.CountOf("| There was a spurious wakeup from SCardGetStatusChangeA"), 5);
    const auto start = Clock::now();
    watcher.reset();
    EXPECT_LT(MsSince(start), 1000);
    // The context is released exactly once over the watcher's life, although the wait was
    // interrupted several times.
    EXPECT_EQ(m_scard.Count("SCardReleaseContext"), 1);
}

}  // namespace
