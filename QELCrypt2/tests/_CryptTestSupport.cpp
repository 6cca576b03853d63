#include "CryptTestSupport.h"

#include "QELCrypt2/CryptException.h"
#include "QELLogging/QELLog.h"

namespace crypttest {
namespace {

class CapturingLogger : public QELLog::LoggerImpl {
public:
    explicit CapturingLogger(std::shared_ptr<std::vector<CapturedLog::Line>> lines) : m_lines(std::move(lines)) {}
    void Log(QELLog::LogLevel level, const std::string& text) override {
        m_lines->emplace_back(static_cast<int>(level), text);
    }

private:
    std::shared_ptr<std::vector<CapturedLog::Line>> m_lines;
};

}  // namespace

std::wstring FailureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const QELCrypt2Lib::CryptException& e) {
        return std::to_wstring(e.GetErrorNumber()) + L" " + e.GetErrorMessage();
    }
    return L"no exception";
}

CapturedLog::CapturedLog() : m_lines(std::make_shared<std::vector<Line>>()) {
    QELLog::SetLogger(new CapturingLogger(m_lines));
    QELLog::SetLevel(QELLog::LogLevel::All);
}

CapturedLog::~CapturedLog() {
    QELLog::SetLogger(nullptr);
    QELLog::SetLevel(QELLog::LogLevel::None);
}

}  // namespace crypttest
