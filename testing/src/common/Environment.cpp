/*
 * Sets or unsets one environment variable for an object's lifetime, then restores the earlier
 * state, keeping a variable that was unset apart from an empty one.
 */
#include "tolvane_testing/common/Environment.h"

#include <stdlib.h>

namespace tolvane_testing {

EnvOverride::EnvOverride(const char* name, const std::optional<std::string>& value) : m_name(name) {
    if (const char* old = getenv(name))
        m_old = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

EnvOverride::~EnvOverride() {
    if (m_old)
        setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

}  // namespace tolvane_testing
