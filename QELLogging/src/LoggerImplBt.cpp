/*
 * Feeds log messages and function scopes into the qel_bt tracer; a scope keeps the handle from
 * entering and gives it back on leaving.
 */
#include "QELLogging/Log.h"
#include "qel_bt/qel_bt.h"

namespace TolvanePrivat {

void LoggerImplBt::Log(LogLevel level, const std::wstring& text) {
    if (level <= LOG_ERROR)
        qel_bt_err();  // marks the calling thread's trace as failed
    // The fixed format keeps percent signs in the text from being read as conversions.
    qel_bt_msg("%ls", text.c_str());
}

std::unique_ptr<LoggerImpl::FuncScope> LoggerImplBt::Enter(const char* file, int line, const char* function, LogLevel) {
    return std::make_unique<FuncScope>(file, line, function);
}

LoggerImplBt::FuncScope::FuncScope(const char* file, int line, const char* function)
    : m_handle(qel_bt_enter_internal(file, line, function)) {}

LoggerImplBt::FuncScope::~FuncScope() {
    qel_bt_leave(m_handle, 0);
}

}  // namespace TolvanePrivat
