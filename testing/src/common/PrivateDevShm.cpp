/*
 * Gives the program a /dev/shm of its own by carrying on in a forked child, while the original
 * process only waits, passes signals on and exits with the child's code. EnterPrivateDevShm
 * therefore returns in the child, or in the caller if the fork failed; Problem() holds the reason
 * for a failure and is empty after success. ForkedProcess runs a function in a child and collects
 * its status, and ProcessSignal passes single bytes through a pipe that forked processes inherit.
 */
#include "tolvane_testing/common/PrivateDevShm.h"

#include "tolvane_testing/common/Namespaces.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tolvane_testing {

namespace {

// Function-local: EnterPrivateDevShm runs during static initialisation.
std::string& Problem() {
    static std::string problem = "the private /dev/shm was not set up (EnterPrivateDevShm not called)";
    return problem;
}

// An exit code of 3 stays 3, while death by SIGKILL (9) becomes 128 + 9 = 137, as in a shell.
int StatusCode(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Waits for `pid`, passing on SIGINT and SIGTERM.
pid_t g_child = -1;
void ForwardSignal(int sig) {
    if (g_child > 0)
        kill(g_child, sig);
}

}  // namespace

bool EnterPrivateDevShm() {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        Problem() = std::string("fork failed: ") + std::strerror(errno);
        return false;
    }
    if (child > 0) {
        g_child = child;
        signal(SIGINT, ForwardSignal);
        signal(SIGTERM, ForwardSignal);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // _exit skips atexit handlers and static destructors, which are left to the child that
        // does the work.
        _exit(StatusCode(status));
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only covers a parent that dies after the prctl call. If it died before, the
    // parent pid has already changed and this check ends the child.
    if (getppid() != parent)
        _exit(1);
    // The child has one thread, whatever its parent had.
    std::string why;
    if (!EnterUserNamespace(&why)) {
        Problem() = "no private /dev/shm: " + why;
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        Problem() = std::string("no private /dev/shm: no mount namespace: ") + std::strerror(errno);
        return false;
    }
    // Propagation is made private first; otherwise the tmpfs could spread to the mount namespace
    // this one was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=16m") != 0) {
        // The namespace is private but /dev/shm may still be the machine's.
        std::fprintf(stderr, "cannot mount a private /dev/shm: %s\n", std::strerror(errno));
        _exit(1);
    }
    Problem().clear();
    return true;
}

const std::string& PrivateDevShmProblem() {
    return Problem();
}

ForkedProcess::ForkedProcess(const std::function<int()>& work) {
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(98);
        // 99 reports an exception from `work`. Leaving through _exit keeps the child from
        // returning into the caller's code.
        int result = 99;
        try {
            result = work();
        } catch (...) {
            result = 99;
        }
        _exit(result);
    }
}

ForkedProcess::~ForkedProcess() {
    // A negative m_status means not yet reaped, so a child still running is killed and then
    // collected, leaving no zombie.
    if (m_pid > 0 && m_status < 0) {
        kill(m_pid, SIGKILL);
        Wait();
    }
}

int ForkedProcess::Wait() {
    // The status is kept because a child can be reaped only once; a second waitpid would fail.
    if (m_status >= 0 || m_pid <= 0)
        return m_status;
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    m_status = StatusCode(status);
    return m_status;
}

void ForkedProcess::Kill() {
    // Once the child is reaped its pid may belong to another process, so no signal is sent then.
    if (m_pid > 0 && m_status < 0)
        kill(m_pid, SIGKILL);
}

ProcessSignal::ProcessSignal() {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    m_read = fds[0];
    m_write = fds[1];
}

ProcessSignal::~ProcessSignal() {
    close(m_read);
    close(m_write);
}

void ProcessSignal::Post(char value) {
    while (write(m_write, &value, 1) < 0 && errno == EINTR) {
    }
}

int ProcessSignal::Await(int timeoutMs) {
    struct pollfd pfd {};
    pfd.fd = m_read;
    pfd.events = POLLIN;
    int rc;
    while ((rc = poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (rc <= 0)
        return -1;
    char value = 0;
    if (read(m_read, &value, 1) != 1)
        return -1;
    // Going through unsigned char keeps byte 0xFF at 255, distinct from the -1 that stands for
    // timeout or error.
    return static_cast<unsigned char>(value);
}

}  // namespace tolvane_testing
