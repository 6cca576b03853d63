#pragma once
// Descriptors that reach the programs this process starts: a child made by
// fork keeps every descriptor through exec unless it is close-on-exec.
#include <functional>
#include <string>
#include <vector>

namespace tolvane_testing {

// The targets (canonical paths, "pipe:[...]" and the like) of the
// descriptors that a program started from this process finds open: the
// output of `ls -l /proc/self/fd`, run through fork and exec.
std::vector<std::string> DescriptorsOfChildProgram();

// Whether a program started from this process, while `use` (run in another
// thread) holds the FIFO `fifo` open, finds a descriptor on it. The FIFO is
// made here. With `useReads`, `use` opens it for reading and gets one byte
// and the end of the file once the check is done; otherwise `use` opens it
// for writing and must write more than a pipe holds (64 KiB), so that it is
// still writing while the check runs; everything it writes is read. Throws
// std::runtime_error when `use` does not open the FIFO within 10 seconds.
bool ChildProgramInheritsFifo(const std::string& fifo, bool useReads, const std::function<void()>& use);

}  // namespace tolvane_testing
