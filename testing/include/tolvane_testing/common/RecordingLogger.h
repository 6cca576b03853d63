#pragma once
// A host logging table (QEL_LogInterface) that records what the library does
// with it: which loggers it creates and destroys, and every message written.
#include <mutex>
#include <string>
#include <vector>

#include "QELLogging/QEL_LogInterface.h"

namespace tolvane_testing {

struct LogRecord {
    std::wstring logger;  // full name of the host logger
    int level;            // 1 fatal, 2 error, 3 warning, 4 info, 5 debug
    std::wstring text;

    bool operator==(const LogRecord& o) const { return logger == o.logger && level == o.level && text == o.text; }
};

// The callbacks have no context argument, so CreateLogger goes to the
// recorder constructed last (one at a time); the handles it returns point
// back to their recorder.
class RecordingLogger {
public:
    RecordingLogger();
    ~RecordingLogger();
    RecordingLogger(const RecordingLogger&) = delete;
    RecordingLogger& operator=(const RecordingLogger&) = delete;

    // The table with all twelve callbacks; callers may null some entries in
    // a copy.
    const QEL_LogInterface& Table() const { return m_table; }

    // Loggers created from now on enable the levels 1..level (default 5).
    void SetLevel(int level);
    // Makes CreateLogger return false from now on.
    void SetCreateFails(bool fails);

    std::vector<std::wstring> Created() const;    // full names, in order
    std::vector<std::wstring> Destroyed() const;  // full names, in order
    std::vector<LogRecord> Records() const;
    int LiveLoggers() const;  // created and not yet destroyed
    void Clear();             // forgets names and records (not the loggers)

private:
    struct Logger;
    static bool CreateLogger(const wchar_t* name, HLOGGER__** handle);
    static void DestroyLogger(HLOGGER__* handle);
    template <int Level>
    static bool Is(HLOGGER__* handle);
    template <int Level>
    static void Write(HLOGGER__* handle, const wchar_t* text);

    QEL_LogInterface m_table;
    mutable std::mutex m_mutex;
    int m_level = 5;
    bool m_createFails = false;
    int m_live = 0;
    std::vector<std::wstring> m_created;
    std::vector<std::wstring> m_destroyed;
    std::vector<LogRecord> m_records;
};

}  // namespace tolvane_testing
