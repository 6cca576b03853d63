#pragma once
// Helpers of the crypto library's tests.
#include <functional>
#include <string>

namespace crypttest {

// "<number> <message>" of the CryptException that `f` throws, or
// "no exception".
std::wstring FailureOf(const std::function<void()>& f);

}  // namespace crypttest
