#pragma once
// The PKI library's own log streams: one process-wide logger implementation
// (Log::mLogger) and threshold (Log::mLevel), written with stream syntax:
//
//     Log::Debug() << "reader " << name << ", slot " << slot;
//
// The text of one statement is collected in a wide stream and handed to the
// logger when the statement ends. Narrow texts are widened character by
// character. When the logger adds level strings, the text starts with the
// level's prefix ("FATAL ERR: ", "ERR: ", "WARN: ", "Info: ", "Debug: ").
//
// A function scope (messages on entering and leaving a function) comes from
// the logger: when Log::mLevel is above 4 and Log::mLogger is set,
//     auto scope = Log::mLogger->Enter(__FILE__, __LINE__, __func__, LOG_DEBUG);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "QELLogging/QELLoggingExport.h"
#include "QELLogging/QEL_LogInterface.h"

struct QEL_BT_RECORD;  // a scope of the call tracer (qel_bt/qel_bt.h)

namespace TolvanePrivat {

enum LogLevel : int32_t {
    LOG_NONE = 0,
    LOG_FATAL = 1,
    LOG_ERROR = 2,
    LOG_WARNING = 3,
    LOG_INFO = 4,
    LOG_DEBUG = 5,
    LOG_ALL = 6,
};

class QEL_LOGGING_EXPORT LoggerImpl {
public:
    class QEL_LOGGING_EXPORT FuncScope {
    public:
        FuncScope() = default;
        FuncScope(const FuncScope&) = delete;
        FuncScope& operator=(const FuncScope&) = delete;
        virtual ~FuncScope();
    };

    LoggerImpl() = default;
    LoggerImpl(const LoggerImpl&) = delete;
    LoggerImpl& operator=(const LoggerImpl&) = delete;

    virtual void Log(LogLevel level, const std::wstring& text) = 0;
    virtual std::unique_ptr<FuncScope> Enter(const char* file, int line, const char* function, LogLevel level) = 0;
    virtual ~LoggerImpl();
    // Whether Log's streams start with the level's prefix.
    virtual bool AddLevelStrings() const = 0;
};

// The text of one statement; handed to the logger when destroyed (when the
// stream has a logger). The level was judged when the stream was made.
class QEL_LOGGING_EXPORT LogStream {
public:
    LogStream(LoggerImpl* logger, LogLevel level);
    // Takes over logger, level and text; the moved-from stream writes nothing.
    LogStream(LogStream&& other) noexcept;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    LogStream& operator=(LogStream&&) = delete;
    ~LogStream();

    virtual bool ShouldLog() const { return m_logger != nullptr; }

    // Narrow texts (widened byte by byte), wide texts, numbers, and anything
    // else a wide stream takes.
    template <class T>
    LogStream& operator<<(const T& value) {
        if (ShouldLog()) {
            if constexpr (std::is_convertible_v<const T&, std::string_view>)
                AppendNarrow(std::string_view(value));
            else
                m_stream << value;
        }
        return *this;
    }
    LogStream& operator<<(const char* text);
    LogStream& operator<<(std::wostream& (*manipulator)(std::wostream&));

protected:
    // The text collected so far (a stream that throws it, for one).
    std::wstring Text() const { return m_stream.str(); }

private:
    void AppendNarrow(std::string_view text);

    LoggerImpl* m_logger;
    LogLevel m_level;
    std::wostringstream m_stream;
};

class QEL_LOGGING_EXPORT Log {
public:
    // The current logger implementation (owned; may be null) and the highest
    // level written. Set and cleared as a pair by the library's logging
    // set-up; mLevel is 0 whenever mLogger is null.
    static LoggerImpl* mLogger;
    static LogLevel mLevel;

    static LogStream Fatal();
    static LogStream Error();
    static LogStream Warning();
    static LogStream Info();
    static LogStream Debug();
    // Levels 1 to 5; any other level writes "Unexpected level in
    // Log::Dynamic" at error level and returns a stream that writes nothing.
    static LogStream Dynamic(LogLevel level);
    // "NONE", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "ALL" for 0 to 6;
    // "???" for other values.
    static const std::string& LevelStringRep(LogLevel level);
};

// Writes to the host logger "CppLog" (no root name) through a copy of the
// host's callback table.
class QEL_LOGGING_EXPORT LoggerImplQELInterface : public LoggerImpl {
public:
    // "Start function f at file:line" when made, "Exit function f" when
    // destroyed, both through Log::Dynamic(level).
    class QEL_LOGGING_EXPORT FuncScope : public LoggerImpl::FuncScope {
    public:
        FuncScope(const char* file, int line, const char* function, LogLevel level, LoggerImplQELInterface& logger);
        ~FuncScope() override;

    private:
        [[maybe_unused]] LoggerImplQELInterface& m_logger;  // the logger that made the scope
        std::string m_function;
        LogLevel m_level;
    };

    explicit LoggerImplQELInterface(const QEL_LogInterface* table);
    ~LoggerImplQELInterface() override;

    // Levels 1 to 5 go to the matching callback; other levels write nothing.
    void Log(LogLevel level, const std::wstring& text) override;
    std::unique_ptr<LoggerImpl::FuncScope> Enter(const char* file, int line, const char* function,
                                                 LogLevel level) override;
    bool AddLevelStrings() const override { return true; }

private:
    QEL_LogInterface m_fn;
    HLOGGER__* m_handle;
};

// Writes into the call tracer: messages as message records of the calling
// thread (error and fatal ones first mark the trace as failed), scopes as
// tracer scopes.
class QEL_LOGGING_EXPORT LoggerImplBt : public LoggerImpl {
public:
    class QEL_LOGGING_EXPORT FuncScope : public LoggerImpl::FuncScope {
    public:
        FuncScope(const char* file, int line, const char* function);
        ~FuncScope() override;

    private:
        QEL_BT_RECORD* m_handle;
    };

    void Log(LogLevel level, const std::wstring& text) override;
    std::unique_ptr<LoggerImpl::FuncScope> Enter(const char* file, int line, const char* function,
                                                 LogLevel level) override;
    bool AddLevelStrings() const override { return true; }
};

}  // namespace TolvanePrivat
