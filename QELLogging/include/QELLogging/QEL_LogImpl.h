#pragma once
// Built-in logging back ends: two implementations of the QEL_LogInterface
// callbacks inside the library, for hosts that install none of their own.
//
// QEL_LogImpl_SimpleFile appends one line per message to a file:
//     2021-06-02 14:40:22,123 [pid-tid] DEBUG Tolvane.Tolvane_FLOG - text
// QEL_LogImpl_qel_bt turns each message into a message record of the calling
// thread in the call tracer.
//
// Use: Configure, then GetInterface, then install the table. Configure only
// affects loggers created afterwards. A handle (HLOGGER__*) is the address of
// one logger record; every callback ignores handles that are null, freed or
// of the other back end.

#include <cstdint>
#include <cstdio>
#include <string>

#include "QELLogging/QELLoggingExport.h"
#include "QELLogging/QEL_LogInterface.h"

class QEL_LOGGING_EXPORT QEL_LogImpl_SimpleFile {
public:
    // A logger admits a message of level n when its own level is n or higher.
    enum LogLevel : int32_t { LogNone = 0, LogFatal = 1, LogError = 2, LogWarning = 3, LogInfo = 4, LogDebug = 5 };

    // Level and file for loggers created from now on. When the level is not
    // 0, also sets the process locale for all categories to `locale` ("" is
    // the environment's); when that leaves a character set other than UTF-8,
    // LC_CTYPE falls back to "C.UTF-8" so that wide text outside ASCII is not
    // lost. The file is opened for every message with O_NOFOLLOW, created
    // with mode 0600, and refused when it belongs to another user.
    static void Configure(const char* file, LogLevel level, const char* locale);
    // Fills the twelve entries of `table` with this back end's callbacks.
    static void GetInterface(QEL_LogInterface* table);
    // Whether messages can be written to `file` under the rules above (it is
    // created, empty, when missing).
    static bool IsFileUsable(const char* file);

    // A logger record named `name` ("null" when null or empty) with the
    // configured level and file.
    explicit QEL_LogImpl_SimpleFile(const wchar_t* name);
    QEL_LogImpl_SimpleFile(const QEL_LogImpl_SimpleFile&) = delete;
    QEL_LogImpl_SimpleFile& operator=(const QEL_LogImpl_SimpleFile&) = delete;
    ~QEL_LogImpl_SimpleFile();

    // Appends one line when the record admits `level`; a file that cannot be
    // opened (or is refused) loses the message silently.
    void Write(LogLevel level, const wchar_t* text) const;
    bool IsLevel(LogLevel level) const { return m_level >= level; }
    HLOGGER__* ToHandle() { return reinterpret_cast<HLOGGER__*>(this); }
    // The record of a valid handle, else null.
    static QEL_LogImpl_SimpleFile* FromHandle(HLOGGER__* handle);

    static bool CreateLoggerFn(const wchar_t* name, HLOGGER__** handle);
    static void DestroyLoggerFn(HLOGGER__* handle);
    static bool IsFatalFn(HLOGGER__* handle);
    static bool IsErrorFn(HLOGGER__* handle);
    static bool IsWarningFn(HLOGGER__* handle);
    static bool IsInfoFn(HLOGGER__* handle);
    static bool IsDebugFn(HLOGGER__* handle);
    static void FatalFn(HLOGGER__* handle, const wchar_t* text);
    static void ErrorFn(HLOGGER__* handle, const wchar_t* text);
    static void WarningFn(HLOGGER__* handle, const wchar_t* text);
    static void InfoFn(HLOGGER__* handle, const wchar_t* text);
    static void DebugFn(HLOGGER__* handle, const wchar_t* text);

private:
    uint64_t m_size;
    uint64_t m_magic;
    LogLevel m_level;
    std::string m_file;
    std::wstring m_name;
};

class QEL_LOGGING_EXPORT QEL_LogImpl_qel_bt {
public:
    enum LogLevel : int32_t { LogNone = 0, LogFatal = 1, LogError = 2, LogWarning = 3, LogInfo = 4, LogDebug = 5 };

    // Level and tracer settings; a null directory, prefix or indentation keeps
    // the stored one. Sets the locale as QEL_LogImpl_SimpleFile::Configure
    // does, then starts the tracer for the calling thread (qel_bt_init) with
    // the stored settings (empty ones passed as null: the tracer's defaults).
    static void Configure(LogLevel level, const char* directory, const char* prefix, const char* indentation, int keep,
                          const char* locale);
    static void GetInterface(QEL_LogInterface* table);
    // Writes the calling thread's trace into `file` (or a new dump file when
    // null); the name that the tracer returns goes to *dumpName for the
    // caller to free, or is freed when dumpName is null.
    static void Dump(FILE* file, char** dumpName);
    // Ends the tracer (qel_bt_cleanup).
    static void Cleanup();

    explicit QEL_LogImpl_qel_bt(const wchar_t* name);
    QEL_LogImpl_qel_bt(const QEL_LogImpl_qel_bt&) = delete;
    QEL_LogImpl_qel_bt& operator=(const QEL_LogImpl_qel_bt&) = delete;
    ~QEL_LogImpl_qel_bt();

    // A message record of the calling thread when the record admits `level`.
    void Write(LogLevel level, const wchar_t* text) const;
    bool IsLevel(LogLevel level) const { return m_level >= level; }
    HLOGGER__* ToHandle() { return reinterpret_cast<HLOGGER__*>(this); }
    static QEL_LogImpl_qel_bt* FromHandle(HLOGGER__* handle);

    static bool CreateLoggerFn(const wchar_t* name, HLOGGER__** handle);
    static void DestroyLoggerFn(HLOGGER__* handle);
    static bool IsFatalFn(HLOGGER__* handle);
    static bool IsErrorFn(HLOGGER__* handle);
    static bool IsWarningFn(HLOGGER__* handle);
    static bool IsInfoFn(HLOGGER__* handle);
    static bool IsDebugFn(HLOGGER__* handle);
    static void FatalFn(HLOGGER__* handle, const wchar_t* text);
    static void ErrorFn(HLOGGER__* handle, const wchar_t* text);
    static void WarningFn(HLOGGER__* handle, const wchar_t* text);
    static void InfoFn(HLOGGER__* handle, const wchar_t* text);
    static void DebugFn(HLOGGER__* handle, const wchar_t* text);

private:
    uint64_t m_size;
    uint64_t m_magic;
    LogLevel m_level;
    std::wstring m_name;
};
