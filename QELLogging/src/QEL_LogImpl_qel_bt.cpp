/*
 * Implements the same kind of callback table on top of the qel_bt tracer, so that log lines become
 * message records of the tracer. Configure stores the settings in a process-wide Config and starts
 * the tracer with them. Each logger copies the level when it is created, while directory, prefix,
 * indentation and keep go to the tracer alone. The static callbacks turn the opaque handle back
 * into a record and pass the text on to Write.
 */
#include <cstdlib>
#include <mutex>

#include "LogImplCommon.h"
#include "QELLogging/QEL_LogImpl.h"
#include "qel_bt/qel_bt.h"

namespace {

constexpr uint64_t kMagic = 0x4d2033b4;

struct Config {
    std::mutex mutex;  // guards the members and the tracer's start-up
    QEL_LogImpl_qel_bt::LogLevel level = QEL_LogImpl_qel_bt::LogNone;
    std::string dir;
    std::string prefix;
    std::string indentation;
    int keep = 1;
};

Config& GetConfig() {
    static Config* config = new Config;
    return *config;
}

// The result points into s, so it is valid only until that string is changed; Configure uses it
// while holding the lock.
const char* NullIfEmpty(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

}  // namespace

// A null directory, prefix or indentation keeps the value of an earlier call, while level and keep
// are replaced every time. An empty string does clear a stored value, and the tracer is then given
// null for it.
void QEL_LogImpl_qel_bt::Configure(LogLevel level, const char* directory, const char* prefix, const char* indentation,
                                   int keep, const char* locale) {
    Config& config = GetConfig();
    std::lock_guard<std::mutex> lock(config.mutex);
    config.level = level;
    config.keep = keep;
    if (directory)
        config.dir = directory;
    if (prefix)
        config.prefix = prefix;
    if (indentation)
        config.indentation = indentation;
    if (level != LogNone)
        QELLoggingInternal::SetProcessLocale(locale);
    // Runs for LogNone too: the level limits what the loggers write, not whether the tracer is
    // started.
    qel_bt_init(NullIfEmpty(config.dir), NullIfEmpty(config.prefix), NullIfEmpty(config.indentation), config.keep);
}

void QEL_LogImpl_qel_bt::GetInterface(QEL_LogInterface* table) {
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

void QEL_LogImpl_qel_bt::Dump(FILE* file, char** dumpName) {
    char* name = qel_bt_dump(file);
    // The name is released with free(), so a caller that asks for it through dumpName takes
    // ownership and must free() it as well.
    if (dumpName)
        *dumpName = name;
    else
        free(name);
}

// Config keeps its values, so a later Configure with null strings starts the tracer with the
// previous directory, prefix and indentation.
void QEL_LogImpl_qel_bt::Cleanup() {
    qel_bt_cleanup();
}

QEL_LogImpl_qel_bt::QEL_LogImpl_qel_bt(const wchar_t* name)
    : m_size(sizeof(QEL_LogImpl_qel_bt)), m_magic(kMagic), m_level(LogNone), m_name(name && *name ? name : L"null") {
    Config& config = GetConfig();
    std::lock_guard<std::mutex> lock(config.mutex);
    m_level = config.level;
}

QEL_LogImpl_qel_bt::~QEL_LogImpl_qel_bt() {
    m_size = 0;  // a freed record no longer passes FromHandle
    m_magic = 0;
}

// kMagic differs from the value in the simple file back end, so a handle made there is refused
// here. The check needs m_size and m_magic to remain the first two 64-bit members.
QEL_LogImpl_qel_bt* QEL_LogImpl_qel_bt::FromHandle(HLOGGER__* handle) {
    if (!handle)
        return nullptr;
    auto* words = reinterpret_cast<const uint64_t*>(handle);
    if (words[0] != sizeof(QEL_LogImpl_qel_bt) || words[1] != kMagic)
        return nullptr;
    return reinterpret_cast<QEL_LogImpl_qel_bt*>(handle);
}

// The whole line goes out in a single qel_bt_msg call without a trailing newline, and the Config
// mutex is not taken.
void QEL_LogImpl_qel_bt::Write(LogLevel level, const wchar_t* text) const {
    if (!IsLevel(level))
        return;
    QELLoggingInternal::LineStamp s = QELLoggingInternal::MakeLineStamp();
    // The tracer keeps the text as a message record of the calling thread
    // (and ignores it when the thread is not traced).
    qel_bt_msg("%04i-%02i-%02i %02i:%02i:%02i,%03i [%d-%d] %-5ls %ls - %ls", s.year, s.month, s.day, s.hour, s.minute,
               s.second, s.millisecond, s.pid, s.tid, QELLoggingInternal::BackEndLevelName(level), m_name.c_str(),
               text ? text : L"");
}

// Returns false for a null out pointer and for any exception, and writes *handle only on success.
bool QEL_LogImpl_qel_bt::CreateLoggerFn(const wchar_t* name, HLOGGER__** handle) {
    if (!handle)
        return false;
    try {
        *handle = (new QEL_LogImpl_qel_bt(name))->ToHandle();
        return true;
    } catch (...) {  // allocation failure: no logger
        return false;
    }
}

void QEL_LogImpl_qel_bt::DestroyLoggerFn(HLOGGER__* handle) {
    delete FromHandle(handle);
}

#define QEL_BT_BACKEND_LEVEL(Name, Level)                                       \
    bool QEL_LogImpl_qel_bt::Is##Name##Fn(HLOGGER__* handle) {                  \
        const QEL_LogImpl_qel_bt* record = FromHandle(handle);                  \
        return record && record->IsLevel(Level);                                \
    }                                                                           \
    void QEL_LogImpl_qel_bt::Name##Fn(HLOGGER__* handle, const wchar_t* text) { \
        if (const QEL_LogImpl_qel_bt* record = FromHandle(handle))              \
            record->Write(Level, text);                                         \
    }

QEL_BT_BACKEND_LEVEL(Fatal, LogFatal)
QEL_BT_BACKEND_LEVEL(Error, LogError)
QEL_BT_BACKEND_LEVEL(Warning, LogWarning)
QEL_BT_BACKEND_LEVEL(Info, LogInfo)
QEL_BT_BACKEND_LEVEL(Debug, LogDebug)

#undef QEL_BT_BACKEND_LEVEL
