#pragma once
// Shared by the card core's tests: settings folders in temporary folders
// and reading the card core's log.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_testing/common/Environment.h"
#include "tolvane_testing/common/TempDir.h"

namespace cardloft_testing {

// A system settings folder and a home folder of their own, named by
// TOLVANE_SYSTEM_CONFIG_DIR and HOME for the object's life.
class SettingsFolders {
public:
    SettingsFolders();

    // Writes the system file or the user file ($HOME/.config/QEL/Cardloft.ini).
    void WriteSystem(const std::string& ini) const;
    void WriteUser(const std::string& ini) const;
    std::string SystemFile() const;
    std::string UserFile() const;
    const std::string& Home() const { return m_home.Path(); }

private:
    tolvane_testing::TempDir m_system;
    tolvane_testing::TempDir m_home;
    tolvane_testing::EnvOverride m_systemEnv;
    tolvane_testing::EnvOverride m_homeEnv;
};

// Creates every folder of `path` (mode 0700).
void MakeFolders(const std::string& path);

// The lines of a text file; none when it is missing.
std::vector<std::string> Lines(const std::string& path);

// The threads of this process (the entries of /proc/self/task).
size_t ThreadCount();

// The core log written to a temporary file at level Info for the object's
// life.
class CoreLogCapture {
public:
    CoreLogCapture();
    ~CoreLogCapture();
    // Whole records, and the texts after their headers.
    std::vector<std::string> Lines() const;
    std::vector<std::string> Messages() const;
    // Records whose line holds `text`; records whose text is `message`.
    bool Contains(const std::string& text) const;
    int CountOf(const std::string& text) const;
    size_t Count(const std::string& message) const;

private:
    tolvane_testing::TempDir m_dir;
};

}  // namespace cardloft_testing
