// requires: QELCrypt2
// Loading the library and starting it, as a host does (dlopen of
// libTolvane.so and QELCrypt2_Initialize), against a bare libcrypto start
// with the same providers (dlopen of libcrypto.so.3, then the default and
// legacy providers). Each side runs in a fresh process (startup_child.c,
// which links neither library) that times its own dlopen and start-up and
// prints the nanoseconds; the process start itself is not counted. Each
// iteration starts one child of each side, the order alternating. The goal
// is a ratio of at most 1.5.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AgainstPeer.h"

extern char** environ;

namespace {

// The nanoseconds a child reports; aborts the benchmark when it fails.
double ChildSeconds(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[64];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        text.empty()) {
        std::fprintf(stderr, "start-up benchmark: %s failed\n", args[1].c_str());
        std::abort();
    }
    return std::strtod(text.c_str(), nullptr) / 1e9;
}

void BM_DlopenAndInitialize(benchmark::State& state) {
    const std::vector<std::string> ours = {TOLVANE_STARTUP_CHILD, "tolvane", TOLVANE_LIBRARY};
    const std::vector<std::string> peer = {TOLVANE_STARTUP_CHILD, "crypto"};
    bench::PeerTimes times;
    bool oursFirst = true;
    for (auto _ : state) {
        double oursSeconds;
        if (oursFirst) {
            oursSeconds = ChildSeconds(ours);
            times.peer += ChildSeconds(peer);
        } else {
            times.peer += ChildSeconds(peer);
            oursSeconds = ChildSeconds(ours);
        }
        oursFirst = !oursFirst;
        times.ours += oursSeconds;
        times.calls += 1;
        state.SetIterationTime(oursSeconds);
    }
    bench::Report(state, times);
}

}  // namespace

BENCHMARK(BM_DlopenAndInitialize)->UseManualTime()->Unit(benchmark::kMillisecond);
