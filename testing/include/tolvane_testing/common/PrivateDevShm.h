#pragma once
// Tests of machine-wide shared memory and named semaphores run in a mount
// namespace of their own with a fresh tmpfs on /dev/shm: they use the real
// names, and nothing they make reaches the machine's /dev/shm.
#include <functional>
#include <string>

namespace tolvane_testing {

// For namespace scope of a test binary, before its tests run:
//   const bool kPrivateShm = tolvane_testing::EnterPrivateDevShm();
// Forks: the parent only waits for the child and exits with its status; the
// child (which dies with its parent) enters a private mount namespace (in a
// user namespace of its own without root, see Namespaces.h), mounts a tmpfs
// on /dev/shm and goes on to run the tests. True in the child when that
// worked; false when the kernel refuses the namespaces: /dev/shm is then the
// machine's, and the tests must skip.
bool EnterPrivateDevShm();
// Why the private /dev/shm is missing, for GTEST_SKIP(); empty when it is there.
const std::string& PrivateDevShmProblem();

// A process forked from the test: runs `work` and leaves with _exit(its
// result), or with 99 when it throws. It dies with the test process, and is
// killed (SIGKILL) and reaped when the object goes.
class ForkedProcess {
public:
    explicit ForkedProcess(const std::function<int()>& work);
    ~ForkedProcess();
    ForkedProcess(const ForkedProcess&) = delete;
    ForkedProcess& operator=(const ForkedProcess&) = delete;

    int Pid() const { return m_pid; }
    // The exit status, or 128 + the signal that ended it.
    int Wait();
    void Kill();

private:
    int m_pid = -1;
    int m_status = -1;
};

// A one-way signal between two processes of a test (a pipe): one side posts
// bytes, the other awaits them. Made before the fork, used on both sides.
class ProcessSignal {
public:
    ProcessSignal();
    ~ProcessSignal();
    ProcessSignal(const ProcessSignal&) = delete;
    ProcessSignal& operator=(const ProcessSignal&) = delete;

    void Post(char value = 1);
    // The next byte, or -1 when none came within `timeoutMs`.
    int Await(int timeoutMs = 10000);

private:
    int m_read = -1;
    int m_write = -1;
};

}  // namespace tolvane_testing
