/*
 * Supplies configuration paths, the home folder, and process and thread ids on Linux. Paths start
 * from HOME or, without it, the password database. The ids are cached, and a fork handler
 * registered on first use clears them in the child.
 */
#include "platforms/Linux/Platform.h"

#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qel_common/qel_settings.h"

namespace CardloftCorePrivat {

namespace {

const char kUserFile[] = "/.config/QEL/Cardloft.ini";
const char kSystemFile[] = "org.tolvane.Cardloft.ini";

// A path that doesn't fit gives an empty string and false, never a shortened path: 10 bytes hold
// at most 9 characters.
bool CopyPath(const char* path, char* out, size_t size) {
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    if (!path || std::strlen(path) >= size)
        return false;
    std::memcpy(out, path, std::strlen(path) + 1);
    return true;
}

// The home folder of the real user id from the password database; empty
// when it has no entry.
std::string PasswordHome() {
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (bufferSize <= 0)
        bufferSize = 16384;
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles while the entry doesn't fit, from 16384 up to 1048576 bytes; after
        // that the result is empty.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir)
            return std::string();
        // pw_dir points into the local buffer, so it is copied into the returned string.
        return found->pw_dir;
    }
}

}  // namespace

bool UserConfigFile(char* out, size_t size) {
    // secure_getenv gives null in a set-user-ID program, which then uses the password database.
    const char* home = secure_getenv("HOME");
    std::string path = home ? std::string(home) : PasswordHome();
    if (!home && path.empty())
        return CopyPath(nullptr, out, size);
    path += kUserFile;
    return CopyPath(path.c_str(), out, size);
}

bool SystemConfigFile(char* out, size_t size) {
    // The returned string is released with free; a null one makes CopyPath return false.
    std::unique_ptr<char, decltype(&free)> path(QEL_settings_system_file(kSystemFile), &free);
    return CopyPath(path.get(), out, size);
}

std::string HomeFolder() {
    const char* home = secure_getenv("HOME");
    return home ? std::string(home) : PasswordHome();
}

std::string SystemSettingsFile(const char* name) {
    std::unique_ptr<char, decltype(&free)> path(QEL_settings_system_file(name), &free);
    return path ? std::string(path.get()) : std::string();
}

namespace {

// The ids are asked of the kernel once per process and thread: a forked
// child starts with neither (the atfork handler runs in the child's only
// thread, the copy of the forking one).
thread_local pid_t t_threadId = 0;
std::atomic<pid_t> g_processId{0};

void ForgetIdsInChild() {
    t_threadId = 0;
    g_processId.store(0, std::memory_order_relaxed);
}

void RegisterForkHandler() {
    // The function-local static makes the registration happen once, even with several threads.
    static const bool registered = pthread_atfork(nullptr, nullptr, &ForgetIdsInChild) == 0;
    (void)registered;
}

}  // namespace

uint32_t CurrentThreadId() {
    if (t_threadId == 0) {
        // Registered before the id is cached, so no later fork can leave the child with its
        // parent's id.
        RegisterForkHandler();
        t_threadId = gettid();
    }
    return static_cast<uint32_t>(t_threadId);
}

int CurrentProcessId() {
    pid_t pid = g_processId.load(std::memory_order_relaxed);
    if (pid == 0) {
        RegisterForkHandler();
        pid = getpid();
        // Racing threads store the same value, so relaxed ordering is enough.
        g_processId.store(pid, std::memory_order_relaxed);
    }
    return static_cast<int>(pid);
}

}  // namespace CardloftCorePrivat
