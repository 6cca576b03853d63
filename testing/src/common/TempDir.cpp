/*
 * Makes temporary directories that go away in the destructor, at normal exit or on a handled
 * signal, and adds small file and umask helpers. TempDir enters its path with RemoveIfProcessDies
 * and withdraws it with ForgetRemoval; in between, RemoveRegistered may delete it, called by
 * atexit or by OnDeadlySignal. The slot table is shared: g_registryMutex keeps threads that change
 * it apart, while the signal handler relies on the atomic owners alone, as it must not wait for a
 * lock.
 */
#include "tolvane_testing/common/TempDir.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tolvane_testing {

namespace {

// The registry is read by a signal handler: fixed slots, each published by
// an atomic owner pid after its path is written, and removed with
// fork/execve/waitpid only (async-signal-safe).
struct Slot {
    // 0 marks a free slot. The release store of a pid pairs with the acquire loads, so whoever
    // sees the pid also sees the finished path.
    std::atomic<pid_t> owner{0};
    char path[PATH_MAX];
};
Slot g_slots[64];
std::mutex g_registryMutex;
const int kSignals[] = {SIGABRT, SIGTERM, SIGINT, SIGHUP, SIGALRM};
// Same order as kSignals: entry i holds what was installed for kSignals[i] before.
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void RemoveRegistered() {
    const pid_t self = getpid();
    for (Slot& slot : g_slots) {
        // A forked child inherits the table but has another pid, so it leaves its parent's
        // directories alone.
        if (slot.owner.load(std::memory_order_acquire) != self)
            continue;
        const pid_t child = fork();
        if (child == 0) {
            // "--" ends the options, so a path that begins with a dash is still taken as a path.
            char rm[] = "rm", flags[] = "-rf", end[] = "--";
            char* argv[] = {rm, flags, end, slot.path, nullptr};
            char* envp[] = {nullptr};
            execve("/bin/rm", argv, envp);
            _exit(127);
        }
        if (child > 0) {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // Freed so that a second pass, such as atexit after a handled signal, does not remove the
        // path again.
        slot.owner.store(0, std::memory_order_release);
    }
}

void OnDeadlySignal(int signo) {
    // The fork and wait calls may change errno, which the interrupted code might be about to read.
    const int saved = errno;
    RemoveRegistered();
    errno = saved;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
        if (kSignals[i] != signo)
            continue;
        // The handler that was there before (a fuzzer's crash report, the
        // default action) runs as if we had not been asked first.
        const struct sigaction& before = g_previous[i];
        if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
            before.sa_handler(signo);
            return;
        }
        if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction) {
            // This handler is installed without SA_SIGINFO and has no details to hand on, so the
            // earlier one gets just the signal number and a null context.
            siginfo_t info{};
            info.si_signo = signo;
            before.sa_sigaction(signo, &info, nullptr);
            return;
        }
    }
    signal(signo, SIG_DFL);
    // The signal is blocked while its handler runs, so this one is delivered on return and ends
    // the process by the default action.
    raise(signo);
}

void InstallHandlersOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
            struct sigaction action {};
            action.sa_handler = OnDeadlySignal;
            sigemptyset(&action.sa_mask);
            // Installing and reading the old action happen in one call; the cases below then put
            // the old one back.
            sigaction(kSignals[i], &action, &g_previous[i]);
            // A signal the process ignores (nohup's SIGHUP) does not end it:
            // it stays ignored. Nor does an alarm that the process handles
            // itself (a timer, not a test's watchdog): its handler stays.
            const bool ignored = (g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_IGN;
            const bool handledAlarm = kSignals[i] == SIGALRM && ((g_previous[i].sa_flags & SA_SIGINFO) != 0 ||
                                                                 g_previous[i].sa_handler != SIG_DFL);
            if (ignored || handledAlarm)
                sigaction(kSignals[i], &g_previous[i], nullptr);
        }
        // Covers directories whose destructor does not run, such as those on the stack when exit()
        // is called.
        std::atexit(RemoveRegistered);
    });
}

}  // namespace

void RemoveIfProcessDies(const std::string& path) {
    // A path that does not fit with its terminator is not registered, and neither is one that
    // finds all 64 slots taken; its owner's destructor still removes it.
    if (path.empty() || path.size() >= PATH_MAX)
        return;
    InstallHandlersOnce();
    std::lock_guard<std::mutex> lock(g_registryMutex);
    for (Slot& slot : g_slots) {
        if (slot.owner.load(std::memory_order_acquire) != 0)
            continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.owner.store(getpid(), std::memory_order_release);
        return;
    }
}

void ForgetRemoval(const std::string& path) {
    const pid_t self = getpid();
    std::lock_guard<std::mutex> lock(g_registryMutex);
    for (Slot& slot : g_slots)
        if (slot.owner.load(std::memory_order_acquire) == self && path == slot.path)
            slot.owner.store(0, std::memory_order_release);
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvane-test-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
    // buffer. With TMPDIR=/var/tmp the template is /var/tmp/tolvane-test-XXXXXX; unset or empty
    // means /tmp.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
    RemoveIfProcessDies(m_path);
}

TempDir::~TempDir() {
    // Withdrawn first, so that no slot names a path already gone, which another process could have
    // made anew.
    ForgetRemoval(m_path);
    std::error_code ec;
    // The error_code form reports failures without throwing, which a destructor must not do.
    std::filesystem::remove_all(m_path, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Data may still sit in the stream's buffer after write, so a full disk can show up only at
    // the flush.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

int FileMode(const std::string& path) {
    struct stat st {};
    // lstat looks at a link itself, not its target. The mask keeps the permission, setuid, setgid
    // and sticky bits; -1 means the path could not be examined.
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool IsSymbolicLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The umask belongs to the whole process, so other threads see it too, and nested objects must end
// in reverse order.
ScopedUmask::ScopedUmask(unsigned mask) : m_old(umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
    umask(static_cast<mode_t>(m_old));
}

}  // namespace tolvane_testing
