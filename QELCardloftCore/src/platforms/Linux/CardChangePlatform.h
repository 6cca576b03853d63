#pragma once
// The machine-wide objects of card-change detection on Linux: Boost keeps
// the segment as /dev/shm/<name> (shm_open) and the named mutex as the POSIX
// semaphore /dev/shm/sem.<name>.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace CardloftCorePrivat {

// `base` followed by "_" and the real user id in decimal: each user has a
// segment of its own, which no other user can wipe, invalidate or exhaust.
std::string PerUserName(const std::string& base);

enum class SegmentState {
    Missing,       // no segment of that name
    Initialised,   // at least `minimumSize` bytes, initialisation word `initialised`
    HalfMade,      // shorter, or another initialisation word: its creator did not finish
    ForeignOwner,  // owned by another user, or readable or writable by others
};

// Looks at the segment `name` without creating it. `inode` receives its
// inode number when it exists.
SegmentState InspectSegment(const std::string& name, size_t minimumSize, uint32_t initialised, ino_t* inode);

// The inode number of the segment `name`, or 0 when there is none.
ino_t SegmentInode(const std::string& name);

// True when the named semaphore `name` exists and belongs to another user or
// is open to others.
bool NamedSemaphoreIsForeign(const std::string& name);

}  // namespace CardloftCorePrivat
