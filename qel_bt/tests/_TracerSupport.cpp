/*
 * Turns tracer output and process results into values that tests can compare. Dumps are copied
 * into strings and their times masked, and directory names are sorted, so that repeated runs
 * compare equal. Code can also run in a forked child, which is polled and, on timeout, killed.
 */
#include "TracerSupport.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace tracer_test {

std::string MaskTimes(const std::string& dump) {
    // For example, "[10:15:02.123/0.004]" becomes "[T]"; either time may be negative.
    static const std::regex times(R"(\[-?[0-9:]+\.[0-9]{3}/-?[0-9:]+\.[0-9]{3}\])");
    return std::regex_replace(dump, times, "[T]");
}

std::string DumpMem() {
    char* text = qel_bt_dump_mem();
    if (!text)
        return std::string();
    std::string out(text);
    free(text);
    return out;
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

ChildOutcome RunChild(const std::function<void()>& body, int timeoutMs) {
    // Otherwise the child would inherit pending output and could write it a second time.
    fflush(nullptr);
    ChildOutcome outcome;
    pid_t pid = fork();
    if (pid < 0)
        return outcome;
    if (pid == 0) {
        body();
        _exit(0);
    }
    // Counts pauses of 5 ms, not real time: a timeout of 20 gives five polls.
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
        pid_t r = waitpid(pid, &outcome.status, WNOHANG);
        if (r == pid) {
            outcome.finished = true;
            return outcome;
        }
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &outcome.status, 0);
    return outcome;
}

}  // namespace tracer_test
