/*
 * Looks into the shared memory segment of the card change communicator from outside, and alters
 * it, so that a test can check or fake what other processes would see. The names end in the
 * numeric user id, so each user has a separate segment and semaphore. LookIntoSegment copes with
 * an absent segment, while AgeHeartbeats and SetSegmentValid need one that already exists.
 * PrivateShmTest skips without a private /dev/shm and removes the shared objects after each test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <boost/atomic/ipc_atomic.hpp>
#include <boost/container/list.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "CardChangeTestSupport.h"
#include "CoreTestSupport.h"
#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCardloftCore/Log.h"
#include "tolvane_testing/common/PrivateDevShm.h"

namespace cardloft_testing {

namespace bip = boost::interprocess;

namespace {

using Segment = bip::managed_shared_memory;
using Beats = boost::container::list<long, bip::allocator<long, Segment::segment_manager>>;

std::string Uid() {
    return std::to_string(static_cast<unsigned long>(getuid()));
}

std::string SegmentName() {
    return "QELCLCore_CChCom_Mem_" + Uid();
}

}  // namespace

std::string SegmentFile() {
    return "/dev/shm/" + SegmentName();
}

std::string SemaphoreFile() {
    // glibc keeps a named semaphore as a file with "sem." before its name.
    return "/dev/shm/sem.QELCLCore_CChCom_Mutex_" + Uid();
}

// Gives 0 when stat fails, which callers read as "no such file".
ino_t Inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

SegmentView LookIntoSegment() {
    SegmentView view;
    // open_only throws when there is no segment, so absence is reported as a default view instead.
    if (Inode(SegmentFile()) == 0)
        return view;
    Segment segment(bip::open_only, SegmentName().c_str());
    view.exists = true;
    if (auto* valid = segment.find<boost::atomics::ipc_atomic<bool>>("memValid").first)
        view.valid = valid->load();
    if (auto* beats = segment.find<Beats>("memHeartbeats").first)
        view.heartbeats.assign(beats->begin(), beats->end());
    view.freeMemory = segment.get_free_memory();
    auto* manager = segment.get_segment_manager();
    for (auto it = manager->named_begin(); it != manager->named_end(); ++it) {
        const std::string name(it->name(), it->name_length());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (name.rfind("cardCtr", 0) == 0)
            view.counterNames.push_back(name);
    }
    return view;
}

// Leaves the first `keep` beats alone: with three beats and keep 1, the second and third are
// backdated.
void AgeHeartbeats(size_t keep, long secondsAgo) {
    Segment segment(bip::open_only, SegmentName().c_str());
    auto* beats = segment.find<Beats>("memHeartbeats").first;
    size_t index = 0;
    for (long& beat : *beats)
        if (index++ >= keep)
            beat = static_cast<long>(time(nullptr)) - secondsAgo;
}

void SetSegmentValid(bool valid) {
    Segment segment(bip::open_only, SegmentName().c_str());
    segment.find<boost::atomics::ipc_atomic<bool>>("memValid").first->store(valid);
}

void PrivateShmTest::SetUp() {
    if (!tolvane_testing::PrivateDevShmProblem().empty())
        GTEST_SKIP() << tolvane_testing::PrivateDevShmProblem();
}

void PrivateShmTest::TearDown() {
    namespace bip = boost::interprocess;
    using Cardloft::Core::CardChangeCommunicatorImpl;
    // Uninitialise first, then remove the names, so that the next test starts with no leftover
    // segment or mutex.
    Cardloft::Core::UninitChangeCommunicator();
    bip::shared_memory_object::remove(CardChangeCommunicatorImpl::SegmentName().c_str());
    bip::named_mutex::remove(CardChangeCommunicatorImpl::MutexName().c_str());
}

}  // namespace cardloft_testing
