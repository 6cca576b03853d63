#pragma once
// The card core's own text log. Each record opens the file, appends one
// header line with the message (and a hex dump of a data block), closes it
// again and rotates the file into F.bup1 ... F.bupN when it has grown past
// Core:MaxLogFileSize mebibytes (N is Core:MaxLogBackups). The file is
// created with mode 0600, a symbolic link at its path is not followed and a
// file of another user is not written. Records of one process, rotation
// included, are serialised by one lock; each record reaches the file in one
// write, so records of other processes do not cut into it.
//
// PINs, PUKs and key bytes are never passed to the log.
#include <cstdarg>
#include <cstdint>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "qelstd/QELString.h"

#define CARDLOFT_LOG_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

namespace Cardloft::Core {

enum LogLevel { LogOff = 0, LogError = 1, LogWarning = 2, LogInfo = 3, LogDebug = 4 };

class QELCARDLOFTCORE_EXPORT Log {
public:
    // Application of 14 blanks, level 0 (nothing is written), no file name.
    Log();

    // The first 14 characters of `name`, padded with blanks; null changes
    // nothing.
    void SetApplication(const char* name);
    const char* GetApplication() const { return m_application; }
    void SetLevel(LogLevel level) { m_level = level; }
    LogLevel GetLevel() const { return static_cast<LogLevel>(m_level); }
    void SetFileName(const char* path);
    const char* GetFileName() const { return m_fileName.c_str(); }

    // A record at level 1, 2 or 3 when the configured level is at least that.
    void Error(const char* fmt, ...) CARDLOFT_LOG_PRINTF(2, 3);
    void Warning(const char* fmt, ...) CARDLOFT_LOG_PRINTF(2, 3);
    void Info(const char* fmt, ...) CARDLOFT_LOG_PRINTF(2, 3);
    // Writes nothing.
    void Debug(const char* fmt, ...) CARDLOFT_LOG_PRINTF(2, 3);
    // A record of `level` (never of level 4).
    void Write(LogLevel level, const char* fmt, ...) CARDLOFT_LOG_PRINTF(3, 4);

    // The same, followed by a hex dump of `length` bytes at `data`.
    void ErrorData(const void* data, uint16_t length, const char* fmt, ...) CARDLOFT_LOG_PRINTF(4, 5);
    void WarningData(const void* data, uint16_t length, const char* fmt, ...) CARDLOFT_LOG_PRINTF(4, 5);
    void InfoData(const void* data, uint16_t length, const char* fmt, ...) CARDLOFT_LOG_PRINTF(4, 5);
    void DebugData(const void* data, uint16_t length, const char* fmt, ...) CARDLOFT_LOG_PRINTF(4, 5);
    void WriteData(LogLevel level, const void* data, uint16_t length, const char* fmt, ...) CARDLOFT_LOG_PRINTF(5, 6);

private:
    bool Enabled(LogLevel level) const { return level != LogDebug && level != LogOff && m_level >= level; }
    void WriteRecord(LogLevel level, const uint8_t* data, uint16_t length, const char* fmt, va_list args);
    // Appends the dump lines of the data to `out` (a std::string).
    static void Dump(qelstd::QELBasicString<char>& out, const uint8_t* data, uint16_t length);

    char m_application[15];
    int32_t m_level;
    qelstd::QELBasicString<char> m_fileName;
};

// The process-wide core log.
QELCARDLOFTCORE_EXPORT extern Log gLog;
QELCARDLOFTCORE_EXPORT Log* GetCoreLog();

// Empties the log file at `path`, opened as the log opens it: created with
// mode 0600 when missing, a symbolic link not followed, and anything but a
// regular file of the effective user refused (nothing is then truncated).
// False when the file could not be opened or emptied.
QELCARDLOFTCORE_EXPORT bool TruncateLogFile(const char* path);

}  // namespace Cardloft::Core
