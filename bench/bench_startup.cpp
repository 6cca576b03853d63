// requires: QELCrypt2 tolvane_testing
// Loading the library and starting it, as a host does (dlopen of
// libTolvane.so and Tolvane_Initialize), against a bare libcrypto start with
// the same providers (dlopen of libcrypto.so.3, OPENSSL_init_crypto, then the
// default and legacy providers). Each side runs in a fresh process
// (startup_child.c, which links neither library) that times its own dlopen
// and start-up and reports elapsed and CPU time; the process start itself is
// not counted. Each iteration starts one child of each side, the order
// alternating.
//
// The library is loaded through a folder of links (the library, its window
// module and the GUI texts) with a "log.ini" that keeps the default logger
// (a file in /tmp) off, and module discovery looks into empty folders: the
// library's own start is measured, not that of the PKCS#11 modules a
// machine has. The start-up children have no display.
//
// BM_DlopenAndInitialize: two hosts, one written in C, for which the library
// also brings the C++ runtime, and one written in C++, which has it loaded
// already (in both children, before the timing). Counters: ours_ns, peer_ns
// and ratio in elapsed time, cpu_ratio in CPU time (steadier on a shared
// machine). The goals are a ratio of at most 1.5 from the C++ host and 2
// from the C host. With TOLVANE_STARTUP_BEFORE naming another build of
// libTolvane.so (an earlier one), its start runs as a third child in the
// same iterations: before_ns and before_ratio (to the peer).
//
// BM_FirstWindow: what the first window adds after the start (the PIN-pad
// notice shown and closed, which loads the window module and starts the
// toolkit): start_ns beside window_ns. Its children have the benchmark's
// display (run it under xvfb-run); without one the toolkit does not start
// and the notice is not shown.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "tolvane_testing/common/TempDir.h"

extern char** environ;

namespace {

// Times of a child in seconds: its start, and for "window" the first window.
struct ChildTimes {
    double wall = 0;
    double cpu = 0;
    double windowWall = 0;
    double windowCpu = 0;
};

// The library `path` behind a link in a folder of its own, with its window
// module and texts beside it (when the build has them) and the default
// logger switched off.
class LinkFolder {
public:
    explicit LinkFolder(const std::string& library) {
        const std::string source = library.substr(0, library.rfind('/') + 1);
        Link(library, "libTolvane.so");
        for (const char* name : {"libTolvaneWindows.so", "GUI_texts.json", "GUI_deleteOld_texts.json"})
            if (access((source + name).c_str(), F_OK) == 0)
                Link(source + name, name);
        tolvane_testing::WriteFile(m_dir.File("log.ini"), "[DefaultLogger]\nState = off\n");
    }
    std::string Library() const { return m_dir.File("libTolvane.so"); }

private:
    void Link(const std::string& target, const char* name) {
        if (symlink(target.c_str(), m_dir.File(name).c_str()) != 0)
            std::abort();
    }
    tolvane_testing::TempDir m_dir;
};

// The children's environment: this process's (without its display unless
// `display`), with empty folders for module discovery and no PIN-dialog
// framework.
class ChildEnvironment {
public:
    explicit ChildEnvironment(bool display) {
        const std::string empty = m_empty.Path();
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            const bool isDisplay = name == "DISPLAY" || name == "WAYLAND_DISPLAY";
            if ((display || !isDisplay) && name != "TOLVANE_SYSTEM_CONFIG_DIR" &&
                name != "TOLVANE_PKCS11_MODULE_DIRS" && name != "TOLVANE_PIN_DIALOG_FRAMEWORK")
                m_texts.push_back(text);
        }
        m_texts.push_back("TOLVANE_SYSTEM_CONFIG_DIR=" + empty);
        m_texts.push_back("TOLVANE_PKCS11_MODULE_DIRS=" + empty);
        m_texts.push_back("TOLVANE_PIN_DIALOG_FRAMEWORK=" + m_empty.File("none.so"));
        for (std::string& text : m_texts)
            m_pointers.push_back(&text[0]);
        m_pointers.push_back(nullptr);
    }
    char** Get() { return m_pointers.data(); }

private:
    tolvane_testing::TempDir m_empty;
    std::vector<std::string> m_texts;
    std::vector<char*> m_pointers;
};

ChildEnvironment& Environment(bool display) {
    static ChildEnvironment without(false), with(true);
    return display ? with : without;
}

// The times a child reports; aborts the benchmark when it fails.
ChildTimes RunChild(const std::vector<std::string>& args, bool display = false) {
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
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), Environment(display).Get());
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
    double values[4] = {};
    const char* next = text.c_str();
    for (double& value : values) {
        char* end = nullptr;
        value = std::strtod(next, &end) / 1e9;
        next = end;
    }
    return {values[0], values[1], values[2], values[3]};
}

std::vector<std::string> ChildArgs(bool cxxHost, const std::vector<std::string>& rest) {
    std::vector<std::string> args = {TOLVANE_STARTUP_CHILD};
    if (cxxHost)
        args.push_back("--c++");
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

// state.range(0): 1 for a host written in C++.
void BM_DlopenAndInitialize(benchmark::State& state) {
    const LinkFolder folder(TOLVANE_LIBRARY);
    const char* beforePath = std::getenv("TOLVANE_STARTUP_BEFORE");
    const std::unique_ptr<LinkFolder> before = beforePath ? std::make_unique<LinkFolder>(beforePath) : nullptr;
    const std::vector<std::string> ours = ChildArgs(state.range(0), {"tolvane", folder.Library()});
    const std::vector<std::string> peer = ChildArgs(state.range(0), {"crypto"});
    const std::vector<std::string> earlier =
        before ? ChildArgs(state.range(0), {"tolvane", before->Library()}) : std::vector<std::string>();
    bench::PeerTimes times;
    double oursCpu = 0, peerCpu = 0, beforeWall = 0;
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
        if (before)
            beforeWall += RunChild(earlier).wall;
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
    if (before && times.peer > 0) {
        state.counters["before_ns"] = beforeWall / static_cast<double>(times.calls) * 1e9;
        state.counters["before_ratio"] = beforeWall / times.peer;
    }
}

void BM_FirstWindow(benchmark::State& state) {
    const LinkFolder folder(TOLVANE_LIBRARY);
    const std::vector<std::string> args = ChildArgs(true, {"window", folder.Library()});
    double start = 0, window = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const ChildTimes times = RunChild(args, true);
        start += times.wall;
        window += times.windowWall;
        runs += 1;
        state.SetIterationTime(times.windowWall);
    }
    if (runs > 0) {
        state.counters["start_ns"] = start / static_cast<double>(runs) * 1e9;
        state.counters["window_ns"] = window / static_cast<double>(runs) * 1e9;
    }
}

}  // namespace

BENCHMARK(BM_DlopenAndInitialize)->ArgName("cxx_host")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstWindow)->UseManualTime()->Unit(benchmark::kMillisecond);
