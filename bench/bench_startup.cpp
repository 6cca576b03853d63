// requires: QELCrypt2
// Loading the library and starting it, as a host does (dlopen of
// libTolvane.so and QELCrypt2_Initialize), against a bare libcrypto start
// with the same providers (dlopen of libcrypto.so.3, then the default and
// legacy providers). Each side runs in a fresh process (startup_child.c,
// which links neither library) that times its own dlopen and start-up and
// reports elapsed and CPU time; the process start itself is not counted.
// Each iteration starts one child of each side, the order alternating.
// Two hosts: one written in C, for which the library also brings the C++
// runtime, and one written in C++, which has it loaded already (in both
// children, before the timing). Counters: ours_ns, peer_ns and ratio in
// elapsed time, cpu_ratio in CPU time (steadier on a shared machine). The
// goal is a ratio of at most 1.5.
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

struct ChildTimes {
    double wall = 0;  // seconds
    double cpu = 0;
};

// The times a child reports; aborts the benchmark when it fails.
ChildTimes RunChild(const std::vector<std::string>& args) {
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
        std::fprintf(stderr, "start-up benchmark: %s failed\n", args.back().c_str());
        std::abort();
    }
    char* end = nullptr;
    ChildTimes times;
    times.wall = std::strtod(text.c_str(), &end) / 1e9;
    times.cpu = std::strtod(end, nullptr) / 1e9;
    return times;
}

// state.range(0): 1 for a host written in C++.
void BM_DlopenAndInitialize(benchmark::State& state) {
    std::vector<std::string> ours = {TOLVANE_STARTUP_CHILD}, peer = {TOLVANE_STARTUP_CHILD};
    if (state.range(0)) {
        ours.push_back("--c++");
        peer.push_back("--c++");
    }
    ours.insert(ours.end(), {"tolvane", TOLVANE_LIBRARY});
    peer.push_back("crypto");
    bench::PeerTimes times;
    double oursCpu = 0, peerCpu = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        ChildTimes our, their;
        if (oursFirst) {
            our = RunChild(ours);
            their = RunChild(peer);
        } else {
            their = RunChild(peer);
            our = RunChild(ours);
        }
        oursFirst = !oursFirst;
        times.ours += our.wall;
        times.peer += their.wall;
        times.calls += 1;
        oursCpu += our.cpu;
        peerCpu += their.cpu;
        state.SetIterationTime(our.wall);
    }
    bench::Report(state, times);
    if (peerCpu > 0)
        state.counters["cpu_ratio"] = oursCpu / peerCpu;
}

}  // namespace

BENCHMARK(BM_DlopenAndInitialize)->ArgName("cxx_host")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
