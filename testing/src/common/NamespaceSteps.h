#pragma once
// The steps of making namespaces, shared by the private pcscd, /dev/shm,
// /tmp and network. Those marked async-signal-safe may run in a child forked
// from a process with threads (until it execs, nothing else may).
#include <string>

namespace tolvane_testing {
namespace detail {

// Whether the calling thread has CAP_SYS_ADMIN in its user namespace.
bool HasSysAdmin();

// The id maps a fresh user namespace gets: the caller's uid and gid as
// `inside` (0: root in the namespace; -1: the same ids). Made before a fork.
struct IdMaps {
    std::string uid;
    std::string gid;
};
IdMaps CallerMaps(long inside);

// Writes the maps of the calling process's fresh user namespace (setgroups
// denied first, as the kernel requires of an unprivileged writer).
// Async-signal-safe.
bool WriteIdMaps(const IdMaps& maps);

// Brings up the loopback interface of the calling thread's network
// namespace (a fresh one has it down). Async-signal-safe.
bool BringUpLoopback();

}  // namespace detail
}  // namespace tolvane_testing
