#pragma once
// Shared by the card-change tests: where the user's segment and semaphore
// are, a look into the segment through Boost directly (never through the
// code under test), and the core log caught in a temporary file.
#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane_testing/common/TempDir.h"

#include "CoreTestSupport.h"

namespace cardloft_testing {

// /dev/shm/QELCLCore_CChCom_Mem_<uid> and /dev/shm/sem.QELCLCore_CChCom_Mutex_<uid>.
std::string SegmentFile();
std::string SemaphoreFile();
// The inode of a file, 0 when there is none.
ino_t Inode(const std::string& path);

// What the segment holds, read through Boost.
struct SegmentView {
    bool exists = false;
    bool valid = false;
    std::vector<long> heartbeats;
    size_t freeMemory = 0;
    std::vector<std::string> counterNames;
};
SegmentView LookIntoSegment();
// Sets every heartbeat node but the first `keep` to `secondsAgo` in the past,
// and "memValid" to `valid`.
void AgeHeartbeats(size_t keep, long secondsAgo);
void SetSegmentValid(bool valid);

// Card-change tests run in a private /dev/shm (skipped with the reason
// where the process may not make one) and leave no segment or semaphore
// of the user behind.
class PrivateShmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace cardloft_testing
