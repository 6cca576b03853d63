// The card-change communicator across processes: names and modes, attach and
// detach, heartbeats, the recoveries from dead lock holders and half-made
// segments, counters, garbage collection and the heartbeat thread. Runs in a
// private /dev/shm; foreign holders and damaged segments are made with Boost
// and shm_open directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "CardChangeTestSupport.h"
#include "QELCardloftCore/CardChangeCommunicator.h"
#include "tolvane_testing/common/PrivateDevShm.h"
#include "tolvane_testing/common/Process.h"

namespace {

// Before any test: the tests run in the private /dev/shm this enters.
[[maybe_unused]] const bool kPrivateShm = tolvane_testing::EnterPrivateDevShm();

namespace bip = boost::interprocess;
using namespace Cardloft::Core;
using cardloft_testing::Inode;
using cardloft_testing::LookIntoSegment;
using cardloft_testing::SegmentFile;
using cardloft_testing::SemaphoreFile;
using tolvane_testing::ForkedProcess;
using tolvane_testing::ProcessSignal;

using Clock = std::chrono::steady_clock;

long Milliseconds(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

using CardChangeCommunicator = cardloft_testing::PrivateShmTest;

TEST_F(CardChangeCommunicator, NamesCarryTheUserIdAndOnlyTheUserMayOpenThem) {
    const std::string uid = std::to_string(getuid());
    EXPECT_EQ(CardChangeCommunicatorImpl::SegmentName(), "QELCLCore_CChCom_Mem_" + uid);
    EXPECT_EQ(CardChangeCommunicatorImpl::MutexName(), "QELCLCore_CChCom_Mutex_" + uid);
    InitChangeCommunicator();
    ASSERT_TRUE(GetCommImplRef());
    for (const std::string& file : {SegmentFile(), SemaphoreFile()}) {
        const auto result = tolvane_testing::Run({"stat", "-c", "%A %u %s", file});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out.substr(0, 11), "-rw------- ") << file;
        EXPECT_EQ(result.out.substr(11, uid.size()), uid) << file;
    }
    const auto size = tolvane_testing::Run({"stat", "-c", "%s", SegmentFile()});
    EXPECT_EQ(size.out, "16384\n");
}

TEST_F(CardChangeCommunicator, AttachDetachAcrossProcesses) {
    // First attach: a fresh segment, valid, one heartbeat of now.
    auto first = std::make_unique<CardChangeCommunicatorImpl>(false);
    auto view = LookIntoSegment();
    ASSERT_TRUE(view.exists);
    EXPECT_TRUE(view.valid);
    ASSERT_EQ(view.heartbeats.size(), 1u);
    EXPECT_LE(std::abs(view.heartbeats[0] - static_cast<long>(time(nullptr))), 2);
    const ino_t segment = Inode(SegmentFile());
    {
        CardChangeCounterPtr counter = first->GetChangeCounter("cardCtr41");
        counter->RecordChange();

        // A second process attaches, finds the same counter and leaves while
        // the first still beats: the segment stays.
        ProcessSignal attached, leave;
        ForkedProcess second([&] {
            CardChangeCommunicatorImpl communicator(false);
            const CardChangeCounterPtr seen = communicator.GetChangeCounter("cardCtr41");
            attached.Post(static_cast<char>(seen->GetCurrentVersion()));
            leave.Await();
            return 0;
        });
        ASSERT_EQ(attached.Await(), 1);
        EXPECT_EQ(LookIntoSegment().heartbeats.size(), 2u);
        leave.Post();
        ASSERT_EQ(second.Wait(), 0);
    }
    view = LookIntoSegment();
    EXPECT_TRUE(view.valid);
    EXPECT_EQ(view.heartbeats.size(), 1u);
    EXPECT_EQ(Inode(SegmentFile()), segment);

    // The last one leaves: the segment goes; the next attach starts afresh.
    first.reset();
    EXPECT_EQ(Inode(SegmentFile()), 0u);
    CardChangeCommunicatorImpl next(false);
    view = LookIntoSegment();
    EXPECT_TRUE(view.valid);
    EXPECT_EQ(view.heartbeats.size(), 1u);
    EXPECT_TRUE(view.counterNames.empty());
    EXPECT_EQ(next.GetChangeCounter("cardCtr41")->GetCurrentVersion(), 0u);
}

TEST_F(CardChangeCommunicator, AHeartbeatOlderThan120SecondsKeepsNothingAlive) {
    auto mine = std::make_unique<CardChangeCommunicatorImpl>(false);
    ProcessSignal attached;
    // A process that attached and was killed without detaching.
    ForkedProcess dead([&] {
        CardChangeCommunicatorImpl communicator(false);
        attached.Post();
        pause();
        return 0;
    });
    ASSERT_EQ(attached.Await(), 1);
    dead.Kill();
    dead.Wait();
    ASSERT_EQ(LookIntoSegment().heartbeats.size(), 2u);

    // Younger than 120 s it still counts.
    cardloft_testing::AgeHeartbeats(1, 119);
    auto other = std::make_unique<CardChangeCommunicatorImpl>(false);
    other.reset();
    EXPECT_NE(Inode(SegmentFile()), 0u);

    cardloft_testing::AgeHeartbeats(1, 121);
    const auto start = Clock::now();
    mine.reset();
    EXPECT_LT(Milliseconds(start), 100);
    EXPECT_EQ(Inode(SegmentFile()), 0u);
}

TEST_F(CardChangeCommunicator, AttachRecoversFromAHeldNamedMutex) {
    auto before = std::make_unique<CardChangeCommunicatorImpl>(false);
    before.reset();
    CardChangeCommunicatorImpl keeper(false);  // keeps the segment
    const ino_t oldSemaphore = Inode(SemaphoreFile());
    const ino_t oldSegment = Inode(SegmentFile());
    ProcessSignal holding;
    ForkedProcess holder([&] {
        bip::named_mutex mutex(bip::open_only, CardChangeCommunicatorImpl::MutexName().c_str());
        mutex.lock();
        holding.Post();
        pause();
        return 0;
    });
    ASSERT_EQ(holding.Await(), 1);

    const auto start = Clock::now();
    CardChangeCommunicatorImpl recovered(false);
    EXPECT_LT(Milliseconds(start), 100);
    // Mutex re-created, segment removed and made anew; the old one's users
    // go on with it.
    EXPECT_NE(Inode(SemaphoreFile()), 0u);
    EXPECT_NE(Inode(SemaphoreFile()), oldSemaphore);
    EXPECT_NE(Inode(SegmentFile()), oldSegment);
    EXPECT_EQ(LookIntoSegment().heartbeats.size(), 1u);
    EXPECT_TRUE(keeper.IsValid());
    bip::named_mutex fresh(bip::open_only, CardChangeCommunicatorImpl::MutexName().c_str());
    EXPECT_TRUE(fresh.try_lock());
    fresh.unlock();
}

TEST_F(CardChangeCommunicator, ADeadHolderOfTheCreationMutexInvalidatesAndReplaces) {
    // Forked before this process starts its heartbeat thread.
    ProcessSignal go;
    ForkedProcess holder([&] {
        go.Await();
        bip::managed_shared_memory segment(bip::open_only, CardChangeCommunicatorImpl::SegmentName().c_str());
        segment.find<bip::interprocess_mutex>("objCreationMutex").first->lock();
        raise(SIGKILL);
        return 0;
    });
    cardloft_testing::CoreLogCapture log;
    InitChangeCommunicator();
    const std::shared_ptr<CardChangeCommunicatorImpl> old = GetCommImplRef();
    ASSERT_TRUE(old);
    const ino_t oldSegment = Inode(SegmentFile());
    go.Post();
    ASSERT_EQ(holder.Wait(), 128 + SIGKILL);

    const auto start = Clock::now();
    EXPECT_FALSE(old->GetChangeCounter("cardCtr30303432"));
    EXPECT_LT(Milliseconds(start), 200);
    EXPECT_EQ(log.Count("Invalidating shared memory"), 2u);
    EXPECT_EQ(log.Count("Failed to get the card change counter cardCtr30303432"), 1u);
    EXPECT_FALSE(old->IsValid());
    const std::shared_ptr<CardChangeCommunicatorImpl> replacement = GetCommImplRef();
    ASSERT_TRUE(replacement);
    EXPECT_NE(replacement, old);
    EXPECT_TRUE(replacement->IsValid());
    EXPECT_NE(Inode(SegmentFile()), oldSegment);
    EXPECT_TRUE(replacement->GetChangeCounter("cardCtr30303432"));
}

// A segment left by a creator that died at some point of building it.
struct HalfMade {
    const char* what;
    off_t size;
    uint32_t word;  // first 32-bit word; Boost 1.74: 2 built, 3 failed
    bool fill;      // the rest written with non-zero bytes
};

TEST_F(CardChangeCommunicator, HalfMadeSegmentsAreRemovedAndMadeAgain) {
    const HalfMade cases[] = {
        {"zero size", 0, 0, false},
        {"right size, zero-filled", 16384, 0, false},
        {"still being built", 16384, 1, true},
        {"marked as failed by Boost", 16384, 3, true},
        {"one byte (Boost's mark of a failed creation)", 1, 0, false},
    };
    for (const HalfMade& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "/" + CardChangeCommunicatorImpl::SegmentName();
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        if (c.size >= 4) {
            std::string bytes(static_cast<size_t>(c.size), c.fill ? '\x5a' : '\0');
            std::memcpy(&bytes[0], &c.word, sizeof c.word);
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        }
        close(fd);
        const ino_t damaged = Inode(SegmentFile());

        const auto start = Clock::now();
        auto communicator = std::make_unique<CardChangeCommunicatorImpl>(false);
        EXPECT_LT(Milliseconds(start), 100);
        EXPECT_NE(Inode(SegmentFile()), damaged);
        const auto view = LookIntoSegment();
        EXPECT_TRUE(view.valid);
        EXPECT_EQ(view.heartbeats.size(), 1u);
        communicator.reset();
        EXPECT_EQ(Inode(SegmentFile()), 0u);
    }
}

TEST_F(CardChangeCommunicator, BoostStillMarksAFailedSegmentWithThree) {
    // The half-made check reads Boost's initialisation word. Boost 1.74 keeps
    // it in the first 32-bit word, 2 once built; with 3 it refuses the
    // segment as corrupted. An upgrade that moves the word fails here.
    {
        bip::managed_shared_memory built(bip::create_only, CardChangeCommunicatorImpl::SegmentName().c_str(), 16384);
        uint32_t word = 0;
        const int fd = shm_open(("/" + CardChangeCommunicatorImpl::SegmentName()).c_str(), O_RDWR, 0);
        ASSERT_EQ(pread(fd, &word, sizeof word, 0), 4);
        EXPECT_EQ(word, 2u);
        word = 3;
        ASSERT_EQ(pwrite(fd, &word, sizeof word, 0), 4);
        close(fd);
    }
    try {
        bip::managed_shared_memory reopened(bip::open_only, CardChangeCommunicatorImpl::SegmentName().c_str());
        ADD_FAILURE() << "Boost opened a segment marked 3";
    } catch (const bip::interprocess_exception& e) {
        EXPECT_EQ(e.get_error_code(), bip::corrupted_error);
    }
}

TEST_F(CardChangeCommunicator, ASegmentDeclaredInvalidIsRefusedAndReplaced) {
    auto first = std::make_unique<CardChangeCommunicatorImpl>(false);
    cardloft_testing::SetSegmentValid(false);
    const ino_t invalid = Inode(SegmentFile());
    try {
        CardChangeCommunicatorImpl refused(false);
        ADD_FAILURE() << "attached to an invalid segment";
    } catch (const bip::interprocess_exception& e) {
        EXPECT_STREQ(e.what(), "Memory is invalid");
    }
    InitChangeCommunicator();
    const auto communicator = GetCommImplRef();
    ASSERT_TRUE(communicator);
    EXPECT_TRUE(communicator->IsValid());
    EXPECT_NE(Inode(SegmentFile()), invalid);
    // The replaced one leaves without removing its successor.
    first.reset();
    EXPECT_NE(Inode(SegmentFile()), 0u);
    EXPECT_TRUE(LookIntoSegment().valid);
}

TEST_F(CardChangeCommunicator, CountersAreSharedAndStartAgainAtZero) {
    CardChangeCommunicatorImpl communicator(false);
    CardChangeCounterPtr counter = communicator.GetChangeCounter("cardCtr31");
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->GetCurrentVersion(), 0u);
    EXPECT_EQ(LookIntoSegment().counterNames, std::vector<std::string>{"cardCtr31"});
    EXPECT_EQ(counter->RecordChange(), 1u);
    CardChangeCounterPtr again = communicator.GetChangeCounter("cardCtr31");
    EXPECT_EQ(again.get(), counter.get());
    EXPECT_EQ(again->GetCurrentVersion(), 1u);
    counter.reset();
    again.reset();
    // The name stays (collection runs only in a fuller segment) and points at
    // a fresh counter.
    CardChangeCounterPtr fresh = communicator.GetChangeCounter("cardCtr31");
    EXPECT_EQ(fresh->GetCurrentVersion(), 0u);
    EXPECT_EQ(LookIntoSegment().counterNames, std::vector<std::string>{"cardCtr31"});
}

TEST_F(CardChangeCommunicator, GarbageCollectionOnlyInAFullSegmentAndNeverALivingName) {
    InitChangeCommunicator();
    const auto communicator = GetCommImplRef();
    CardChangeCounterPtr living = communicator->GetChangeCounter("cardCtrLiving");
    { CardChangeCounterPtr gone = communicator->GetChangeCounter("cardCtrGone"); }
    // More than half free: the dead name stays.
    ASSERT_GE(LookIntoSegment().freeMemory, 8192u);
    EXPECT_EQ(LookIntoSegment().counterNames.size(), 2u);

    // Fill the segment past half with living counters, then let one go.
    std::vector<CardChangeCounterPtr> filler;
    for (int i = 0; LookIntoSegment().freeMemory >= 8192; ++i)
        filler.push_back(communicator->GetChangeCounter("cardCtrFill" + std::to_string(i)));
    const size_t names = LookIntoSegment().counterNames.size();
    filler.back().reset();
    const auto view = LookIntoSegment();
    // The dead names ("Gone" and the last filler) are collected, no living one.
    EXPECT_EQ(view.counterNames.size(), names - 2);
    for (const char* alive : {"cardCtrLiving", "cardCtrFill0"})
        EXPECT_NE(std::find(view.counterNames.begin(), view.counterNames.end(), alive), view.counterNames.end());
    EXPECT_EQ(std::find(view.counterNames.begin(), view.counterNames.end(), "cardCtrGone"), view.counterNames.end());
    EXPECT_EQ(communicator->GetChangeCounter("cardCtrLiving").get(), living.get());
}

TEST_F(CardChangeCommunicator, AFullSegmentRaisesBadAlloc) {
    InitChangeCommunicator();
    CardChangeCommunicatorImpl& communicator = *GetCommImplRef();
    std::vector<CardChangeCounterPtr> counters;
    bool exhausted = false;
    for (int i = 0; i < 10000 && !exhausted; ++i) {
        try {
            counters.push_back(communicator.GetChangeCounter("cardCtr" + std::string(40, 'a') + std::to_string(i)));
        } catch (const bip::bad_alloc&) {
            exhausted = true;
        }
    }
    EXPECT_TRUE(exhausted);
    EXPECT_TRUE(communicator.IsValid());
    // Once counters are released (and their names collected) the segment
    // serves again.
    counters.pop_back();
    counters.pop_back();
    EXPECT_TRUE(communicator.GetChangeCounter("cardCtrAgain"));
}

TEST_F(CardChangeCommunicator, UninitReturnsPromptlyDuringTheHeartbeatWait) {
    InitChangeCommunicator();
    ASSERT_TRUE(GetCommImplRef());  // starts the heartbeat thread
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    UninitChangeCommunicator();
    EXPECT_LT(Milliseconds(start), 100);
    EXPECT_FALSE(GetCommImplRef());
    EXPECT_EQ(Inode(SegmentFile()), 0u);
    // And again after a second start.
    InitChangeCommunicator();
    ASSERT_TRUE(GetCommImplRef());
    UninitChangeCommunicator();
}

TEST_F(CardChangeCommunicator, HeartbeatThreadWritesTheTime) {
    InitChangeCommunicator();
    cardloft_testing::AgeHeartbeats(0, 100);
    ASSERT_TRUE(GetCommImplRef());  // the thread beats at once
    long beat = 0;
    for (int i = 0; i < 100 && beat < time(nullptr) - 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        beat = LookIntoSegment().heartbeats.at(0);
    }
    EXPECT_GE(beat, time(nullptr) - 2);
}

}  // namespace
