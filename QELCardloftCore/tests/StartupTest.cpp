// The card core's start-up and shutdown: the reader watcher replaced by a
// second start-up (its thread stopped), the shutdown bringing the process's
// thread count back and removing the user's card-change segment and mutex,
// a start-up whose change communicator cannot attach (a read-only /dev/shm),
// and a host that exits without shutting down. Runs in a private /dev/shm
// with the test binary's private pcscd; /proc/self/task and the files in
// /dev/shm are read directly.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/ReaderWatcher.h"
#include "QELCardloftCore/Startup.h"
#include "QELCardloftCore/WinSCard.h"
#include "tolvane_testing/common/PrivateDevShm.h"
#include "tolvane_testing/common/Process.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CardReader;
using cardloft_testing::Pcsc;
using cardloft_testing::ThreadCount;

const bool kPrivateShm = tolvane_testing::EnterPrivateDevShm();
const bool kPcsc = cardloft_testing::UsePrivatePcscd();

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string SegmentFile() {
    return "/dev/shm/" + CardChangeCommunicatorImpl::SegmentName();
}

// Boost keeps the named mutex as a POSIX semaphore.
std::string MutexFile() {
    return "/dev/shm/sem." + CardChangeCommunicatorImpl::MutexName();
}

class CoreStartup : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kPrivateShm)
            GTEST_SKIP() << tolvane_testing::PrivateDevShmProblem();
        CARDLOFT_NEED_PCSCD();
        if (!Pcsc().rig.Running())
            Pcsc().rig.Start({cardloft_testing::kTestReader});
    }
    void TearDown() override { CardloftCore_Uninitialize(false); }

    // Registers the rig's reader with the current watcher, which starts its
    // thread.
    void Watch() {
        ASSERT_TRUE(g_readerWatcher.has_value());
        g_readerWatcher->AddChangeHandler(CardReader(), ChangeHandler());
        ASSERT_TRUE(g_readerWatcher->IsThreadAlive());
    }

    cardloft_testing::SettingsFolders folders;
};

// Declared first, so it runs before any start-up of this process (every
// later test ends with a shutdown, which empties the slot again).
TEST_F(CoreStartup, LoadingLeavesTheWatcherSlotEmptyAndUninitGlobalsDoesNothing) {
    EXPECT_FALSE(g_readerWatcher.has_value());
    CardloftCore_Initialize();
    CardloftCore_UninitGlobals();
    EXPECT_TRUE(g_readerWatcher.has_value());
    EXPECT_TRUE(GetCommImplRef());
}

TEST_F(CoreStartup, ASecondStartUpReplacesTheWatcherAndEndsTheFirstOnesThread) {
    folders.WriteUser("[Core]\nConnectTimeout=1234\n");
    CardloftCore_Initialize();
    EXPECT_EQ(1234u, GetConfigCore()->GetConnectTimeout());
    const size_t started = ThreadCount();
    Watch();
    EXPECT_EQ(started + 1, ThreadCount());

    folders.WriteUser("[Core]\nConnectTimeout=4321\n");
    CardloftCore_Initialize();
    // One watcher, a new one without a thread; the first one's has ended.
    ASSERT_TRUE(g_readerWatcher.has_value());
    EXPECT_FALSE(g_readerWatcher->IsThreadAlive());
    EXPECT_EQ(started, ThreadCount());
    // The settings were read afresh.
    EXPECT_EQ(4321u, GetConfigCore()->GetConnectTimeout());
    Watch();
    EXPECT_EQ(started + 1, ThreadCount());
}

TEST_F(CoreStartup, ShutdownStopsEveryThreadAndRemovesTheUsersSegmentAndMutex) {
    const size_t before = ThreadCount();
    CardloftCore_Initialize();
    std::unique_ptr<CardChangeDetector> detector = GetCardChangeDetector("0042");
    ASSERT_TRUE(detector);
    detector->RecordCardChange();  // the heartbeat thread runs
    Watch();
    EXPECT_GE(ThreadCount(), before + 2);
    EXPECT_TRUE(Exists(SegmentFile()));
    EXPECT_TRUE(Exists(MutexFile()));
    detector.reset();

    CardloftCore_Uninitialize(false);
    EXPECT_EQ(before, ThreadCount());
    EXPECT_FALSE(g_readerWatcher.has_value());
    EXPECT_EQ(0, SCardUtils::ThreadPoolSize());
    EXPECT_FALSE(GetCommImplRef());
    EXPECT_FALSE(Exists(SegmentFile()));
    EXPECT_FALSE(Exists(MutexFile()));

    // The core starts again.
    CardloftCore_Initialize();
    EXPECT_TRUE(g_readerWatcher.has_value());
    EXPECT_TRUE(GetCommImplRef());
    EXPECT_TRUE(Exists(SegmentFile()));
    CardloftCore_Uninitialize(false);
    EXPECT_EQ(before, ThreadCount());
    EXPECT_FALSE(Exists(SegmentFile()));
}

// A detector that outlives the shutdown keeps the segment, and with it the
// mutex, for the processes that still use them.
TEST_F(CoreStartup, ShutdownKeepsTheMutexWhileTheSegmentStays) {
    CardloftCore_Initialize();
    std::unique_ptr<CardChangeDetector> detector = GetCardChangeDetector("0042");
    ASSERT_TRUE(detector);
    CardloftCore_Uninitialize(false);
    EXPECT_TRUE(Exists(SegmentFile()));
    EXPECT_TRUE(Exists(MutexFile()));
    detector.reset();
    EXPECT_FALSE(Exists(SegmentFile()));
    // The next shutdown takes the mutex along.
    CardloftCore_Initialize();
    CardloftCore_Uninitialize(false);
    EXPECT_FALSE(Exists(SegmentFile()));
    EXPECT_FALSE(Exists(MutexFile()));
}

// The change communicator cannot attach: a read-only tmpfs over /dev/shm in
// a mount namespace of a child of its own. The start-up completes.
TEST_F(CoreStartup, StartUpCompletesWithoutAChangeCommunicator) {
    folders.WriteUser("[Core]\nConnectTimeout=2345\n");
    tolvane_testing::ForkedProcess child([] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 2;
        if (mount("tmpfs", "/dev/shm", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") != 0)
            return 3;
        cardloft_testing::CoreLogCapture log;
        try {
            CardloftCore_Initialize();
        } catch (...) {
            return 4;
        }
        if (GetConfigCore()->GetConnectTimeout() != 2345)
            return 5;
        if (!g_readerWatcher.has_value())
            return 6;
        if (GetCommImplRef() || GetCardChangeDetector("0042"))
            return 7;
        CardloftCore_Uninitialize(false);
        // The failure went to the core log as configured at that moment.
        return log.Contains("Failed to init Card change communicator") ? 0 : 8;
    });
    EXPECT_EQ(0, child.Wait());
}

// A host returns from main with the core started, the heartbeat and the
// watcher's threads running: it exits normally, and the exit handler's
// shutdown removed the segment and the mutex.
TEST_F(CoreStartup, AHostThatExitsWithoutShutdownStopsTheCoreAtExit) {
    for (const bool watch : {false, true}) {
        SCOPED_TRACE(watch ? "with the watcher's thread" : "heartbeat only");
        std::vector<std::string> argv{CARDCORE_STARTUP_HOST};
        if (watch) {
            argv.push_back("watch");
            argv.push_back(CardReader());
        }
        const tolvane_testing::ProcessResult result = tolvane_testing::Run(argv);
        EXPECT_EQ(0, result.exitCode) << result.err;
        EXPECT_EQ("started\n", result.out);
        EXPECT_FALSE(Exists(SegmentFile()));
        EXPECT_FALSE(Exists(MutexFile()));
    }
}

}  // namespace
