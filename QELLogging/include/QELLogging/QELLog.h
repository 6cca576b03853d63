#pragma once
// QELLog: a stream-style logging front end for narrow (UTF-8) text.
//
//     QELLog::Debug() << "value " << n;             // one message per statement
//     auto scope = QELLog::Enter(__FILE__, __LINE__, __func__, QELLog::LogLevel::Debug);
//
// Statements are filtered by one process-wide threshold and handed to one
// process-wide logger (an implementation of QELLog::LoggerImpl installed with
// SetLogger). Nothing is logged until both are set. Statements at the Secret
// level are never handed to the logger, whatever the threshold.

#include <cstdint>
#include <ctime>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/types.h>

#include "QELLogging/QELLoggingExport.h"

namespace QELLog {

enum class LogLevel : uint8_t {
    None = 0,  // threshold only: nothing
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Secret = 6,  // never written
    All = 7,     // threshold only: everything
};

// The level's name ("Debug"), or "Unknown (n)" for a value of 8 or more.
QEL_LOGGING_EXPORT std::ostream& operator<<(std::ostream& out, LogLevel level);

class LoggerImpl;

// Collects one statement's text and hands it to the logger when destroyed.
class QEL_LOGGING_EXPORT LogStream {
public:
    LogStream(std::shared_ptr<LoggerImpl> logger, LogLevel level);
    LogStream(LogStream&& other) noexcept;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    LogStream& operator=(LogStream&&) = delete;
    // Hands the text over when the stream has a logger; an exception thrown
    // by the logger ends the process.
    ~LogStream();

    virtual bool ShouldLog() const { return static_cast<bool>(m_logger); }

    template <class T>
    LogStream& operator<<(const T& value) {
        if (ShouldLog())
            m_stream << value;
        return *this;
    }
    LogStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        if (ShouldLog())
            m_stream << manipulator;
        return *this;
    }

private:
    std::shared_ptr<LoggerImpl> m_logger;
    LogLevel m_level;
    std::ostringstream m_stream;
};

// A logger that the front end writes to. Log may be called from several
// threads at once and must guard itself.
class QEL_LOGGING_EXPORT LoggerImpl : public std::enable_shared_from_this<LoggerImpl> {
public:
    // Base of function scopes: logs on entry and exit.
    class QEL_LOGGING_EXPORT FuncScope {
    public:
        FuncScope() = default;
        virtual ~FuncScope();
        FuncScope(const FuncScope&) = delete;
        FuncScope& operator=(const FuncScope&) = delete;

        // 2 when no exception is propagating, 0 while one is: lets a scope's
        // destructor tell a normal exit from an exit by exception.
        static int GetCurrentExceptionStatus();

    protected:
        int m_status = 0;
    };

    // The default scope: "Entering function f at a.c:10" when made and
    // "Exiting function f at a.c:10" when destroyed, at the scope's level.
    class QEL_LOGGING_EXPORT FuncScopeDefault : public FuncScope {
    public:
        FuncScopeDefault(std::shared_ptr<LoggerImpl> logger, LogLevel level, const char* file, int line,
                         const char* function);
        ~FuncScopeDefault() override;

    private:
        std::shared_ptr<LoggerImpl> m_logger;
        LogLevel m_level;
        const char* m_file;
        int m_line;
        const char* m_function;
    };

    virtual void Log(LogLevel level, const std::string& text) = 0;
    // Default: a FuncScopeDefault over this logger. Throws std::bad_weak_ptr
    // when the logger is not owned by a std::shared_ptr.
    virtual std::unique_ptr<FuncScope> Enter(const char* file, int line, const char* function, LogLevel level);
    virtual ~LoggerImpl();

    // "2021-06-02 14:40:22,123 " (local time) when withTime, "[pid-tid] " when
    // withProcessAndThread, "Warning: " when withLevel; in that order.
    std::string MakePrefix(LogLevel level, bool withTime, bool withProcessAndThread, bool withLevel) const;
};

// Installs the logger (ownership passes; null clears). The previous logger is
// released once no statement in flight holds it.
QEL_LOGGING_EXPORT void SetLogger(LoggerImpl* logger);
QEL_LOGGING_EXPORT bool HasSetLogger();
// Sets the threshold (None to All). Any other value is reported at Error
// level and the threshold stays.
QEL_LOGGING_EXPORT void SetLevel(LogLevel level);

// A stream for the level (Fatal to Secret); an invalid level is reported at
// Error level and gives a stream that writes nothing.
QEL_LOGGING_EXPORT LogStream Dynamic(LogLevel level);
QEL_LOGGING_EXPORT LogStream Fatal();
QEL_LOGGING_EXPORT LogStream Error();
QEL_LOGGING_EXPORT LogStream Warning();
QEL_LOGGING_EXPORT LogStream Info();
QEL_LOGGING_EXPORT LogStream Debug();
QEL_LOGGING_EXPORT LogStream Secret();

// The logger's function scope when the level is admitted and a logger is
// set; null otherwise.
QEL_LOGGING_EXPORT std::unique_ptr<LoggerImpl::FuncScope> Enter(const char* file, int line, const char* function,
                                                                LogLevel level);

struct QEL_LOGGING_EXPORT Utils {
    // A broken-down time; one of the two sub-second counts is filled.
    struct Time {
        struct tm tm;
        int milliseconds;
        int64_t nanoseconds;
    };

    template <class... Args>
    static std::string PrintToString(const Args&... args) {
        std::ostringstream out;
        (out << ... << args);
        return out.str();
    }

    // Now, in local time / UTC; milliseconds filled, or nanoseconds
    // (microsecond resolution) when `nanoseconds` is true.
    static Time GetLocalTime(bool nanoseconds);
    static Time GetUTCTime(bool nanoseconds);
    // Now in UTC as "2021-06-02T14:40:22.123456000Z".
    static std::string GetUTCTimeNano();
    // The text with '"' and '\' escaped, \b \f \n \r \t, other bytes below
    // 0x20 as \u00xx; everything else unchanged.
    static std::string EscapeJsonString(const std::string& text);

    static struct tm localtime_r(time_t t);
    static struct tm gmtime_r(time_t t);
    static pid_t getpid();
    // The calling thread's system thread id.
    static uint64_t gettid();
};

}  // namespace QELLog
