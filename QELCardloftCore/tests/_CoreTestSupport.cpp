/*
 * Gives tests temporary settings folders, a captured core log and small helpers for folders, text
 * lines and threads. The settings object points environment variables at its own temporary
 * folders, and its writers put ini text at the paths its getters return. The log capture sends the
 * global log to a temporary file for its lifetime, and its queries read that file again on each
 * call, so they see what has been written by then.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "CoreTestSupport.h"
#include "QELCardloftCore/Log.h"

namespace cardloft_testing {

SettingsFolders::SettingsFolders()
    : m_systemEnv("TOLVANE_SYSTEM_CONFIG_DIR", m_system.Path()), m_homeEnv("HOME", m_home.Path()) {}

std::string SettingsFolders::SystemFile() const {
    return m_system.File("org.tolvane.Cardloft.ini");
}

std::string SettingsFolders::UserFile() const {
    return m_home.Path() + "/.config/QEL/Cardloft.ini";
}

void SettingsFolders::WriteSystem(const std::string& ini) const {
    tolvane_testing::WriteFile(SystemFile(), ini);
}

void SettingsFolders::WriteUser(const std::string& ini) const {
    MakeFolders(m_home.Path() + "/.config/QEL");
    tolvane_testing::WriteFile(UserFile(), ini);
}

size_t ThreadCount() {
    size_t count = 0;
    // Linux keeps one entry per thread of the process here, and the leading-dot test leaves out
    // "." and "..". The result is 0 if the folder can't be opened.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

void MakeFolders(const std::string& path) {
    // Starting at 1 skips the root slash. "/a/b" makes "/a" first, then finds no further slash,
    // and substr up to npos yields the whole path. Folders that exist already are accepted.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + folder);
        if (slash == std::string::npos)
            return;
    }
}

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

CoreLogCapture::CoreLogCapture() {
    Cardloft::Core::gLog.SetFileName(m_dir.File("core.log").c_str());
    Cardloft::Core::gLog.SetLevel(Cardloft::Core::LogInfo);
}

CoreLogCapture::~CoreLogCapture() {
    Cardloft::Core::gLog.SetLevel(Cardloft::Core::LogOff);
    Cardloft::Core::gLog.SetFileName("");
}

std::vector<std::string> CoreLogCapture::Lines() const {
    return cardloft_testing::Lines(m_dir.File("core.log"));
}

bool CoreLogCapture::Contains(const std::string& text) const {
    return CountOf(text) > 0;
}

int CoreLogCapture::CountOf(const std::string& text) const {
    int count = 0;
    // A line counts once, however often the text occurs in it.
    for (const std::string& line : Lines())
        count += line.find(text) != std::string::npos;
    return count;
}

std::vector<std::string> CoreLogCapture::Messages() const {
    std::vector<std::string> messages;
    for (const std::string& line : Lines()) {
        // "date time | level | application | pid-tid | text"
        size_t at = 0;
        // After four passes the position is at the bar before the text, so "d | i | a | 1-2 | x |
        // y" gives "x | y". A line with fewer than four bars is kept whole.
        for (int bar = 0; bar < 4 && at != std::string::npos; ++bar)
            at = line.find(" | ", at == 0 ? 0 : at + 3);
        messages.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return messages;
}

size_t CoreLogCapture::Count(const std::string& message) const {
    size_t count = 0;
    for (const std::string& m : Messages())
        count += m == message;
    return count;
}

}  // namespace cardloft_testing
