#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "CoreTestSupport.h"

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

void MakeFolders(const std::string& path) {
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

}  // namespace cardloft_testing
