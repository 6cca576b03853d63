// Card-change detectors across processes: what one process records another
// sees once, counters start at 0, re-binding after the segment was declared
// invalid, the counter-name encoding, and the heartbeat thread when a host
// unloads the library. Runs in a private /dev/shm.
#include <gtest/gtest.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <sstream>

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
using cardloft_testing::SegmentFile;
using tolvane_testing::ForkedProcess;
using tolvane_testing::ProcessSignal;

using CardChangeDetectors = cardloft_testing::PrivateShmTest;

// The counter's value read through Boost in the segment, by its name.
uint32_t CounterValue(const std::string& name) {
    bip::managed_shared_memory segment(bip::open_only, CardChangeCommunicatorImpl::SegmentName().c_str());
    auto* weak = segment.find<CardChangeCounterWeakPtr>(name.c_str()).first;
    if (!weak || weak->expired())
        return ~0u;
    return weak->lock()->GetCurrentVersion();
}

// A second process with a detector for the card, driven by one-letter
// commands over a signal: 'r' records, 'h' answers HasCardChanged, 'u'
// updates, 'q' leaves. Answers 0/1 on `answers`, 2 once ready.
int DetectorProcess(const std::string& card, ProcessSignal& commands, ProcessSignal& answers) {
    InitChangeCommunicator();
    auto detector = GetCardChangeDetector(card);
    if (!detector)
        return 10;
    answers.Post(2);
    for (;;) {
        switch (commands.Await()) {
        case 'r':
            detector->RecordCardChange();
            answers.Post(0);
            break;
        case 'h':
            answers.Post(detector->HasCardChanged() ? 1 : 0);
            break;
        case 'u':
            detector->UpdateVersion();
            answers.Post(0);
            break;
        default:
            detector.reset();
            UninitChangeCommunicator();
            return 0;
        }
    }
}

TEST_F(CardChangeDetectors, AChangeRecordedInOneProcessIsSeenInTheOther) {
    // Processes are forked before this one starts its heartbeat thread.
    ProcessSignal commands, answers;
    ForkedProcess other([&] { return DetectorProcess("0042", commands, answers); });
    ASSERT_EQ(answers.Await(), 2);
    InitChangeCommunicator();
    auto mine = GetCardChangeDetector("0042");
    ASSERT_TRUE(mine);
    EXPECT_EQ(CounterValue("cardCtr30303432"), 0u);
    auto ask = [&](char command) {
        commands.Post(command);
        return answers.Await();
    };

    // The other records: this one sees it until it updates; the recorder does not.
    EXPECT_EQ(ask('r'), 0);
    EXPECT_EQ(ask('h'), 0);
    EXPECT_TRUE(mine->HasCardChanged());
    EXPECT_TRUE(mine->HasCardChanged());
    mine->UpdateVersion();
    EXPECT_FALSE(mine->HasCardChanged());

    // Both record once: the counter is 2 higher, each sees the other's only.
    mine->RecordCardChange();
    EXPECT_EQ(ask('r'), 0);
    EXPECT_EQ(CounterValue("cardCtr30303432"), 3u);
    EXPECT_TRUE(mine->HasCardChanged());
    EXPECT_EQ(ask('h'), 1);
    EXPECT_EQ(ask('u'), 0);
    EXPECT_EQ(ask('h'), 0);

    commands.Post('q');
    EXPECT_EQ(other.Wait(), 0);
}

TEST_F(CardChangeDetectors, ANewCardStartsAtZeroAgainOnceAllDetectorsAreGone) {
    InitChangeCommunicator();
    {
        auto first = GetCardChangeDetector("7");
        auto second = GetCardChangeDetector("7");
        first->RecordCardChange();
        first->RecordCardChange();
        EXPECT_EQ(CounterValue("cardCtr37"), 2u);
        EXPECT_TRUE(second->HasCardChanged());
    }
    auto fresh = GetCardChangeDetector("7");
    EXPECT_EQ(CounterValue("cardCtr37"), 0u);
    EXPECT_FALSE(fresh->HasCardChanged());
}

TEST_F(CardChangeDetectors, FourProcessesCountEveryChange) {
    // The processes are forked before this one starts its heartbeat thread;
    // they attach and leave one after the other (an attach that
    // waits more than 15 ms for another counts it as dead); they record all
    // at once.
    std::vector<std::unique_ptr<ForkedProcess>> workers;
    ProcessSignal start, attached, done, leave;
    for (int i = 0; i < 4; ++i) {
        workers.push_back(std::make_unique<ForkedProcess>([&] {
            InitChangeCommunicator();
            auto detector = GetCardChangeDetector("busy");
            if (!detector)
                return 10;
            attached.Post();
            start.Await();
            for (int n = 0; n < 10000; ++n)
                detector->RecordCardChange();
            done.Post();
            leave.Await();
            detector.reset();
            UninitChangeCommunicator();
            done.Post(2);
            return 0;
        }));
        ASSERT_EQ(attached.Await(), 1);
    }
    InitChangeCommunicator();
    auto watcher = GetCardChangeDetector("busy");
    ASSERT_TRUE(watcher);
    for (int i = 0; i < 4; ++i)
        start.Post();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(done.Await(), 1);
    EXPECT_EQ(CounterValue(CardChangeCounterName("busy")), 40000u);
    EXPECT_TRUE(watcher->HasCardChanged());
    for (size_t i = 0; i < workers.size(); ++i) {
        // Any one of them takes the signal: wait for whichever left.
        leave.Post();
        ASSERT_EQ(done.Await(), 2);
    }
    for (auto& worker : workers)
        EXPECT_EQ(worker->Wait(), 0);
}

TEST_F(CardChangeDetectors, AfterInvalidationADetectorReportsAChangeOnceOnTheNewSegment) {
    InitChangeCommunicator();
    auto detector = GetCardChangeDetector("0042");
    auto* impl = static_cast<CardChangeDetectorImpl*>(detector.get());
    const auto old = impl->Communicator();
    const ino_t oldSegment = Inode(SegmentFile());
    cardloft_testing::SetSegmentValid(false);

    EXPECT_TRUE(detector->HasCardChanged());
    EXPECT_NE(impl->Communicator(), old);
    EXPECT_EQ(impl->Communicator(), GetCommImplRef());
    EXPECT_TRUE(impl->Communicator()->IsValid());
    EXPECT_FALSE(detector->HasCardChanged());
    EXPECT_FALSE(detector->HasCardChanged());
    // The new segment is the one under the name, with the card's counter.
    EXPECT_NE(Inode(SegmentFile()), oldSegment);
    EXPECT_EQ(CounterValue("cardCtr30303432"), 0u);
    detector->RecordCardChange();
    EXPECT_EQ(CounterValue("cardCtr30303432"), 1u);
    EXPECT_FALSE(detector->HasCardChanged());
}

TEST_F(CardChangeDetectors, ADetectorWithoutCounterReportsChangedAndTriesAgain) {
    // Another process takes "objCreationMutex" of the next segment: the
    // re-binding cannot create the counter. It is forked before this one
    // starts its heartbeat thread.
    ProcessSignal go, holding, release;
    ForkedProcess holder([&] {
        go.Await();
        bip::managed_shared_memory segment(bip::open_only, CardChangeCommunicatorImpl::SegmentName().c_str());
        auto* mutex = segment.find<bip::interprocess_mutex>("objCreationMutex").first;
        mutex->lock();
        holding.Post();
        release.Await();
        mutex->unlock();
        return 0;
    });
    InitChangeCommunicator();
    auto detector = GetCardChangeDetector("1");
    auto* impl = static_cast<CardChangeDetectorImpl*>(detector.get());
    cardloft_testing::SetSegmentValid(false);
    ASSERT_TRUE(detector->HasCardChanged());
    go.Post();
    ASSERT_EQ(holding.Await(), 1);
    cardloft_testing::SetSegmentValid(false);
    EXPECT_TRUE(detector->HasCardChanged());
    release.Post();
    EXPECT_EQ(holder.Wait(), 0);
    // Whether or not the counter came back at once, the detector never reads
    // through a missing one and settles once it has one.
    for (int i = 0; i < 3 && !impl->HasCounter(); ++i)
        EXPECT_TRUE(detector->HasCardChanged());
    ASSERT_TRUE(impl->HasCounter());
    EXPECT_FALSE(detector->HasCardChanged());
}

TEST(CardChangeCounterName, EncodesEveryByteAsASignedChar) {
    const struct {
        std::string card;
        std::string name;
    } cases[] = {
        {"0042", "cardCtr30303432"},
        {"1", "cardCtr31"},
        {std::string("\xE9", 1), "cardCtrffffffe9"},
        {std::string("a\0b", 3), "cardCtr610062"},
        {std::string("\x7F\x80\xFF", 3), "cardCtr7fffffff80ffffffff"},
        {"", "cardCtr"},
    };
    for (const auto& c : cases) {
        // printf's "%02x" of each byte taken as a signed char is the oracle.
        std::string expected = "cardCtr";
        for (const char byte : c.card) {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%02x", static_cast<int>(static_cast<signed char>(byte)));
            expected += digits;
        }
        EXPECT_EQ(expected, c.name);
        EXPECT_EQ(CardChangeCounterName(c.card), c.name);
    }
}

TEST_F(CardChangeDetectors, WithoutACommunicatorThereIsNoDetector) {
    EXPECT_FALSE(GetCardChangeDetector("0042"));
    InitChangeCommunicator();
    EXPECT_TRUE(GetCardChangeDetector("0042"));
    UninitChangeCommunicator();
    EXPECT_FALSE(GetCardChangeDetector("0042"));
}

TEST_F(CardChangeDetectors, AHostUnloadingTheLibraryLeavesNoThreadAndDoesNotCrash) {
    const auto result = tolvane_testing::Run({CARDCHANGE_DLOPEN_HOST, TOLVANE_LIBRARY_PATH});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    int before = 0, running = 0, after = 0;
    std::istringstream(result.out) >> before >> running >> after;
    EXPECT_EQ(running, before + 1) << result.out;  // the heartbeat thread
    // The library stays mapped (it is linked with -z nodelete, for OpenSSL's
    // tables), so the thread may run on until exit; at exit it was stopped
    // and the communicator detached: the segment is gone.
    EXPECT_LE(after, running);
    EXPECT_EQ(Inode(SegmentFile()), 0u);
}

}  // namespace
