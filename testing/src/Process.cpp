/*
 * Runs other programs for the tests and gives a thread or process its own Linux namespaces. Run
 * feeds a program, gathers both output streams in one poll loop and reaps it; HaveProgram is built
 * on it. ChildProcess keeps a background program, silenced on /dev/null, while the object lives.
 * RunInPrivateNetwork isolates only a worker thread, whereas EnterPrivateTmp changes its caller
 * for good.
 */
#include "tolvane_testing/Process.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvane_testing {

// Returns once both output streams have ended and the child is reaped, so a background process
// that inherited the streams keeps it waiting too. A program that cannot be started shows as exit
// code 127, not as an exception.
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
        // A copy of in[1] left open in the child would keep its own standard input from ever
        // ending.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        execvp(args[0], args.data());
        _exit(127);
    }
    // As long as the parent held out[1] or err[1], it would count as a writer itself and read
    // would never report the end.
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
        // Finished streams are left out, since poll would report their hang-up again and again.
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
                // Closing the pipe is what tells the child that its input has ended.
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
    // A child ended by a signal gives -1; one that calls exit(3) gives 3.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool HaveProgram(const std::string& name) {
    // The name is passed as $0, so the shell does not parse it as script text.
    return Run({"sh", "-c", "command -v \"$0\" >/dev/null", name}).exitCode == 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    if (argv.empty())
        throw std::invalid_argument("empty argv");
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork: if the parent dies before prctl takes effect, no signal comes, but
    // getppid then names another process.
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

// Waits without a time limit, so the child has to end on SIGTERM.
ChildProcess::~ChildProcess() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// waitpid answers 0 while the child runs. The first call after its end reaps it and later ones
// fail with ECHILD; both give false.
bool ChildProcess::Running() {
    int status = 0;
    return m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == 0;
}

// Answers false without calling `work` when the namespace or its loopback cannot be set up. No
// exception may leave `work`: at the top of a thread it would end the whole process.
bool RunInPrivateNetwork(const std::function<void()>& work) {
    bool entered = false;
    // A network namespace belongs to the thread that unshares it (and to the
    // processes it forks); the test's other threads stay where they were.
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // A new network namespace starts with lo down. The flags are read first so that adding
        // IFF_UP keeps the others.
        const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                         ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        close(fd);
        if (!up)
            return;
        entered = true;
        work();
    });
    worker.join();
    return entered;
}

namespace {

// The kernel takes an ID map in a single write, so a short write counts as failure and is not
// continued.
bool WriteProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

// The user namespace is the fallback for a caller without the privilege for a mount namespace. The
// kernel refuses it to a process with several threads, so call this before starting any.
bool EnterPrivateTmp() {
    if (unshare(CLONE_NEWNS) != 0) {
        // Read before the second unshare, after which unmapped IDs read as the overflow ID.
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        // Without privilege, gid_map can be written only after setgroups is denied. For uid 1000
        // the map is "0 1000 1": 0 inside is 1000 outside.
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Mounts made here stay here.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return false;
    // A TMPDIR inside /tmp (the test script's run folder) is made again in
    // the fresh /tmp, so that the temporary folders of the test still work.
    const char* tmpdir = std::getenv("TMPDIR");
    if (!tmpdir || std::strncmp(tmpdir, "/tmp/", 5) != 0)
        return true;
    std::string path = tmpdir;
    // /tmp/a/b makes /tmp/a, then, with slash at npos, the whole path. EEXIST lets doubled and
    // trailing slashes pass.
    for (size_t slash = path.find('/', 5);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

}  // namespace tolvane_testing
