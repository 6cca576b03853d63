#pragma once
// How the certificate class reports: its failure line goes through the
// QELLog front end at Error level (followed by the calling thread's OpenSSL
// error queue, which is emptied), then CryptException is thrown; its
// operations open a Debug-level function scope.
#include "QELLogging/QELLog.h"

namespace QELCrypt2Privat {

// Writes `line` and throws CryptException(code, message).
[[noreturn]] void CertFail(int code, const char* line, const wchar_t* message = L"");

}  // namespace QELCrypt2Privat

#define QELCRYPT2_LOG_SCOPE(name) \
    const auto qelLogScope = QELLog::Enter(__FILE__, __LINE__, name, QELLog::LogLevel::Debug)
