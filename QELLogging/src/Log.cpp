/*
 * Collects wide-character log statements and hands them to the installed logger. Fatal to Debug
 * build a LogStream through Make, and Dynamic picks among them; the stream gets no logger when the
 * threshold refuses its level. It gathers text until its destructor passes the whole to
 * LoggerImpl::Log. The logger pointer and the threshold are process-wide statics that Make reads
 * afresh for each statement. LoggerImplQELInterface is a logger that forwards to a host's callback
 * table.
 */
#include "QELLogging/Log.h"

#include <array>

namespace TolvanePrivat {

LoggerImpl* Log::mLogger = nullptr;
LogLevel Log::mLevel = LOG_NONE;

LoggerImpl::~LoggerImpl() = default;
LoggerImpl::FuncScope::~FuncScope() = default;

// --- LogStream

LogStream::LogStream(LoggerImpl* logger, LogLevel level) : m_logger(logger), m_level(level) {}

LogStream::LogStream(LogStream&& other) noexcept
    : m_logger(other.m_logger), m_level(other.m_level), m_stream(std::move(other.m_stream)) {
    // Copying a raw pointer leaves the source set, so without this the moved-from stream would log
    // a second message when destroyed.
    other.m_logger = nullptr;
}

LogStream::~LogStream() {
    if (!m_logger)
        return;
    // str() stays inside the try as well, since its copy can fail on low memory and a throw
    // leaving a destructor ends the process.
    try {
        m_logger->Log(m_level, m_stream.str());
    } catch (...) {  // a log statement never throws out of its scope
    }
}

LogStream& LogStream::operator<<(const char* text) {
    if (ShouldLog())
        AppendNarrow(text ? std::string_view(text) : std::string_view("(null)"));
    return *this;
}

LogStream& LogStream::operator<<(std::wostream& (*manipulator)(std::wostream&)) {
    if (ShouldLog())
        m_stream << manipulator;
    return *this;
}

void LogStream::AppendNarrow(std::string_view text) {
    std::wstring wide;
    wide.reserve(text.size());
    // Each byte becomes one wide character of the same value, so UTF-8 is not decoded: C3 A4 gives
    // two characters. Without the unsigned char step, a signed char C3 would widen to a negative
    // value.
    for (char c : text)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    m_stream << wide;
}

// --- Log

namespace {

LogStream Make(LogLevel level, const char* prefix) {
    LoggerImpl* logger = Log::mLogger;
    LogStream stream(logger && Log::mLevel >= level ? logger : nullptr, level);
    if (logger && logger->AddLevelStrings())
        stream << prefix;  // written only into an active stream
    return stream;
}

}  // namespace

LogStream Log::Fatal() {
    return Make(LOG_FATAL, "FATAL ERR: ");
}
LogStream Log::Error() {
    return Make(LOG_ERROR, "ERR: ");
}
LogStream Log::Warning() {
    return Make(LOG_WARNING, "WARN: ");
}
LogStream Log::Info() {
    return Make(LOG_INFO, "Info: ");
}
LogStream Log::Debug() {
    return Make(LOG_DEBUG, "Debug: ");
}

LogStream Log::Dynamic(LogLevel level) {
    switch (level) {
    case LOG_FATAL:
        return Fatal();
    case LOG_ERROR:
        return Error();
    case LOG_WARNING:
        return Warning();
    case LOG_INFO:
        return Info();
    case LOG_DEBUG:
        return Debug();
    default:
        // The temporary stream dies at the end of this statement, so the error is written before
        // the caller gets its silent stream.
        Error() << "Unexpected level in Log::Dynamic";
        return LogStream(nullptr, level);
    }
}

const std::string& Log::LevelStringRep(LogLevel level) {
    // Allocated once and never deleted, so the returned references stay valid even during static
    // destruction.
    static const std::array<std::string, 7>* names =
        new std::array<std::string, 7>{"NONE", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "ALL"};
    static const std::string* unknown = new std::string("???");
    int n = static_cast<int>(level);
    return n >= 0 && n < 7 ? (*names)[n] : *unknown;
}

// --- LoggerImplQELInterface

LoggerImplQELInterface::LoggerImplQELInterface(const QEL_LogInterface* table) : m_fn{}, m_handle(nullptr) {
    if (table)
        m_fn = *table;
    // The handle is kept only when CreateLogger reports success; otherwise m_handle stays null and
    // Log drops every message.
    HLOGGER__* handle = nullptr;
    if (m_fn.CreateLogger && m_fn.CreateLogger(L"CppLog", &handle))
        m_handle = handle;
}

LoggerImplQELInterface::~LoggerImplQELInterface() {
    if (m_handle && m_fn.DestroyLogger)
        m_fn.DestroyLogger(m_handle);
}

void LoggerImplQELInterface::Log(LogLevel level, const std::wstring& text) {
    if (!m_handle)
        return;
    void (*writer)(HLOGGER__*, const wchar_t*) = nullptr;
    switch (level) {
    case LOG_FATAL:
        writer = m_fn.Fatal;
        break;
    case LOG_ERROR:
        writer = m_fn.Error;
        break;
    case LOG_WARNING:
        writer = m_fn.Warning;
        break;
    case LOG_INFO:
        writer = m_fn.Info;
        break;
    case LOG_DEBUG:
        writer = m_fn.Debug;
        break;
    default:
        break;
    }
    if (writer)
        writer(m_handle, text.c_str());
}

std::unique_ptr<LoggerImpl::FuncScope> LoggerImplQELInterface::Enter(const char* file, int line, const char* function,
                                                                     LogLevel level) {
    return std::make_unique<FuncScope>(file, line, function, level, *this);
}

LoggerImplQELInterface::FuncScope::FuncScope(const char* file, int line, const char* function, LogLevel level,
                                             LoggerImplQELInterface& logger)
    : m_logger(logger), m_function(function ? function : ""), m_level(level) {
    // Goes through the global front end, not straight to m_logger, so the current logger and
    // threshold decide. A threshold changed before the exit can leave a start line without its
    // exit line.
    TolvanePrivat::Log::Dynamic(m_level) << "Start function " << m_function << " at " << (file ? file : "") << ":"
                                         << line;
}

LoggerImplQELInterface::FuncScope::~FuncScope() {
    TolvanePrivat::Log::Dynamic(m_level) << "Exit function " << m_function;
}

}  // namespace TolvanePrivat
