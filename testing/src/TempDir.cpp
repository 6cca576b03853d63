/*
 * Gives tests a scratch directory that lives as long as its object, whole-file reads and writes
 * that throw on failure, mode checks, and a umask that is put back on scope exit.
 */
#include "tolvane_testing/TempDir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tolvane_testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvane-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

TempDir::~TempDir() {
    // With an error code, remove_all reports filesystem errors here instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing now brings out errors that buffering would otherwise hide until the close.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

int FileMode(const std::string& path) {
    struct stat st {};
    // lstat describes a link itself, not its target; -1 stands for a failed lookup.
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool IsSymbolicLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

ScopedUmask::ScopedUmask(unsigned mask) : m_old(umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
    umask(static_cast<mode_t>(m_old));
}

}  // namespace tolvane_testing
