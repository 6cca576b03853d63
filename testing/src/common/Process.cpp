#include "tolvane_testing/common/Process.h"

#include "common/NamespaceSteps.h"
#include "tolvane_testing/common/Namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvane_testing {

ProcessResult Run(const std::vector<std::string>& argv, const std::string& input) {
    if (argv.empty())
        throw std::invalid_argument("empty argv");
    // The argument list is made before the fork: the child of a process with
    // threads may only make async-signal-safe calls until it execs (a
    // malloc there waits forever for a lock another thread held at the fork).
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    ProcessResult result;
    size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // Non-blocking: a write larger than the pipe would otherwise block
        // while the child blocks on its full output pipe.
        fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen || inFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outOpen)
            fds[n++] = {out[0], POLLIN, 0};
        if (errOpen)
            fds[n++] = {err[0], POLLIN, 0};
        if (inFd >= 0)
            fds[n++] = {inFd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == inFd) {
                ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                else if (w < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (w <= 0 || written == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string& target = fds[i].fd == out[0] ? result.out : result.err;
            if (r > 0) {
                target.append(buf, static_cast<size_t>(r));
            } else {
                if (fds[i].fd == out[0])
                    outOpen = false;
                else
                    errOpen = false;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool HaveProgram(const std::string& name) {
    return Run({"sh", "-c", "command -v \"$0\" >/dev/null", name}).exitCode == 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    if (argv.empty())
        throw std::invalid_argument("empty argv");
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Ends with the thread that started it, also when the test dies.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    m_pid = pid;
}

ChildProcess::~ChildProcess() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool ChildProcess::Running() {
    int status = 0;
    return m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == 0;
}

bool RunInPrivateNetwork(const std::function<void()>& work, std::string* why) {
    bool entered = false;
    int error = 0;
    // A network namespace belongs to the thread that unshares it (and to the
    // processes it forks); the test's other threads stay where they were.
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0 || !detail::BringUpLoopback()) {
            error = errno;
            return;
        }
        entered = true;
        work();
    });
    worker.join();
    if (!entered && why) {
        const std::string& problem = NamespaceProblem();
        *why = "no private network: " +
               (problem.empty() ? "no network namespace for this process (" + std::string(std::strerror(error)) +
                                      "): without root it must enter a user namespace of its own before its threads "
                                      "start (EnterUserNamespace)"
                                : problem);
    }
    return entered;
}

namespace {

// The first name below /tmp of `path` (canonical), or "" when the path does
// not lie below /tmp.
std::string EntryBelowTmp(const char* path) {
    if (!path || !*path)
        return std::string();
    char* real = realpath(path, nullptr);
    if (!real)
        return std::string();
    const std::string canonical = real;
    std::free(real);
    if (canonical.compare(0, 5, "/tmp/") != 0 || canonical.size() == 5)
        return std::string();
    return canonical.substr(5, canonical.find('/', 5) - 5);
}

// What a test of this process reaches below the machine's /tmp: its program
// (and so its build folder), its working folder, TMPDIR, and the source and
// fixture folders the test runner names. They stay reachable in the fresh
// /tmp.
std::vector<std::string> EntriesToKeep() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = '\0';
    char cwd[4096];
    const char* paths[] = {self, getcwd(cwd, sizeof cwd), std::getenv("TMPDIR"), std::getenv("TOLVANE_SOURCE_DIR"),
                           std::getenv("TOLVANE_FIXTURE_DIR")};
    std::vector<std::string> keep;
    for (const char* path : paths) {
        const std::string entry = EntryBelowTmp(path);
        if (!entry.empty() && std::find(keep.begin(), keep.end(), entry) == keep.end())
            keep.push_back(entry);
    }
    return keep;
}

// Binds the machine's /tmp/<entry>, still open as `fd`, on the same name in
// the fresh /tmp.
bool BindBack(const std::string& entry, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    const std::string target = "/tmp/" + entry;
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(target.c_str(), 0700) != 0)
            return false;
    } else {
        const int made = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made < 0)
            return false;
        close(made);
    }
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// Function-local: EnterPrivateTmp runs during static initialisation.
std::string& TmpProblem() {
    static std::string problem = "no private /tmp: EnterPrivateTmp was not called";
    return problem;
}

// Covers /tmp with a fresh tmpfs and binds the entries to keep back on it.
std::string FreshTmp() {
    const std::vector<std::string> keep = EntriesToKeep();
    std::vector<int> held;
    for (const std::string& entry : keep)
        held.push_back(open(("/tmp/" + entry).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    std::string problem;
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        problem = std::string("cannot mount a tmpfs on /tmp: ") + std::strerror(errno);
    for (size_t i = 0; i < keep.size(); ++i) {
        if (problem.empty() && (held[i] < 0 || !BindBack(keep[i], held[i])))
            problem = "cannot keep /tmp/" + keep[i] + " in the fresh /tmp: " + std::strerror(errno);
        if (held[i] >= 0)
            close(held[i]);
    }
    return problem;
}

}  // namespace

bool EnterPrivateTmp() {
    std::string why;
    if (!EnterUserNamespace(&why)) {
        TmpProblem() = "no private /tmp: " + why;
        return false;
    }
    // Mounts made here stay here.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        TmpProblem() = std::string("no private /tmp: no mount namespace of its own: ") + std::strerror(errno);
        return false;
    }
    const std::string problem = FreshTmp();
    TmpProblem() = problem.empty() ? problem : "no private /tmp: " + problem;
    return problem.empty();
}

const std::string& PrivateTmpProblem() {
    return TmpProblem();
}

}  // namespace tolvane_testing
