#pragma once
// Helpers shared by the tracer's test binaries.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_bt/qel_bt.h"

namespace tracer_test {

// Replaces every times text "[wall/cpu]" by "[T]".
std::string MaskTimes(const std::string& dump);

// The calling thread's dump text ("" when the thread is not traced).
std::string DumpMem();

// Names in a folder (without "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string& dir);

// Runs body in a forked child that ends with _exit(0) when body returns.
// Waits at most timeoutMs; a child still running then is killed.
struct ChildOutcome {
    bool finished = false;  // false: it hung and was killed
    int status = 0;         // waitpid status
};
ChildOutcome RunChild(const std::function<void()>& body, int timeoutMs = 20000);

// Ends the tracer and restores the shared thread mode after each test.
class TracerFixture : public ::testing::Test {
protected:
    void TearDown() override {
        qel_bt_cleanup();
        qel_bt_disable_threads();
    }
};

}  // namespace tracer_test
