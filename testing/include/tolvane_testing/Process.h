#pragma once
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

}  // namespace tolvane_testing
