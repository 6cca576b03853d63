/*
 * Implements a callback table whose loggers append time-stamped lines to a file. Configure stores
 * a level and a path in a process-wide Config, and each logger copies both when it is created, so
 * Configure has to come first. The host sees a logger only as an opaque handle, which the static
 * callbacks turn back into a record before they use it. Each line opens and closes the file again
 * under the Config mutex, which keeps lines from different threads of the process apart.
 */
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "LogImplCommon.h"
#include "QELLogging/QEL_LogImpl.h"

namespace {

constexpr uint64_t kMagic = 0x3d5eccfd;

struct Config {
    std::mutex mutex;  // guards the members and every write to a file
    QEL_LogImpl_SimpleFile::LogLevel level = QEL_LogImpl_SimpleFile::LogNone;
    std::string file;
};

// Never destroyed: loggers may write while the process exits.
Config& GetConfig() {
    static Config* config = new Config;
    return *config;
}

// Opens the log file for appending without following a symbolic link,
// creating it with mode 0600. A file of another user (someone else's file in
// /tmp) is refused. O_NONBLOCK keeps a FIFO in place of the file from
// blocking the open.
FILE* OpenLogFile(const std::string& path) {
    if (path.empty())
        return nullptr;
    int fd;
    do
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    // The owner is checked on the open descriptor and not on the path, so the file tested is the
    // one written to, even if the path is replaced in between.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "a");
    // fdopen takes over the descriptor only when it succeeds; after that fclose closes both.
    if (!f)
        close(fd);
    return f;
}

}  // namespace

// Affects only loggers created afterwards; existing ones keep the level and path they copied. A
// null file is stored as an empty path, which OpenLogFile refuses.
void QEL_LogImpl_SimpleFile::Configure(const char* file, LogLevel level, const char* locale) {
    Config& config = GetConfig();
    std::lock_guard<std::mutex> lock(config.mutex);
    config.level = level;
    config.file = file ? file : "";
    if (level != LogNone)
        QELLoggingInternal::SetProcessLocale(locale);
}

// Tests by really opening the file, so a missing file is created by the call and stays behind
// empty.
bool QEL_LogImpl_SimpleFile::IsFileUsable(const char* file) {
    FILE* f = OpenLogFile(file ? file : "");
    if (!f)
        return false;
    fclose(f);
    return true;
}

void QEL_LogImpl_SimpleFile::GetInterface(QEL_LogInterface* table) {
    if (!table)
        return;
    table->CreateLogger = &CreateLoggerFn;
    table->DestroyLogger = &DestroyLoggerFn;
    table->IsFatal = &IsFatalFn;
    table->IsError = &IsErrorFn;
    table->IsWarning = &IsWarningFn;
    table->IsInfo = &IsInfoFn;
    table->IsDebug = &IsDebugFn;
    table->Fatal = &FatalFn;
    table->Error = &ErrorFn;
    table->Warning = &WarningFn;
    table->Info = &InfoFn;
    table->Debug = &DebugFn;
}

QEL_LogImpl_SimpleFile::QEL_LogImpl_SimpleFile(const wchar_t* name)
    : m_size(sizeof(QEL_LogImpl_SimpleFile)),
      m_magic(kMagic),
      m_level(LogNone),
      m_name(name && *name ? name : L"null") {
    Config& config = GetConfig();
    std::lock_guard<std::mutex> lock(config.mutex);
    m_level = config.level;
    m_file = config.file;
}

QEL_LogImpl_SimpleFile::~QEL_LogImpl_SimpleFile() {
    m_size = 0;  // a freed record no longer passes FromHandle
    m_magic = 0;
}

// Reads the first two 64-bit words of the object, so m_size and m_magic must stay its first
// members, in this order and with this width.
QEL_LogImpl_SimpleFile* QEL_LogImpl_SimpleFile::FromHandle(HLOGGER__* handle) {
    if (!handle)
        return nullptr;
    auto* words = reinterpret_cast<const uint64_t*>(handle);
    if (words[0] != sizeof(QEL_LogImpl_SimpleFile) || words[1] != kMagic)
        return nullptr;
    return reinterpret_cast<QEL_LogImpl_SimpleFile*>(handle);
}

// The stamp is taken before the lock, so when threads compete, a line may follow one with a
// slightly later time. If the file cannot be opened the line is dropped without notice.
void QEL_LogImpl_SimpleFile::Write(LogLevel level, const wchar_t* text) const {
    if (!IsLevel(level))
        return;
    const wchar_t* levelName = QELLoggingInternal::BackEndLevelName(level);
    QELLoggingInternal::LineStamp s = QELLoggingInternal::MakeLineStamp();

    std::lock_guard<std::mutex> lock(GetConfig().mutex);
    FILE* f = OpenLogFile(m_file);
    if (!f)
        return;
    fwprintf(f, L"%04i-%02i-%02i %02i:%02i:%02i,%03i ", s.year, s.month, s.day, s.hour, s.minute, s.second,
             s.millisecond);
    fwprintf(f, L"[%d-%d] %-5ls %ls - %ls", s.pid, s.tid, levelName, m_name.c_str(), text ? text : L"");
    fwprintf(f, L"\n");
    fclose(f);
}

bool QEL_LogImpl_SimpleFile::CreateLoggerFn(const wchar_t* name, HLOGGER__** handle) {
    if (!handle)
        return false;
    // Exceptions are stopped here and reported as false, so none reaches the host through the
    // callback. In that case *handle is left unchanged.
    try {
        *handle = (new QEL_LogImpl_SimpleFile(name))->ToHandle();
        return true;
    } catch (...) {  // allocation failure: no logger
        return false;
    }
}

void QEL_LogImpl_SimpleFile::DestroyLoggerFn(HLOGGER__* handle) {
    // FromHandle gives null for a null or unrecognised handle, and deleting null does nothing.
    delete FromHandle(handle);
}

#define QEL_SIMPLE_FILE_LEVEL(Name, Level)                                          \
    bool QEL_LogImpl_SimpleFile::Is##Name##Fn(HLOGGER__* handle) {                  \
        const QEL_LogImpl_SimpleFile* record = FromHandle(handle);                  \
        return record && record->IsLevel(Level);                                    \
    }                                                                               \
    void QEL_LogImpl_SimpleFile::Name##Fn(HLOGGER__* handle, const wchar_t* text) { \
        if (const QEL_LogImpl_SimpleFile* record = FromHandle(handle))              \
            record->Write(Level, text);                                             \
    }

// Each use defines two callbacks, for example IsFatalFn and FatalFn, which GetInterface puts into
// the table. With a handle that FromHandle refuses, the check returns false and the write does
// nothing.
QEL_SIMPLE_FILE_LEVEL(Fatal, LogFatal)
QEL_SIMPLE_FILE_LEVEL(Error, LogError)
QEL_SIMPLE_FILE_LEVEL(Warning, LogWarning)
QEL_SIMPLE_FILE_LEVEL(Info, LogInfo)
QEL_SIMPLE_FILE_LEVEL(Debug, LogDebug)

#undef QEL_SIMPLE_FILE_LEVEL
