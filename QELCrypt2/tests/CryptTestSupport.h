#pragma once
// Helpers of the crypto library's tests.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace crypttest {

// "<number> <message>" of the CryptException that `f` throws, or
// "no exception".
std::wstring FailureOf(const std::function<void()>& f);

// Captures the lines written through the QELLog front end (every level)
// while it lives; the front end has no logger afterwards.
class CapturedLog {
public:
    using Line = std::pair<int, std::string>;  // level, text
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    const std::vector<Line>& Lines() const { return *m_lines; }

private:
    std::shared_ptr<std::vector<Line>> m_lines;
};

}  // namespace crypttest
