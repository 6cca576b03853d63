/*
 * Points an environment variable at a PIN-dialog library for the lifetime of one object and steers
 * that library through two functions looked up in it. The variable is process-wide, so nested
 * objects must go in reverse order for the former value to return.
 */
#include "tolvane_testing/tokens/FakePinDialogFramework.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <sstream>
#include <stdexcept>

namespace tolvane_testing {

namespace {
const char kOverride[] = "TOLVANE_PIN_DIALOG_FRAMEWORK";
}

std::string FakePinDialogFramework::Path() {
    return TOLVANE_FAKE_PIN_DIALOG_PATH;
}

std::string FakePinDialogFramework::PinOnlyPath() {
    return TOLVANE_FAKE_PIN_DIALOG_PINONLY_PATH;
}

FakePinDialogFramework::FakePinDialogFramework(const std::string& path) {
    if (const char* old = getenv(kOverride)) {
        m_hadOverride = true;
        m_oldOverride = old;
    }
    setenv(kOverride, path.c_str(), 1);
    // With a foreign path only the variable is set: Configure then throws and Calls returns an
    // empty list.
    if (path != Path() && path != PinOnlyPath())
        return;
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle) {
        m_configure = reinterpret_cast<int (*)(const char*)>(dlsym(m_handle, "FakePinDialog_Configure"));
        m_calls = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(m_handle, "FakePinDialog_Calls"));
    }
    if (!m_configure || !m_calls) {
        if (m_handle)
            dlclose(m_handle);
        throw std::runtime_error("cannot load the PIN-dialog stand-in");
    }
    Configure("reset");
}

FakePinDialogFramework::~FakePinDialogFramework() {
    if (m_handle) {
        // Reset comes before dlclose because the library stays loaded, with its state, while
        // someone else holds it.
        m_configure("reset");
        dlclose(m_handle);
    }
    if (m_hadOverride)
        setenv(kOverride, m_oldOverride.c_str(), 1);
    else
        unsetenv(kOverride);
}

void FakePinDialogFramework::Configure(const std::string& settings) {
    if (!m_configure || m_configure(settings.c_str()) != 0)
        throw std::invalid_argument("PIN-dialog stand-in settings not understood: " + settings);
}

std::vector<std::string> FakePinDialogFramework::Calls() const {
    std::vector<std::string> calls;
    if (!m_calls)
        return calls;
    // The first call only asks for the size. It counts a final byte that pop_back drops, so it
    // must be at least 1.
    std::string text(m_calls(nullptr, 0), '\0');
    m_calls(text.data(), text.size());
    text.pop_back();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        calls.push_back(line);
    return calls;
}

}  // namespace tolvane_testing
