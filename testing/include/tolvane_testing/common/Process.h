#pragma once
#include <functional>
#include <string>
#include <vector>

namespace tolvane_testing {

struct ProcessResult {
    int exitCode = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs argv[0] (searched in PATH) with the given arguments, feeding `input`
// to its standard input. No shell is involved.
ProcessResult Run(const std::vector<std::string>& argv, const std::string& input = std::string());

// True when the program can be found in PATH.
bool HaveProgram(const std::string& name);

// A program running beside the test (a server): started with its output
// going nowhere, ended by its pid (SIGTERM, then reaped) when the object
// goes away, and by the system when the thread that started it ends first
// (a test that dies leaves no server behind). No shell is involved.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int Pid() const { return m_pid; }
    // Whether it still runs.
    bool Running();

private:
    int m_pid = -1;
};

// Runs `work` on a thread of its own inside a fresh network namespace whose
// only interface is the loopback, brought up: a server started there (as a
// ChildProcess, from `work`) can be reached from `work` alone, whatever
// address it binds. Without root the process must have entered a user
// namespace of its own before its threads started (EnterUserNamespace in
// Namespaces.h). False, without running `work`, when it may not make a
// network namespace; `why` (when given) then holds the skip message.
bool RunInPrivateNetwork(const std::function<void()>& work, std::string* why = nullptr);

// Moves the whole process into a mount namespace of its own (in a user
// namespace of its own without root, see Namespaces.h) in which /tmp is a
// fresh tmpfs, gone with the process: for tests of files with fixed names in
// /tmp, which must not touch the machine's. What the process reaches below
// the machine's /tmp stays there, bound on the same names: its program and
// build folder, its working folder, TMPDIR, TOLVANE_SOURCE_DIR and
// TOLVANE_FIXTURE_DIR. Call it before any thread starts (a static
// initialiser of the test). False when it cannot; PrivateTmpProblem() then
// says why, for the skip message.
bool EnterPrivateTmp();
const std::string& PrivateTmpProblem();

}  // namespace tolvane_testing
