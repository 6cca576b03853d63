#include "QELCardloftCore/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "QELCardloftCore/Config.h"
#include "platforms/Linux/Platform.h"

namespace Cardloft::Core {

namespace {

constexpr size_t kApplicationWidth = 14;
constexpr int kOpenAttempts = 10;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(10);
constexpr uint64_t kMebibyte = 1048576;

// One lock for every record of the process: records, rotation included,
// never interleave, and two rotations never run at once.
std::mutex& RecordLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: logging may run at exit
    return *lock;
}

const char* LevelName(LogLevel level) {
    switch (level) {
    case LogError:
        return "Error  ";
    case LogWarning:
        return "Warning";
    case LogInfo:
        return "Info   ";
    case LogDebug:
        return "Debug  ";
    default:
        return "       ";
    }
}

enum class OpenResult { Opened, Failed, Refused };

// A file that a record was written to: its identity and owner. The same
// inode with the same owner is that same file, which was found to be our
// own then: the owner test (a system call of its own) is skipped for it.
// Another file at the path, or a change of owner, is tested again.
struct KnownFile {
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    bool valid = false;

    bool Is(const struct stat& st) const {
        return valid && st.st_dev == device && st.st_ino == inode && st.st_uid == owner;
    }
    void Remember(const struct stat& st) {
        device = st.st_dev;
        inode = st.st_ino;
        owner = st.st_uid;
        valid = true;
    }
};

// The file the last record of the process went to (under RecordLock).
KnownFile& LastFile() {
    static KnownFile* file = new KnownFile;  // never destroyed: logging may run at exit
    return *file;
}

// Appends to the log file without following a symbolic link, creating it
// with mode 0600. Anything but a regular file of our own (another user's file
// planted in /tmp, a FIFO, a device) is refused. O_NONBLOCK keeps a FIFO at
// the path from blocking the open. `known`, when given, is the file that
// the last record went to (read and updated under the record lock).
OpenResult OpenLogFile(const std::string& path, int& fd, off_t& size, KnownFile* known = nullptr) {
    do
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == ELOOP ? OpenResult::Refused : OpenResult::Failed;
    struct stat st {};
    const bool ours =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ((known && known->Is(st)) || st.st_uid == geteuid());
    if (!ours) {
        close(fd);
        fd = -1;
        return OpenResult::Refused;
    }
    if (known)
        known->Remember(st);
    size = st.st_size;
    return OpenResult::Opened;
}

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

void AppendFormatted(std::string& out, const char* fmt, va_list args) {
    if (!fmt)
        return;
    char stackBuffer[512];
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(stackBuffer, sizeof stackBuffer, fmt, copy);
    va_end(copy);
    if (length < 0)
        return;
    if (static_cast<size_t>(length) < sizeof stackBuffer) {
        out.append(stackBuffer, static_cast<size_t>(length));
        return;
    }
    const size_t start = out.size();
    out.resize(start + static_cast<size_t>(length) + 1);
    vsnprintf(&out[start], static_cast<size_t>(length) + 1, fmt, args);
    out.resize(start + static_cast<size_t>(length));
}

void AppendHeader(std::string& out, LogLevel level, const char* application) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char header[160];
    const int length =
        snprintf(header, sizeof header, "%04i-%02i-%02i %02i:%02i:%02i.%03i | %s | %s | %d-%d | ", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<int>(now.tv_nsec / 1000000), LevelName(level), application,
                 CardloftCorePrivat::CurrentProcessId(), static_cast<int>(CardloftCorePrivat::CurrentThreadId()));
    if (length > 0)
        out.append(header, std::min(static_cast<size_t>(length), sizeof header - 1));
}

std::string BackupName(const std::string& file, uint32_t number) {
    return file + ".bup" + std::to_string(number);
}

bool Readable(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// F.bup(k-1) to F.bupk, ..., F to F.bup1, where k is the first backup
// number free for the taking; when all are taken the oldest is deleted.
void Rotate(const std::string& file, uint32_t backups) {
    if (backups < 1)
        backups = 1;
    uint32_t free = 0;
    for (uint32_t k = 1; k <= backups; ++k) {
        if (!Readable(BackupName(file, k))) {
            free = k;
            break;
        }
    }
    if (free == 0) {
        if (unlink(BackupName(file, backups).c_str()) != 0)
            return;
        free = backups;
    }
    for (uint32_t k = free; k > 1; --k)
        if (rename(BackupName(file, k - 1).c_str(), BackupName(file, k).c_str()) != 0)
            return;
    rename(file.c_str(), BackupName(file, 1).c_str());
}

}  // namespace

Log::Log() : m_application{}, m_level(LogOff) {
    std::memset(m_application, ' ', kApplicationWidth);
    m_application[kApplicationWidth] = '\0';
}

void Log::SetApplication(const char* name) {
    if (!name)
        return;
    const size_t length = strnlen(name, kApplicationWidth);
    std::memset(m_application, ' ', kApplicationWidth);
    std::memcpy(m_application, name, length);
    m_application[kApplicationWidth] = '\0';
}

void Log::SetFileName(const char* path) {
    std::lock_guard<std::mutex> lock(RecordLock());
    m_fileName = path ? path : "";
}

#define CARDLOFT_LOG_FORWARD(level, data, length)                                 \
    do {                                                                          \
        if (!Enabled(level))                                                      \
            return;                                                               \
        va_list args;                                                             \
        va_start(args, fmt);                                                      \
        WriteRecord(level, static_cast<const uint8_t*>(data), length, fmt, args); \
        va_end(args);                                                             \
    } while (0)

void Log::Error(const char* fmt, ...) {
    CARDLOFT_LOG_FORWARD(LogError, nullptr, 0);
}

void Log::Warning(const char* fmt, ...) {
    CARDLOFT_LOG_FORWARD(LogWarning, nullptr, 0);
}

void Log::Info(const char* fmt, ...) {
    CARDLOFT_LOG_FORWARD(LogInfo, nullptr, 0);
}

void Log::Debug(const char*, ...) {}

void Log::Write(LogLevel level, const char* fmt, ...) {
    CARDLOFT_LOG_FORWARD(level, nullptr, 0);
}

void Log::ErrorData(const void* data, uint16_t length, const char* fmt, ...) {
    CARDLOFT_LOG_FORWARD(LogError, data, length);
}

void Log::WarningData(const void* data, uint16_t length, const char* fmt, ...) {
    CARDLOFT_LOG_FORWARD(LogWarning, data, length);
}

void Log::InfoData(const void* data, uint16_t length, const char* fmt, ...) {
    CARDLOFT_LOG_FORWARD(LogInfo, data, length);
}

void Log::DebugData(const void*, uint16_t, const char*, ...) {}

void Log::WriteData(LogLevel level, const void* data, uint16_t length, const char* fmt, ...) {
    CARDLOFT_LOG_FORWARD(level, data, length);
}

#undef CARDLOFT_LOG_FORWARD

void Log::WriteRecord(LogLevel level, const uint8_t* data, uint16_t length, const char* fmt, va_list args) {
    // The record is built first and reaches the file in one append.
    qelstd::QELBasicString<char> record;
    AppendHeader(record, level, m_application);
    AppendFormatted(record, fmt, args);
    record += '\n';
    if (data && length)
        Dump(record, data, length);

    std::lock_guard<std::mutex> lock(RecordLock());
    const std::string file = m_fileName;
    int fd = -1;
    off_t size = 0;
    for (int attempt = 1;; ++attempt) {
        const OpenResult result = OpenLogFile(file, fd, size, &LastFile());
        if (result == OpenResult::Opened)
            break;
        if (result == OpenResult::Refused || attempt == kOpenAttempts)
            return;
        std::this_thread::sleep_for(kOpenRetryPause);
    }
    const bool written = WriteAll(fd, record.data(), record.size());
    close(fd);
    if (!written)
        return;
    // The file's size after the record: its size when opened plus the
    // record (records that other processes append meanwhile are counted by
    // their own writers).
    const uint64_t position = static_cast<uint64_t>(size) + record.size();
    const ConfigCore* config = GetConfigCore();
    if (position > config->GetMaxLogFileSize() * kMebibyte)
        Rotate(file, config->GetMaxLogBackups());
}

void Log::Dump(qelstd::QELBasicString<char>& out, const uint8_t* data, uint16_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    constexpr unsigned kPerLine = 16;
    for (unsigned offset = 0; offset < length; offset += kPerLine) {
        const unsigned count = std::min<unsigned>(kPerLine, length - offset);
        char line[128];
        size_t pos = 0;
        pos += static_cast<size_t>(snprintf(line, sizeof line, "%19s%04X   ", "", offset & 0xFFFF));
        for (unsigned i = 0; i < kPerLine; ++i) {
            if (i < count) {
                line[pos++] = kHex[data[offset + i] >> 4];
                line[pos++] = kHex[data[offset + i] & 0xF];
                line[pos++] = ' ';
            } else {
                line[pos++] = ' ';
                line[pos++] = ' ';
                line[pos++] = ' ';
            }
            if (i == 7)
                line[pos++] = ' ';
        }
        line[pos++] = ' ';
        line[pos++] = ' ';
        for (unsigned i = 0; i < count; ++i) {
            const uint8_t byte = data[offset + i];
            const bool shown = (byte >= 0x20 && byte <= 0x7E) || byte >= 0x99;
            line[pos++] = shown ? static_cast<char>(byte) : '.';
        }
        line[pos++] = '\n';
        out.append(line, pos);
    }
}

Log* GetCoreLog() {
    return &gLog;
}

bool TruncateLogFile(const char* path) {
    if (!path || !*path)
        return false;
    int fd = -1;
    off_t size = 0;
    if (OpenLogFile(path, fd, size) != OpenResult::Opened)
        return false;
    int rv;
    do
        rv = ftruncate(fd, 0);
    while (rv != 0 && errno == EINTR);
    close(fd);
    return rv == 0;
}

}  // namespace Cardloft::Core
