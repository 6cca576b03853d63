#include "CryptTestSupport.h"

#include "QELCrypt2/CryptException.h"

namespace crypttest {

std::wstring FailureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const QELCrypt2Lib::CryptException& e) {
        return std::to_wstring(e.GetErrorNumber()) + L" " + e.GetErrorMessage();
    }
    return L"no exception";
}

}  // namespace crypttest
