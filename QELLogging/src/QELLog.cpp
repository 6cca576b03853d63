/*
 * Filters narrow-text log statements by a process-wide threshold and passes them to a shared
 * logger. The level functions go through Dynamic, which checks the level and gives the LogStream
 * its own reference to the logger; the text is delivered when that stream is destroyed. Enter
 * applies the threshold too, but returns a scope object made by the logger. Both globals are
 * atomic in use, so logger and threshold can be replaced while other threads log. Utils supplies
 * the time, id and text helpers.
 */
#include "QELLogging/QELLog.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <locale>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace QELLog {

namespace {

std::shared_ptr<LoggerImpl> g_logger;  // only through the atomic shared_ptr functions
std::atomic<uint8_t> g_level{0};

const char* LevelName(LogLevel level) {
    switch (level) {
    case LogLevel::None:
        return "None";
    case LogLevel::Fatal:
        return "Fatal";
    case LogLevel::Error:
        return "Error";
    case LogLevel::Warning:
        return "Warning";
    case LogLevel::Info:
        return "Info";
    case LogLevel::Debug:
        return "Debug";
    case LogLevel::Secret:
        return "Secret";
    case LogLevel::All:
        return "All";
    }
    // Reached by values cast from outside the enum; the null tells operator<< to print the number
    // instead.
    return nullptr;
}

// Message levels are Fatal to Secret; None and All are accepted only as a
// threshold. An invalid level is reported once at Error level.
bool CheckLevel(LogLevel level, bool blanketLevelsValid) {
    auto n = static_cast<unsigned>(level);
    // 0 (None) and 7 (All) pass only as a threshold, 1 to 6 pass in both uses, and 8 fails in
    // both.
    bool valid = blanketLevelsValid ? n <= 7 : (n >= 1 && n <= 6);
    // Dynamic calls back into this function, but with Error, which is valid, so the recursion ends
    // after one step.
    if (!valid)
        Dynamic(LogLevel::Error) << "Invalid LogLevel specified: " << n << ". blanketLevelsValid: " << std::boolalpha
                                 << blanketLevelsValid;
    return valid;
}

// A threshold of Info (4) admits Warning (3) but not Debug (5). Relaxed order is enough because
// the level guards no other data.
bool Admitted(LogLevel level) {
    return g_level.load(std::memory_order_relaxed) >= static_cast<uint8_t>(level);
}

Utils::Time BreakDown(bool local, bool nanoseconds) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    Utils::Time t{};
    t.tm = local ? Utils::localtime_r(now.tv_sec) : Utils::gmtime_r(now.tv_sec);
    // With tv_usec at 123456 this gives 123456000 nanoseconds or 123 milliseconds, cut off, not
    // rounded; the other count stays 0.
    if (nanoseconds)
        t.nanoseconds = static_cast<int64_t>(now.tv_usec) * 1000;
    else
        t.milliseconds = static_cast<int>(now.tv_usec / 1000);
    return t;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, LogLevel level) {
    if (const char* name = LevelName(level))
        return out << name;
    // The cast is needed because the underlying uint8_t would be printed as a character.
    return out << "Unknown (" << static_cast<unsigned>(level) << ")";
}

// --- LogStream

LogStream::LogStream(std::shared_ptr<LoggerImpl> logger, LogLevel level)
    : m_logger(std::move(logger)), m_level(level) {}

// A moved-from shared_ptr is empty, so the source's destructor logs nothing and the statement is
// delivered once.
LogStream::LogStream(LogStream&& other) noexcept
    : m_logger(std::move(other.m_logger)), m_level(other.m_level), m_stream(std::move(other.m_stream)) {}

LogStream::~LogStream() {
    if (m_logger)
        m_logger->Log(m_level, m_stream.str());  // a throw here ends the process (noexcept destructor)
}

// --- LoggerImpl

LoggerImpl::~LoggerImpl() = default;
LoggerImpl::FuncScope::~FuncScope() = default;

int LoggerImpl::FuncScope::GetCurrentExceptionStatus() {
    return std::uncaught_exceptions() > 0 ? 0 : 2;
}

std::unique_ptr<LoggerImpl::FuncScope> LoggerImpl::Enter(const char* file, int line, const char* function,
                                                         LogLevel level) {
    // The scope shares ownership of the logger, so its exit line can still be written after
    // SetLogger has installed another one.
    return std::make_unique<FuncScopeDefault>(shared_from_this(), level, file, line, function);
}

LoggerImpl::FuncScopeDefault::FuncScopeDefault(std::shared_ptr<LoggerImpl> logger, LogLevel level, const char* file,
                                               int line, const char* function)
    : m_logger(std::move(logger)), m_level(level), m_file(file), m_line(line), m_function(function) {
    // Calls the logger directly, with no threshold check here or on exit, so entry and exit lines
    // stay paired when the level changes in between. The file and function pointers are stored,
    // not copied, and must outlive the scope, as __FILE__ and __func__ do.
    m_logger->Log(m_level, Utils::PrintToString("Entering function ", m_function ? m_function : "", " at ",
                                                m_file ? m_file : "", ":", m_line));
}

LoggerImpl::FuncScopeDefault::~FuncScopeDefault() {
    m_logger->Log(m_level, Utils::PrintToString("Exiting function ", m_function ? m_function : "", " at ",
                                                m_file ? m_file : "", ":", m_line));
}

std::string LoggerImpl::MakePrefix(LogLevel level, bool withTime, bool withProcessAndThread, bool withLevel) const {
    std::ostringstream out;
    // A global locale with digit grouping could otherwise put separators into the year or the
    // process id.
    out.imbue(std::locale::classic());
    // The fill character persists while setw covers only the next item, so June 2 prints as 06-02
    // and the ids below are not padded.
    out << std::setfill('0');
    if (withTime) {
        Utils::Time t = Utils::GetLocalTime(false);
        out << std::setw(4) << t.tm.tm_year + 1900 << '-' << std::setw(2) << t.tm.tm_mon + 1 << '-' << std::setw(2)
            << t.tm.tm_mday << ' ' << std::setw(2) << t.tm.tm_hour << ':' << std::setw(2) << t.tm.tm_min << ':'
            << std::setw(2) << t.tm.tm_sec << ',' << std::setw(3) << t.milliseconds << ' ';
    }
    if (withProcessAndThread)
        out << '[' << Utils::getpid() << '-' << Utils::gettid() << "] ";
    if (withLevel)
        out << level << ": ";
    return out.str();
}

// --- Free functions

void SetLogger(LoggerImpl* logger) {
    // Takes sole ownership, so the logger must come from new, and the caller must neither delete
    // it nor install the same pointer again.
    std::shared_ptr<LoggerImpl> owned(logger);
    std::atomic_store(&g_logger, std::move(owned));
}

bool HasSetLogger() {
    return static_cast<bool>(std::atomic_load(&g_logger));
}

void SetLevel(LogLevel level) {
    if (CheckLevel(level, true))
        g_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

LogStream Dynamic(LogLevel level) {
    if (!CheckLevel(level, false))
        return LogStream(nullptr, LogLevel::Error);
    // Secret is refused before the threshold is consulted, so even All does not let it through.
    if (level == LogLevel::Secret || !Admitted(level))
        return LogStream(nullptr, level);
    // With no logger set this is a null pointer, and the stream then skips formatting as well as
    // output.
    return LogStream(std::atomic_load(&g_logger), level);
}

LogStream Fatal() {
    return Dynamic(LogLevel::Fatal);
}
LogStream Error() {
    return Dynamic(LogLevel::Error);
}
LogStream Warning() {
    return Dynamic(LogLevel::Warning);
}
LogStream Info() {
    return Dynamic(LogLevel::Info);
}
LogStream Debug() {
    return Dynamic(LogLevel::Debug);
}
LogStream Secret() {
    return Dynamic(LogLevel::Secret);
}

std::unique_ptr<LoggerImpl::FuncScope> Enter(const char* file, int line, const char* function, LogLevel level) {
    if (!CheckLevel(level, false) || !Admitted(level))
        return nullptr;
    // Loaded once into a local reference, so the logger that was checked is the one called, even
    // if another thread replaces it meanwhile.
    std::shared_ptr<LoggerImpl> logger = std::atomic_load(&g_logger);
    if (!logger)
        return nullptr;
    return logger->Enter(file, line, function, level);
}

// --- Utils

Utils::Time Utils::GetLocalTime(bool nanoseconds) {
    return BreakDown(true, nanoseconds);
}
Utils::Time Utils::GetUTCTime(bool nanoseconds) {
    return BreakDown(false, nanoseconds);
}

std::string Utils::GetUTCTimeNano() {
    Time t = GetUTCTime(true);
    char date[64];
    size_t n = strftime(date, sizeof date, "%FT%T.", &t.tm);
    char nanos[32];
    // Padding to nine digits keeps the fraction right: 4500 microseconds are 4500000 nanoseconds
    // and print as 004500000Z after the dot.
    std::snprintf(nanos, sizeof nanos, "%09ldZ", static_cast<long>(t.nanoseconds));
    return std::string(date, n) + nanos;
}

std::string Utils::EscapeJsonString(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out;
}

struct tm Utils::localtime_r(time_t t) {
    struct tm result {};
    ::localtime_r(&t, &result);
    return result;
}

struct tm Utils::gmtime_r(time_t t) {
    struct tm result {};
    ::gmtime_r(&t, &result);
    return result;
}

pid_t Utils::getpid() {
    // The leading :: selects the system function; without it this method would call itself without
    // end.
    return ::getpid();
}

uint64_t Utils::gettid() {
    return static_cast<uint64_t>(::gettid());
}

}  // namespace QELLog
