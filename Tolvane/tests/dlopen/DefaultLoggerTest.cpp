// The default logger as "log.ini" beside the library switches it, seen in
// "/tmp/TolvaneDefault.log": the library is loaded through a link in a
// folder of the test (which it then takes for its own folder), and the
// process has a /tmp of its own, so neither the real library's folder nor
// the machine's /tmp is touched.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

// Before any thread starts.
const bool kPrivateTmp = tolvane_testing::EnterPrivateTmp();

constexpr const char kLogFile[] = "/tmp/TolvaneDefault.log";

struct Library {
    long (*initialize)(int, int) = nullptr;
    long (*uninitialize)() = nullptr;
    long (*unInitializeLogging)() = nullptr;
    long (*processJson)(const char*, char**) = nullptr;
    long (*freeText)(const char*) = nullptr;
};

template <class Fn>
void Resolve(void* handle, const char* name, Fn& fn) {
    void* symbol = dlsym(handle, name);
    ASSERT_NE(nullptr, symbol) << name;
    fn = reinterpret_cast<Fn>(symbol);
}

std::string Lines(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return "(no file)";
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class DefaultLogger : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!kPrivateTmp)
            return;
        // Made inside the private /tmp when TMPDIR is the machine's /tmp.
        s_dir = new tolvane_testing::TempDir();
        s_settings = new tolvane_testing::TempDir();
        // No module discovery beyond the empty settings folder.
        setenv("TOLVANE_SYSTEM_CONFIG_DIR", s_settings->Path().c_str(), 1);
        setenv("TOLVANE_PKCS11_MODULE_DIRS", s_settings->Path().c_str(), 1);
        const std::string link = s_dir->File("libTolvane.so");
        ASSERT_EQ(0, symlink(TOLVANE_LIBRARY, link.c_str()));
        void* handle = dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        Resolve(handle, "Tolvane_Initialize", s_lib.initialize);
        Resolve(handle, "Tolvane_Uninitialize", s_lib.uninitialize);
        Resolve(handle, "Tolvane_UnInitializeLogging", s_lib.unInitializeLogging);
        Resolve(handle, "Tolvane_ProcessJSON", s_lib.processJson);
        Resolve(handle, "Tolvane_Free", s_lib.freeText);
    }
    static void TearDownTestSuite() {
        if (s_lib.uninitialize)
            s_lib.uninitialize();
        delete s_dir;
        delete s_settings;
        s_dir = s_settings = nullptr;
    }
    void SetUp() override {
        if (!kPrivateTmp)
            GTEST_SKIP() << tolvane_testing::PrivateTmpProblem();
        ASSERT_NE(nullptr, s_lib.initialize);
        Clean();
    }
    void TearDown() override {
        if (kPrivateTmp && s_lib.initialize)
            Clean();
    }

    // No logger, no log file, no "log.ini".
    static void Clean() {
        s_lib.unInitializeLogging();
        std::remove(kLogFile);
        std::remove(s_dir->File("log.ini").c_str());
    }
    // Initialize with `ini` (null: none), then one request that fails.
    static long Start(const char* ini) {
        if (ini)
            tolvane_testing::WriteFile(s_dir->File("log.ini"), ini);
        const long result = s_lib.initialize(0, 0);
        char* response = nullptr;
        s_lib.processJson(R"({"Method":"GetProperty","IN":{"Property":"None"}})", &response);
        s_lib.freeText(response);
        return result;
    }

    static tolvane_testing::TempDir* s_dir;
    static tolvane_testing::TempDir* s_settings;
    static Library s_lib;
};

tolvane_testing::TempDir* DefaultLogger::s_dir = nullptr;
tolvane_testing::TempDir* DefaultLogger::s_settings = nullptr;
Library DefaultLogger::s_lib;

const char kDebugLine[] = " DEBUG CppLog - Debug: Initializing Tolvane library... ";
const char kErrorLine[] = " ERROR CppLog - ERR: ProcessJSON::GetProperty: Unknown property [None]!";

}  // namespace

TEST_F(DefaultLogger, LogIniSwitch) {
    const struct {
        const char* name;
        const char* ini;  // null: no file
        bool file;        // the log file exists
        size_t debug;     // debug lines of the start-up
        size_t errors;    // error lines of the failed request (logged by the method and again after it)
    } cases[] = {
        {"no log.ini: on at level 5", nullptr, true, 1, 2},
        {"State off", "[DefaultLogger]\nState = off\n", false, 0, 0},
        {"State On: no lower-case \"on\"", "[DefaultLogger]\nState = On\n", false, 0, 0},
        {"State turnon", "[DefaultLogger]\nState = turnon\n", true, 1, 2},
        {"LogLevel 9: level 5", "[DefaultLogger]\nState = on\nLogLevel = 9\n", true, 1, 2},
        {"LogLevel x: level 5", "[DefaultLogger]\nState = on\nLogLevel = x\n", true, 1, 2},
        {"LogLevel 2: errors only", "[DefaultLogger]\nState = on\nLogLevel = 2\n", true, 0, 2},
        {"LogLevel 0: installed, writes nothing", "[DefaultLogger]\nState = on\nLogLevel = 0\n", true, 0, 0},
        {"no State: LogLevel is not read", "[DefaultLogger]\nLogLevel = 2\n", true, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        tolvane_testing::ScopedUmask umask(0);
        EXPECT_EQ(0, Start(c.ini));
        EXPECT_EQ(c.file, access(kLogFile, F_OK) == 0);
        if (c.file) {
            EXPECT_EQ(0600, tolvane_testing::FileMode(kLogFile));
            struct stat st {};
            ASSERT_EQ(0, stat(kLogFile, &st));
            EXPECT_EQ(geteuid(), st.st_uid);
        }
        const std::string text = Lines(kLogFile);
        EXPECT_EQ(c.debug, Count(text, kDebugLine)) << text;
        EXPECT_EQ(c.errors, Count(text, kErrorLine)) << text;
    }
}

TEST_F(DefaultLogger, PlantedLinkIsNotFollowed) {
    // A link in place of the log file: the logger stays off, the start goes
    // on, and the link's target is not written.
    const std::string target = s_dir->File("target");
    tolvane_testing::WriteFile(target, "keep\n");
    ASSERT_EQ(0, symlink(target.c_str(), kLogFile));
    EXPECT_EQ(0, Start(nullptr));
    EXPECT_TRUE(tolvane_testing::IsSymbolicLink(kLogFile));
    EXPECT_EQ("keep\n", tolvane_testing::ReadFile(target));
    // A dangling link is not followed to create its target either.
    std::remove(kLogFile);
    std::remove(target.c_str());
    ASSERT_EQ(0, symlink(target.c_str(), kLogFile));
    EXPECT_EQ(0, Start(nullptr));
    EXPECT_NE(0, access(target.c_str(), F_OK));
}

TEST_F(DefaultLogger, FileOfAnotherUserIsRefused) {
    tolvane_testing::WriteFile(kLogFile, "theirs\n");
    if (chown(kLogFile, 65534, 65534) != 0)
        GTEST_SKIP() << "cannot give a file to another user here";
    EXPECT_EQ(0, Start(nullptr));
    EXPECT_EQ("theirs\n", tolvane_testing::ReadFile(kLogFile));
}
