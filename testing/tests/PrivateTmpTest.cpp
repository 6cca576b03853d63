// A /tmp of the process's own (EnterPrivateTmp), seen from a child of this
// binary that enters it: fixed names in /tmp stay inside, the caller's uid
// stays its own, and what the child reaches below the machine's /tmp (its
// program with its build folder, TMPDIR) stays reachable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

#include "tolvane_testing/common/Namespaces.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace tolvane_testing;

constexpr char kFixedName[] = "/tmp/tolvane-private-tmp-probe";

std::string Names(const std::string& folder) {
    std::string names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names += (names.empty() ? "" : " ") + name;
        }
        closedir(dir);
    }
    return names;
}

// The child: enters its /tmp before any thread starts, then reports one
// "key value" line per observation and leaves a file in TMPDIR and one under
// the fixed name.
const bool kChild = [] {
    if (!std::getenv("TOLVANE_PRIVATE_TMP_CHILD"))
        return false;
    const bool entered = EnterPrivateTmp();
    const std::string tmpdir = std::getenv("TMPDIR");
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string marker = "(none)";
    try {
        marker = ReadFile(tmpdir + "/marker");
    } catch (const std::exception&) {
    }
    std::printf("entered %d\nproblem %s\nuid %u\ngid %u\nmarker %s\nprogram %d\ntmp %s\n", entered,
                PrivateTmpProblem().c_str(), getuid(), getgid(), marker.c_str(), length > 0 && access(self, R_OK) == 0,
                Names("/tmp").c_str());
    WriteFile(tmpdir + "/from-child", "child\n");
    WriteFile(kFixedName, "child\n");
    std::fflush(stdout);
    std::_Exit(0);
}();

std::map<std::string, std::string> Report(const std::string& out) {
    std::map<std::string, std::string> report;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        const size_t blank = line.find(' ');
        report[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return report;
}

// A folder below the machine's /tmp, as a build folder or TMPDIR there
// would be: in TMPDIR when that lies below /tmp, else in /tmp itself.
class FolderBelowTmp {
public:
    FolderBelowTmp() {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string base = tmpdir && std::string(tmpdir).rfind("/tmp/", 0) == 0 ? tmpdir : "/tmp";
        std::string pattern = base + "/tolvane-private-tmp.XXXXXX";
        if (!mkdtemp(&pattern[0]))
            throw std::runtime_error("mkdtemp failed below " + base);
        m_path = pattern;
        RemoveIfProcessDies(m_path);
    }
    ~FolderBelowTmp() {
        tolvane_testing::Run({"rm", "-rf", "--", m_path});
        ForgetRemoval(m_path);
    }
    const std::string& Path() const { return m_path; }
    // Its first name below /tmp, which the child's /tmp shows too.
    std::string Entry() const { return m_path.substr(5, m_path.find('/', 5) - 5); }

private:
    std::string m_path;
};

TEST(PrivateTmp, KeepsWhatTheProcessReachesBelowTheMachinesTmp) {
    if (!NamespaceProblem().empty())
        GTEST_SKIP() << "no private /tmp: " << NamespaceProblem();
    struct Case {
        const char* name;
        bool programBelowTmp;  // a copy of this binary, as from a build folder there
    };
    for (const Case& c : {Case{"program in the build folder", false}, Case{"program below /tmp", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(0, access(kFixedName, F_OK)) << "left over: " << kFixedName;
        FolderBelowTmp below;
        const std::string run = below.Path() + "/run";
        ASSERT_EQ(0, mkdir(run.c_str(), 0700));
        WriteFile(run + "/marker", "parent");
        std::string program = "/proc/" + std::to_string(getpid()) + "/exe";
        if (c.programBelowTmp) {
            const std::string copy = below.Path() + "/program";
            WriteFile(copy, ReadFile(program));
            ASSERT_EQ(0, chmod(copy.c_str(), 0700));
            program = copy;
        }
        const ProcessResult result =
            tolvane_testing::Run({"env", "TOLVANE_PRIVATE_TMP_CHILD=1", "TMPDIR=" + run, program});
        ASSERT_EQ(0, result.exitCode) << result.err;
        std::map<std::string, std::string> report = Report(result.out);
        ASSERT_EQ("1", report["entered"]) << report["problem"];
        EXPECT_EQ(std::to_string(getuid()), report["uid"]);
        EXPECT_EQ(std::to_string(getgid()), report["gid"]);
        EXPECT_EQ("parent", report["marker"]);
        EXPECT_EQ("1", report["program"]);
        EXPECT_NE(std::string::npos, (" " + report["tmp"] + " ").find(" " + below.Entry() + " ")) << report["tmp"];
        // TMPDIR was the machine's; the fixed name was not.
        struct stat st {};
        ASSERT_EQ(0, stat((run + "/from-child").c_str(), &st));
        EXPECT_EQ(getuid(), st.st_uid);
        EXPECT_NE(0, access(kFixedName, F_OK));
    }
}

}  // namespace
