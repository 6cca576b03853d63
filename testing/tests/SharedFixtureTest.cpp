// The shared fixture folder that the tests of several components use: made
// once under concurrent callers, complete or absent, rebuilt when damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using tolvane_testing::ReadFile;
using tolvane_testing::SharedFixtureDir;
using tolvane_testing::WriteFile;

// Points $TOLVANE_FIXTURE_DIR at a private folder for the test's life.
class SharedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv(kVariable);
        // Keeps a variable that was set to an empty value apart from one that was not set, so
        // TearDown restores either.
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        // Base() does not exist yet; SharedFixtureDir has to create it.
        setenv(kVariable, Base().c_str(), 1);
    }
    void TearDown() override {
        if (m_hadOld)
            setenv(kVariable, m_old.c_str(), 1);
        else
            unsetenv(kVariable);
    }
    std::string Base() const { return m_tmp.Path() + "/fixtures"; }

    // A fixture of two files, slow enough that concurrent callers overlap.
    std::function<void(const std::string&)> Maker() {
        return [this](const std::string& dir) {
            // Atomic, because the maker may be called from several threads.
            ++m_made;
            WriteFile(dir + "/a.txt", "first");
            // For 50 ms the folder holds a.txt but not sub/b.txt, so a caller handed the path too
            // early would fail to read the second file.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            mkdir((dir + "/sub").c_str(), 0700);
            WriteFile(dir + "/sub/b.txt", "second");
        };
    }

    tolvane_testing::TempDir m_tmp;
    std::atomic<int> m_made{0};

private:
    static constexpr const char* kVariable = "TOLVANE_FIXTURE_DIR";
    bool m_hadOld = false;
    std::string m_old;
};

TEST_F(SharedFixture, ConcurrentCallersAllSeeOneCompleteFolder) {
    // Sized up front, so each thread writes its own element and nothing is reallocated meanwhile.
    std::vector<std::string> paths(6);
    std::vector<std::thread> threads;
    for (auto& p : paths)
        threads.emplace_back([&] { p = SharedFixtureDir("fixture-v1", Maker()); });
    for (auto& t : threads)
        t.join();
    for (const auto& p : paths) {
        EXPECT_EQ(p, paths[0]);
        EXPECT_EQ(ReadFile(p + "/a.txt"), "first");
        EXPECT_EQ(ReadFile(p + "/sub/b.txt"), "second");
    }
    // The final name is the given one, a dash and a further part; rfind from position 0 tests for
    // the prefix.
    EXPECT_EQ(paths[0].rfind(Base() + "/fixture-v1-", 0), 0u) << paths[0];
    struct stat st;
    ASSERT_EQ(stat(Base().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Later callers reuse it without making anything.
    const int made = m_made;
    EXPECT_EQ(SharedFixtureDir("fixture-v1", Maker()), paths[0]);
    EXPECT_EQ(m_made, made);
}

TEST_F(SharedFixture, DamagedOrPartialFolderIsMadeAgain) {
    const std::string dir = SharedFixtureDir("fixture-v1", Maker());
    ASSERT_EQ(m_made, 1);

    // The file is still there under its name, so only a check of its content can notice this.
    WriteFile(dir + "/sub/b.txt", "changed");
    EXPECT_EQ(SharedFixtureDir("fixture-v1", Maker()), dir);
    EXPECT_EQ(m_made, 2);
    EXPECT_EQ(ReadFile(dir + "/sub/b.txt"), "second");

    ASSERT_EQ(unlink((dir + "/a.txt").c_str()), 0);
    SharedFixtureDir("fixture-v1", Maker());
    EXPECT_EQ(m_made, 3);
    EXPECT_EQ(ReadFile(dir + "/a.txt"), "first");

    // All expected files are intact here; a surplus one alone must cause a rebuild.
    WriteFile(dir + "/extra.txt", "left over");
    SharedFixtureDir("fixture-v1", Maker());
    EXPECT_EQ(m_made, 4);

    // A folder under the final name without the manifest (an older layout).
    ASSERT_EQ(unlink((dir + "/.manifest").c_str()), 0);
    SharedFixtureDir("fixture-v1", Maker());
    EXPECT_EQ(m_made, 5);
    // The rebuilt folder is accepted again, so the count stays at 5.
    EXPECT_EQ(SharedFixtureDir("fixture-v1", Maker()), dir);
    EXPECT_EQ(m_made, 5);
}

TEST_F(SharedFixture, FailedMakeLeavesNothingAndOpenBaseIsClosed) {
    mkdir(Base().c_str(), 0777);
    // mkdir's mode is cut by the umask, for example to 0755 with 022; chmod makes the folder
    // really open to all.
    chmod(Base().c_str(), 0777);
    EXPECT_THROW(SharedFixtureDir("fixture-v1",
                                  [](const std::string& dir) {
                                      // Leaves a partial folder behind at the moment of the throw,
                                      // which the checks below expect to be cleaned up.
                                      WriteFile(dir + "/half.txt", "x");
                                      throw std::runtime_error("openssl failed");
                                  }),
                 std::runtime_error);
    struct stat st;
    ASSERT_EQ(stat(Base().c_str(), &st), 0);
    // The base is narrowed from 0777 to 0700 even though making the fixture failed.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Only the base folder is left: no work folder, no final folder.
    EXPECT_EQ(system(("test -z \"$(ls -A " + Base() + ")\"").c_str()), 0);

    // A failed attempt must not block the next one under the same name.
    const std::string dir = SharedFixtureDir("fixture-v1", Maker());
    EXPECT_EQ(ReadFile(dir + "/a.txt"), "first");
    // A name that would lead out of the base folder is refused with an exception.
    EXPECT_THROW(SharedFixtureDir("../escape", Maker()), std::runtime_error);
}

}  // namespace
