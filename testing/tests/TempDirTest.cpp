// Temporary folders of a test go also when the process dies before their
// owners do: an abort from a failed step, a terminate, a kill by the test
// runner's timeout (SIGTERM), a test's own watchdog alarm, an exit() from
// deep inside. A forked child that dies removes only its own folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "tolvane_testing/common/TempDir.h"

namespace {

using tolvane_testing::TempDir;

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Runs `body` in a child under $TMPDIR = `base`; the child reports the path
// of its folder through a pipe. Returns the child's wait status.
int RunChild(const std::string& base, const std::function<void(const std::string&)>& body, std::string& folder) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        setenv("TMPDIR", base.c_str(), 1);
        auto* dir = new TempDir();  // never destroyed: only the registry can remove it
        tolvane_testing::WriteFile(dir->File("key.pem"), "secret");
        const std::string path = dir->Path() + "\n";
        if (write(fds[1], path.data(), path.size()) != static_cast<ssize_t>(path.size()))
            _exit(90);
        close(fds[1]);
        body(dir->Path());
        _exit(91);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n = 0, got = 0;
    while ((n = read(fds[0], buf + got, sizeof buf - 1 - static_cast<size_t>(got))) > 0)
        got += n;
    close(fds[0]);
    folder.assign(buf, got > 0 ? static_cast<size_t>(got) - 1 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

struct Death {
    const char* name;
    std::function<void(const std::string&)> body;
    int signal;    // expected terminating signal, or 0
    int exitCode;  // expected exit code when signal is 0
};

TEST(TempDir, FolderGoesWhenTheProcessDies) {
    TempDir base;
    const Death rows[] = {
        {"abort", [](const std::string&) { std::abort(); }, SIGABRT, 0},
        {"terminate", [](const std::string&) { std::terminate(); }, SIGABRT, 0},
        {"SIGTERM", [](const std::string&) { raise(SIGTERM); }, SIGTERM, 0},
        {"SIGINT", [](const std::string&) { raise(SIGINT); }, SIGINT, 0},
        {"watchdog alarm", [](const std::string&) { raise(SIGALRM); }, SIGALRM, 0},
        {"exit", [](const std::string&) { std::exit(3); }, 0, 3},
    };
    for (const Death& row : rows) {
        SCOPED_TRACE(row.name);
        std::string folder;
        const int status = RunChild(base.Path(), row.body, folder);
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(0u, folder.rfind(base.Path() + "/tolvane-test-", 0)) << folder;
        if (row.signal) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(row.signal, WTERMSIG(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(row.exitCode, WEXITSTATUS(status));
        }
        EXPECT_FALSE(Exists(folder)) << folder;
    }
}

// The child inherits the registry: its death must not take the parent's
// folder with it, and a folder destroyed normally is not touched again.
TEST(TempDir, ChildDeathLeavesTheParentsFolders) {
    TempDir base;
    std::string parentFolder;
    {
        TempDir mine;
        parentFolder = mine.Path();
        std::string childFolder;
        const int status = RunChild(
            base.Path(), [](const std::string&) { std::abort(); }, childFolder);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_FALSE(Exists(childFolder));
        EXPECT_TRUE(Exists(parentFolder));
    }
    EXPECT_FALSE(Exists(parentFolder));
}

}  // namespace
