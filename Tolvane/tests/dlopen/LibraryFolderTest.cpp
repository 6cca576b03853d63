// The library's own folder (dladdr) and the default-logger switch read from
// "log.ini" beside it. The test does not link libTolvane.so: it loads it
// through a link in a temporary folder of its own, which the library then
// takes for its folder, so the test's "log.ini" lies beside it and nothing
// is written next to the real library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tolvane_testing/common/TempDir.h"

namespace {

// TolvaneLib::Utils::GetDllPath() and IsDefaultLoggerOn(int&).
using GetDllPathFn = std::string (*)();
using IsDefaultLoggerOnFn = bool (*)(int&);
constexpr const char kGetDllPath[] = "_ZN10TolvaneLib5Utils10GetDllPathB5cxx11Ev";
constexpr const char kIsDefaultLoggerOn[] = "_ZN10TolvaneLib5Utils17IsDefaultLoggerOnERi";

class LibraryFolder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new tolvane_testing::TempDir();
        const std::string link = s_dir->File("libTolvane.so");
        ASSERT_EQ(0, symlink(TOLVANE_LIBRARY, link.c_str()));
        // The loader keeps the path as given: with "//" in it the folder is
        // cut behind the first "/" of the last "//".
        void* handle = dlopen((s_dir->Path() + "//libTolvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        s_getDllPath = reinterpret_cast<GetDllPathFn>(dlsym(handle, kGetDllPath));
        s_isDefaultLoggerOn = reinterpret_cast<IsDefaultLoggerOnFn>(dlsym(handle, kIsDefaultLoggerOn));
        ASSERT_NE(nullptr, s_getDllPath);
        ASSERT_NE(nullptr, s_isDefaultLoggerOn);
    }
    // The library stays loaded (it is linked with nodelete); its folder goes.
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(nullptr, s_getDllPath);
        ASSERT_NE(nullptr, s_isDefaultLoggerOn);
    }

    static tolvane_testing::TempDir* s_dir;
    static GetDllPathFn s_getDllPath;
    static IsDefaultLoggerOnFn s_isDefaultLoggerOn;
};

tolvane_testing::TempDir* LibraryFolder::s_dir = nullptr;
GetDllPathFn LibraryFolder::s_getDllPath = nullptr;
IsDefaultLoggerOnFn LibraryFolder::s_isDefaultLoggerOn = nullptr;

}  // namespace

TEST_F(LibraryFolder, FolderOfTheLibraryFile) {
    EXPECT_EQ(s_dir->Path() + "/", s_getDllPath());
}

TEST_F(LibraryFolder, DefaultLoggerSwitch) {
    const std::string ini = s_dir->File("log.ini");
    const struct {
        const char* name;
        const char* content;  // null: no file
        bool on;
        int level;
    } cases[] = {
        {"no file", nullptr, true, 5},
        {"off", "[DefaultLogger]\nState = off\n", false, 5},
        {"off with a level", "[DefaultLogger]\nState=off\nLogLevel=2\n", false, 2},
        {"on, level out of range", "[DefaultLogger]\nState = on\nLogLevel = 9\n", true, 5},
        {"on, level 3", "[DefaultLogger]\nState = on\nLogLevel = 3\n", true, 3},
        {"level 0", "[DefaultLogger]\nState = on\nLogLevel = 0\n", true, 0},
        {"level negative", "[DefaultLogger]\nState = on\nLogLevel = -1\n", true, 5},
        {"level not a number", "[DefaultLogger]\nState = on\nLogLevel = four\n", true, 5},
        {"level with text behind", "[DefaultLogger]\nState = on\nLogLevel = 3x\n", true, 5},
        {"empty level", "[DefaultLogger]\nState = on\nLogLevel =\n", true, 5},
        {"empty state: LogLevel is not read", "[DefaultLogger]\nState =\nLogLevel = 2\n", true, 5},
        {"no state", "[DefaultLogger]\nLogLevel = 2\n", true, 5},
        {"other section", "[Logger]\nState = off\n", true, 5},
        {"names in other letter case", "[DEFAULTLOGGER]\nstate = off\nLOGLEVEL = 1\n", false, 1},
        {"names in mixed case", "[defaultLogger]\nSTATE = on\nlogLevel = 4\n", true, 4},
        {"\"on\" inside a word", "[DefaultLogger]\nState = turned-on\n", true, 5},
        {"upper-case ON", "[DefaultLogger]\nState = ON\n", false, 5},
        {"quoted", "[DefaultLogger]\nState = \"on\"\nLogLevel = \"1\"\n", true, 1},
        {"comments", "; switch\n[DefaultLogger]\n# off\nState = on ; here\n", true, 5},
        {"unparsable file", "[DefaultLogger]\nState = off\nthis line has no equals sign\n", true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(ini.c_str());
        if (c.content)
            tolvane_testing::WriteFile(ini, c.content);
        int level = -100;
        EXPECT_EQ(c.on, s_isDefaultLoggerOn(level));
        EXPECT_EQ(c.level, level);
    }
    std::remove(ini.c_str());
}
