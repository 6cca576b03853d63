#pragma once
// Namespaces of the tests' own without root, where the kernel allows it: in
// a user namespace of its own a process may make mount and network
// namespaces (a private pcscd, /dev/shm, /tmp or loopback network) that
// reach nothing of the machine.
#include <string>

namespace tolvane_testing {

// Empty when this process may make mount and network namespaces (with
// CAP_SYS_ADMIN, or through a user namespace of its own), else why not. Found
// once per process, by trying in a forked child. Every skip message that
// blames it names "namespace", which scripts/test-summary.py looks for.
const std::string& NamespaceProblem();

// Without CAP_SYS_ADMIN, moves the whole process into a user namespace of
// its own in which the caller's uid and gid map to themselves: files keep
// their owners, getuid() stays what it was, and the process gains the
// capabilities of that namespace alone (it may make mount and network
// namespaces; no file of another user or the machine's network becomes
// its). Does nothing with CAP_SYS_ADMIN (root, or in such a namespace
// already). The kernel allows it only to a process with one thread: call it
// at namespace scope of a test binary, before any thread starts,
//   const bool kOwnNamespaces = tolvane_testing::EnterUserNamespace();
// or in a forked child. False when the kernel refuses, with `why` (when
// given) saying why.
bool EnterUserNamespace(std::string* why = nullptr);

}  // namespace tolvane_testing
