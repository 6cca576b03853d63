#pragma once
#include <string>

namespace tolvane_testing {

// Folders removed also when the process dies before their owners go: on
// SIGABRT (std::abort, std::terminate, failed asserts), SIGTERM, SIGINT and
// SIGHUP, and at exit(). A folder is removed only by the process that
// registered it, so a forked child (a death test, a helper process) that
// dies leaves its parent's folders alone. Up to 64 folders at a time; more
// are removed by their owners only.
void RemoveIfProcessDies(const std::string& path);
void ForgetRemoval(const std::string& path);

// A fresh folder under $TMPDIR (or /tmp), removed with its content when the
// object goes away, or when the process dies (see above).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// The permission bits of the file at `path`, a symbolic link itself rather
// than its target; -1 when there is nothing at the path.
int FileMode(const std::string& path);
bool IsSymbolicLink(const std::string& path);

// The process umask set to `mask` for the object's life: 0 shows that a
// file's mode is the one the library chose.
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    unsigned m_old;
};

}  // namespace tolvane_testing
