/*
 * Finds out whether this process may have user, mount and network namespaces of its own, and
 * enters a user namespace when it lacks CAP_SYS_ADMIN. The probe performs the real steps in a
 * forked child, which sends the failing step and its errno through a pipe; the parent turns them
 * into text. An empty text means no problem, and the answer is kept for the life of the process.
 * Id maps are made before the unshare, because the ids read afterwards would no longer be the
 * caller's.
 */
#include "tolvane_testing/common/Namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/NamespaceSteps.h"

namespace tolvane_testing {
namespace detail {

namespace {

constexpr unsigned kCapSysAdmin = 21;

bool WriteProcFile(const char* path, const char* text, size_t length) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel wants an id map in a single write, so a short write counts as failure and is not
    // continued.
    const bool ok = write(fd, text, length) == static_cast<ssize_t>(length);
    close(fd);
    return ok;
}

}  // namespace

bool HasSysAdmin() {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is a hex mask after a tab, which strtoull skips: 0000000000200000 has bit 21
        // set and gives true.
        if (line.rfind("CapEff:", 0) == 0)
            return (std::strtoull(line.c_str() + 7, nullptr, 16) & (1ULL << kCapSysAdmin)) != 0;
    }
    return false;
}

IdMaps CallerMaps(long inside) {
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    // Each line holds the id inside, the id outside and a count of one. For uid 1000, `inside` -1
    // gives "1000 1000 1" and `inside` 0 gives "0 1000 1".
    return {(inside < 0 ? uid : std::to_string(inside)) + " " + uid + " 1\n",
            (inside < 0 ? gid : std::to_string(inside)) + " " + gid + " 1\n"};
}

bool WriteIdMaps(const IdMaps& maps) {
    static const char deny[] = "deny";
    return WriteProcFile("/proc/self/setgroups", deny, sizeof deny - 1) &&
           WriteProcFile("/proc/self/uid_map", maps.uid.c_str(), maps.uid.size()) &&
           WriteProcFile("/proc/self/gid_map", maps.gid.c_str(), maps.gid.size());
}

bool BringUpLoopback() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        // IFF_UP is added to the flags just read, since SIOCSIFFLAGS sets them as a whole.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return up;
}

}  // namespace detail

namespace {

using namespace detail;

// What the probe child failed at, and the error.
struct ProbeFailure {
    // An index into kProbeSteps; 0 means that no step failed.
    int step;
    int error;
};

std::string Refused(int error) {
    std::string why = std::string("the kernel refuses this process a user namespace (") + std::strerror(error);
    // The usual causes.
    if (error == EPERM)
        why += ": a chroot, a container or the system's settings forbid them";
    else if (error == ENOSPC)
        why += ": the limit user.max_user_namespaces is reached or 0";
    return why + ")";
}

const char* const kProbeSteps[] = {"", "unshare", "writing the id maps", "mounting a tmpfs",
                                   "bringing up the loopback"};

// Tries in a forked child what the tests do: a user namespace where needed,
// mount and network namespaces, a tmpfs and the loopback.
std::string Probe() {
    if (HasSysAdmin())
        return std::string();
    // Made before the fork because building strings allocates memory, which the child must not do.
    const IdMaps maps = CallerMaps(-1);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return std::string("cannot try namespaces: pipe: ") + std::strerror(errno);
    const pid_t child = fork();
    if (child < 0)
        return std::string("cannot try namespaces: fork: ") + std::strerror(errno);
    if (child == 0) {
        close(report[0]);
        ProbeFailure failure{0, 0};
        // One call makes all three: the mount and network namespaces then belong to the new user
        // namespace, in which the child has the capabilities for the next steps.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
            failure = {1, errno};
        else if (!WriteIdMaps(maps))
            failure = {2, errno};
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
            failure = {3, errno};
        else if (!BringUpLoopback())
            failure = {4, errno};
        // Only a failure is written, so success shows as end of file plus exit code 0. Exit code 2
        // says that the report itself could not be sent.
        if (failure.step != 0 && write(report[1], &failure, sizeof failure) != sizeof failure)
            _exit(2);
        _exit(failure.step == 0 ? 0 : 1);
    }
    // The parent's copy of the write end must go first, or the read below would wait forever for a
    // child that succeeds and writes nothing.
    close(report[1]);
    ProbeFailure failure{0, 0};
    ssize_t got;
    while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == sizeof failure && failure.step == 1)
        return Refused(failure.error);
    // The range check keeps the index within the five entries of kProbeSteps; step 1 was answered
    // above with its likely causes.
    if (got == sizeof failure && failure.step > 1 && failure.step < 5)
        return std::string("the kernel refuses this process namespaces of its own (") + kProbeSteps[failure.step] +
               ": " + std::strerror(failure.error) + ")";
    // Catches a child that ended without a usable report, for example one killed by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the namespace probe ended abnormally (status " + std::to_string(status) + ")";
    return std::string();
}

}  // namespace

const std::string& NamespaceProblem() {
    // The static's initialiser runs once, even with several threads calling, so later calls do not
    // fork again.
    static const std::string problem = Probe();
    return problem;
}

bool EnterUserNamespace(std::string* why) {
    if (HasSysAdmin())
        return true;
    const IdMaps maps = CallerMaps(-1);
    // Moves the whole process, which is why the kernel answers EINVAL when it has more than one
    // thread. `why` may be null throughout.
    if (unshare(CLONE_NEWUSER) != 0) {
        if (why)
            *why = errno == EINVAL ? std::string("a user namespace of its own needs a process with one thread")
                                   : Refused(errno);
        return false;
    }
    if (!WriteIdMaps(maps)) {
        if (why)
            *why = std::string("cannot write the user namespace's id maps: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tolvane_testing
