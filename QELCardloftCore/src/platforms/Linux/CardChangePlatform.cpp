/*
 * Examines the shared memory segment and named semaphore of card-change detection without creating
 * them, so that a caller can tell a usable object from an unfinished or foreign one. Each call
 * looks the name up afresh.
 */
#include "platforms/Linux/CardChangePlatform.h"
#include "runtime/Descriptor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CardloftCorePrivat {

using Cardloft::Core::Descriptor;

namespace {

// Boost names POSIX shared memory and semaphores with a leading slash.
std::string SystemName(const std::string& name) {
    return "/" + name;
}

// The mask 077 covers group and others: mode 0600 passes, while 0640 leaves 040 and counts as
// foreign.
bool ForeignOwner(const struct stat& st) {
    return st.st_uid != geteuid() || (st.st_mode & 077) != 0;
}

}  // namespace

std::string PerUserName(const std::string& base) {
    return base + "_" + std::to_string(static_cast<unsigned long>(getuid()));
}

SegmentState InspectSegment(const std::string& name, size_t minimumSize, uint32_t initialised, ino_t* inode) {
    const Descriptor fd(shm_open(SystemName(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (fd.Get() < 0)
        return SegmentState::Missing;
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0)
        return SegmentState::Missing;
    // Filled in before the checks below, so a foreign or half-made segment also yields its inode;
    // a missing one leaves the variable untouched.
    if (inode)
        *inode = st.st_ino;
    if (ForeignOwner(st))
        return SegmentState::ForeignOwner;
    // Ownership was settled first, so content is read only from a segment of this user.
    if (st.st_size < 0 || static_cast<size_t>(st.st_size) < minimumSize)
        return SegmentState::HalfMade;
    uint32_t word = 0;
    if (pread(fd.Get(), &word, sizeof word, 0) != static_cast<ssize_t>(sizeof word))
        return SegmentState::HalfMade;
    return word == initialised ? SegmentState::Initialised : SegmentState::HalfMade;
}

ino_t SegmentInode(const std::string& name) {
    const Descriptor fd(shm_open(SystemName(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat st {};
    if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0)
        return 0;
    return st.st_ino;
}

bool NamedSemaphoreIsForeign(const std::string& name) {
    // glibc keeps a named semaphore as the file sem.<name> in /dev/shm.
    struct stat st {};
    // lstat doesn't follow links, so a symbolic link is judged itself and counts as foreign.
    if (lstat(("/dev/shm/sem." + name).c_str(), &st) != 0)
        return false;
    return !S_ISREG(st.st_mode) || ForeignOwner(st);
}

}  // namespace CardloftCorePrivat
