#pragma once
#include <optional>
#include <string>

namespace tolvane_testing {

// An environment variable set to `value`, or removed when `value` is empty
// (std::nullopt), for the object's life; the old state comes back after.
class EnvOverride {
public:
    EnvOverride(const char* name, const std::optional<std::string>& value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace tolvane_testing
