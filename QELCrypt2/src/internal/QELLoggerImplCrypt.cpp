/*
 * Passes the library's log lines to the host's CryptLogger, which takes wide text. Log converts
 * each UTF-8 line and picks the host method for its level. Enter returns a scope object that logs
 * one line when it is built and another when it is destroyed, so the log shows how a function was
 * left.
 */
#include "QELCrypt2/QELLoggerImplCrypt.h"

#include <string>

#include "QELCrypt2/Utils.h"

namespace QELCrypt2Lib {
namespace {

std::wstring FromUtf8(const std::string& text) {
    if (text.empty())
        return std::wstring();
    std::wstring wide = Utils::MultiByte2WideChar(text, "UTF-8");
    // The input is not empty here, so an empty result means that the conversion failed; the marker
    // keeps such a line visible in the log.
    return wide.empty() ? std::wstring(L"<conversion error>") : wide;
}

std::string Location(const char* file, int line) {
    // For example "a.cpp" and 12 give "a.cpp:12"; a null file gives ":12".
    return std::string(file ? file : "") + ":" + std::to_string(line);
}

}  // namespace

QELLoggerImplCrypt::QELLoggerImplCrypt(const wchar_t* name) : m_logger(new CryptLogger(name)) {}

QELLoggerImplCrypt::~QELLoggerImplCrypt() = default;

void QELLoggerImplCrypt::Log(QELLog::LogLevel level, const std::string& text) {
    using L = QELLog::LogLevel;
    switch (level) {
    case L::Fatal:
        m_logger->Fatal(FromUtf8(text).c_str());
        break;
    case L::Error:
        m_logger->Error(FromUtf8(text).c_str());
        break;
    case L::Warning:
        m_logger->Warning(FromUtf8(text).c_str());
        break;
    case L::Info:
        m_logger->Info(FromUtf8(text).c_str());
        break;
    case L::Debug:
        m_logger->Debug(FromUtf8(text).c_str());
        break;
    case L::Secret:  // the host interface has no secret level: never written
    default:
        break;
    }
}

std::unique_ptr<QELLog::LoggerImpl::FuncScope> QELLoggerImplCrypt::Enter(const char* file, int line,
                                                                         const char* function, QELLog::LogLevel level) {
    // The scope shares ownership, so the logger lives at least as long as the scope. This needs a
    // logger that is itself held by a shared_ptr.
    std::shared_ptr<QELLoggerImplCrypt> self = std::static_pointer_cast<QELLoggerImplCrypt>(shared_from_this());
    return std::unique_ptr<QELLog::LoggerImpl::FuncScope>(new FuncScope(function, file, line, std::move(self), level));
}

QELLoggerImplCrypt::FuncScope::FuncScope(const char* function, const char* file, int line,
                                         std::shared_ptr<QELLoggerImplCrypt> logger, QELLog::LogLevel level)
    : m_function(function), m_file(file), m_line(line), m_logger(std::move(logger)), m_level(level) {
    // Uses the member because the parameter has been moved from. If this call throws, the
    // destructor does not run and no exit line follows.
    m_logger->Log(m_level,
                  "Enter function " + std::string(m_function ? m_function : "") + " at " + Location(m_file, m_line));
}

QELLoggerImplCrypt::FuncScope::~FuncScope() {
    try {
        const char* suffix = "";
        // Only states 0 and 1 add a suffix; any other value is logged as a plain exit.
        switch (GetCurrentExceptionStatus()) {
        case 0:
            suffix = ", while an exception is in flight";
            break;
        case 1:
            suffix = ", via exception";
            break;
        default:
            break;
        }
        m_logger->Log(m_level, "Exit function " + std::string(m_function ? m_function : "") + ", entered at " +
                                   Location(m_file, m_line) + suffix);
    } catch (...) {
        // A scope ends while its function unwinds: nothing may escape.
    }
}

}  // namespace QELCrypt2Lib
