#pragma once
// A logger of the QELLog front end that writes through the crypto library's
// host logging: the front end's UTF-8 lines go to a CryptLogger of the
// adapter's name. QELCrypt2_InitializeLogging installs one named
// "QELCrypt2QELLog" when the front end has none.
#include <memory>
#include <string>

#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELLogging/QELLog.h"

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT QELLoggerImplCrypt : public QELLog::LoggerImpl {
public:
    // Writes "Enter function <f> at <file>:<line>" when made and
    // "Exit function <f>, entered at <file>:<line>" when destroyed, the exit
    // line followed by ", while an exception is in flight" when the function
    // is left by an exception. Keeps the adapter alive.
    class QELCRYPT2_EXPORT FuncScope : public QELLog::LoggerImpl::FuncScope {
    public:
        FuncScope(const char* function, const char* file, int line, std::shared_ptr<QELLoggerImplCrypt> logger,
                  QELLog::LogLevel level);
        ~FuncScope() override;

    private:
        const char* m_function;  // not copied: the caller's static texts
        const char* m_file;
        int m_line;
        std::shared_ptr<QELLoggerImplCrypt> m_logger;
        QELLog::LogLevel m_level;
    };

    explicit QELLoggerImplCrypt(const wchar_t* name);
    ~QELLoggerImplCrypt() override;

    // Levels 1 fatal to 5 debug go to the CryptLogger's writer of that level;
    // 6 (secret) and anything else write nothing. Text that is not UTF-8 is
    // written as "<conversion error>".
    void Log(QELLog::LogLevel level, const std::string& text) override;
    // A FuncScope at `level`; std::bad_weak_ptr when the adapter is not owned
    // by a std::shared_ptr.
    std::unique_ptr<QELLog::LoggerImpl::FuncScope> Enter(const char* file, int line, const char* function,
                                                         QELLog::LogLevel level) override;

private:
    std::unique_ptr<CryptLogger> m_logger;
};

}  // namespace QELCrypt2Lib
