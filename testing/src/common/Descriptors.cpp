/*
 * Finds out whether a program started by this process inherits a descriptor that some code under
 * test holds open. That code runs on a worker thread and opens one end of a FIFO while the calling
 * thread opens the other. With both ends open, a child ls lists its own descriptors, and the
 * FIFO's path is looked for among them. Only then is the worker given its data or drained, so that
 * it can finish and be joined.
 */
#include "tolvane_testing/common/Descriptors.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tolvane_testing/common/Process.h"

namespace tolvane_testing {

namespace {

std::string Canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        throw std::runtime_error("cannot resolve " + path);
    return resolved;
}

// Descriptors of this process on `target` other than `own`.
bool OpenedElsewhere(const std::string& target, int own) {
    for (int fd = 0; fd < 1024; ++fd) {
        if (fd == own)
            continue;
        char link[PATH_MAX];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        // readlink adds no terminator, so the length comes from n; a number that is not open gives
        // -1 and is skipped.
        const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == target)
            return true;
    }
    return false;
}

// Joins the thread on every way out.
struct Joined {
    std::thread thread;
    ~Joined() {
        if (thread.joinable())
            thread.join();
    }
};

}  // namespace

std::vector<std::string> DescriptorsOfChildProgram() {
    // /proc/self is resolved by ls, so the listing shows the child's descriptors, not those of
    // this process.
    const ProcessResult listing = Run({"ls", "-l", "/proc/self/fd"});
    if (listing.exitCode != 0)
        throw std::runtime_error("ls /proc/self/fd failed: " + listing.err);
    std::vector<std::string> targets;
    size_t pos = 0;
    while (pos < listing.out.size()) {
        size_t end = listing.out.find('\n', pos);
        if (end == std::string::npos)
            end = listing.out.size();
        const std::string line = listing.out.substr(pos, end - pos);
        const size_t arrow = line.find(" -> ");
        // Lines without an arrow, such as the leading total, are skipped; "5 -> /tmp/f" yields
        // "/tmp/f".
        if (arrow != std::string::npos)
            targets.push_back(line.substr(arrow + 4));
        pos = end + 1;
    }
    return targets;
}

bool ChildProgramInheritsFifo(const std::string& fifo, bool useReads, const std::function<void()>& use) {
    if (mkfifo(fifo.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + fifo + " failed");
    // The links under /proc hold resolved absolute paths, so a relative or symlinked name would
    // never match. The FIFO must already exist for this.
    const std::string target = Canonical(fifo);
    Joined worker{std::thread(use)};

    // Our end, close-on-exec. A writer opens without blocking only once the
    // reader is there; a non-blocking reader opens at once and lets the
    // writer's open return.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Without close-on-exec this end would itself reach the child and make the answer true
    // whatever the worker did.
    int own = -1;
    while ((own = open(fifo.c_str(), (useReads ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("cannot open " + fifo);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The other side's descriptor is in place once it shows up here.
    while (!OpenedElsewhere(target, own)) {
        if (std::chrono::steady_clock::now() > deadline) {
            close(own);
            throw std::runtime_error("the FIFO " + fifo + " was not opened");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must run before the transfer below, while the worker can still be blocked on its end and
    // hold it open.
    const std::vector<std::string> seen = DescriptorsOfChildProgram();

    // Back to blocking mode: a non-blocking read would fail while the FIFO is empty and end the
    // drain before the writer is done.
    fcntl(own, F_SETFL, fcntl(own, F_GETFL) & ~O_NONBLOCK);
    if (useReads) {
        if (write(own, "x", 1) != 1) {
            close(own);
            throw std::runtime_error("cannot write to " + fifo);
        }
    } else {
        char buffer[65536];
        // Ends with 0 once the last writer has closed.
        while (read(own, buffer, sizeof buffer) > 0) {
        }
    }
    // Closing comes before the join at scope exit, so a worker reading until end of file gets it
    // and can return.
    close(own);
    return std::find(seen.begin(), seen.end(), target) != seen.end();
}

}  // namespace tolvane_testing
