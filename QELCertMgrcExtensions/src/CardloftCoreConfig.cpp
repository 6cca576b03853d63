/*
 * Reads and changes the card core's logging settings. Each setting is changed by reading the
 * user's ini file whole, editing the text in memory, writing it to a temporary file beside the
 * original and renaming that over it, so a reader of the file sees either the old text or the new
 * one. EnableLogging also switches the level of the running core's log, and ClearLogFile truncates
 * the log file itself.
 */
#include "QELCertMgrcExtensions/CardloftCoreConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrcExtensions/IniText.h"
#include "QELCertMgrcExtensions/Utils.h"

namespace QELCertMgrc {

namespace {

constexpr int kLevelEnabled = Cardloft::Core::LogDebug;  // Error, Warning and Info records
constexpr int kLevelDisabled = Cardloft::Core::LogOff;

[[noreturn]] void FailConfigFile() {
    throw Exceptions::InternalError(L"Failed to open config file", 0);
}

// Closes the descriptor and removes the temporary file unless it was
// renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& pattern) : m_path(pattern) {
        // mkostemp writes the chosen name over the X characters in m_path. After a failure the
        // path is cleared, so the destructor has nothing to remove.
        m_fd = mkostemp(m_path.data(), O_CLOEXEC);
        if (m_fd < 0)
            m_path.clear();
    }
    ~TemporaryFile() {
        if (m_fd >= 0)
            close(m_fd);
        if (!m_path.empty())
            unlink(m_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    bool Write(const std::string& text, mode_t mode) {
        // The new file replaces the original, so it is given the original's permission bits before
        // any text goes in.
        if (fchmod(m_fd, mode) != 0)
            return false;
        const char* data = text.data();
        size_t left = text.size();
        while (left > 0) {
            const ssize_t written = write(m_fd, data, left);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            // write may take less than asked: of 10000 bytes it may accept 4096, and the next
            // round offers the remaining 5904.
            data += written;
            left -= static_cast<size_t>(written);
        }
        // Flushed before the rename, so that a crash does not leave the final name on a file whose
        // text never reached the disk.
        if (fsync(m_fd) != 0)
            return false;
        const int fd = m_fd;
        // Given up before close, even one that fails, so that the destructor does not close the
        // same descriptor number again.
        m_fd = -1;
        return close(fd) == 0;
    }
    bool RenameTo(const std::string& target) {
        if (rename(m_path.c_str(), target.c_str()) != 0)
            return false;
        // The temporary name no longer exists, and an empty path keeps the destructor from
        // unlinking it.
        m_path.clear();
        return true;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

// The user file's whole text and permission bits. A symbolic link (a user's
// settings kept elsewhere) is resolved, so that the file it points to is
// replaced and the link stays.
bool ReadUserFile(const char* configured, std::string& path, std::string& text, mode_t& mode) {
    if (!configured || !*configured)
        return false;
    char resolved[PATH_MAX];
    // realpath fails for a file that does not exist, so a missing user file is an error here and
    // is not created.
    if (!realpath(configured, resolved))
        return false;
    path = resolved;
    int fd;
    do
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat st {};
    // O_NONBLOCK keeps the open from hanging on a named pipe; this test then rejects anything but
    // a regular file.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    mode = st.st_mode & 07777;
    char buffer[4096];
    while (ok) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return ok;
}

// Writes `value` as `key` of `section` in the user's core ini file.
void SetConfigValue(const std::string& section, std::string key, const std::string& value) {
    std::string path, text;
    mode_t mode = 0600;
    if (!ReadUserFile(Cardloft::Core::GetConfigCore()->GetUserFile(), path, text, mode))
        FailConfigFile();

    switch (QELCertMgrcExtensions::SetIniValue(text, section, key, value)) {
    case QELCertMgrcExtensions::IniEditResult::Replaced:
    case QELCertMgrcExtensions::IniEditResult::Appended:
        break;
    case QELCertMgrcExtensions::IniEditResult::NoSection: {
        const std::wstring message =
            L"couldn't find section" + QELCertMgrcExtensions::Utils::MultiByte2WideChar(section, "char");
        throw Exceptions::InternalError(message.c_str(), 0);
    }
    case QELCertMgrcExtensions::IniEditResult::BadInput:
        throw Exceptions::InvalidArgument(L"value", L"A setting must not hold a line break");
    }

    const size_t slash = path.rfind('/');
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // For /home/u/a.ini the last slash is at 7, so the first 8 characters, /home/u/, are kept.
    TemporaryFile temporary(path.substr(0, slash + 1) + ".Cardloft.ini.XXXXXX");
    if (!temporary.IsOpen() || !temporary.Write(text, mode) || !temporary.RenameTo(path))
        FailConfigFile();
}

}  // namespace

qelstd::QELBasicString<char> CardloftCoreConfig::GetLogFilePath() {
    return qelstd::QELBasicString<char>(Cardloft::Core::GetConfigGlobal()->GetLogFile());
}

void CardloftCoreConfig::SetLogFilePath(const qelstd::QELBasicString<char>& path) {
    // The length 3 is given because the literal's own zero character would otherwise end the set
    // after CR and LF.
    if (path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw Exceptions::InvalidArgument(L"path", L"The log path must not hold a line break");
    SetConfigValue("Global", "LogFile", path);
}

void CardloftCoreConfig::EnableLogging(bool enable) {
    const int level = enable ? kLevelEnabled : kLevelDisabled;
    const std::string text = std::to_string(level);
    // Each call rewrites the file on its own. If a later one throws, the earlier settings stay
    // written and the running log keeps its level, as SetLevel comes last.
    SetConfigValue("Csp", "LogLevelCsp", text);
    SetConfigValue("Csp", "LogLevelCore", text);
    SetConfigValue("Pkcs11", "LogLevelPkcs11", text);
    SetConfigValue("Pkcs11", "LogLevelCore", text);
    Cardloft::Core::GetCoreLog()->SetLevel(static_cast<Cardloft::Core::LogLevel>(level));
}

void CardloftCoreConfig::ClearLogFile() {
    if (!Cardloft::Core::TruncateLogFile(Cardloft::Core::GetConfigGlobal()->GetLogFile()))
        throw Exceptions::InternalError(L"Failed to open log file to delete it", 0);
}

}  // namespace QELCertMgrc
