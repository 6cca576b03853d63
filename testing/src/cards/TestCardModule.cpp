/*
 * Loads a card module as a shared library at run time and drives it through C functions looked up
 * by name. Text settings go in through one of them; recorded calls come back as newline-separated
 * text, which is split into strings or parsed into numbers. Construction and destruction both
 * reset the module, so each object starts from a fresh configuration.
 */
#include "tolvane_testing/cards/TestCardModule.h"

#include <dlfcn.h>

#include <sstream>
#include <stdexcept>

namespace tolvane_testing {

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

template <class F>
F Resolve(void* handle, const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

std::string TestCardModule::Path(Variant variant) {
    return variant == Variant::WithoutCoreDialog ? TOLVANE_TEST_CARD_MODULE_NODIALOG_PATH
                                                 : TOLVANE_TEST_CARD_MODULE_PATH;
}

TestCardModule::TestCardModule(const std::string& path) : m_path(path) {
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps
    // the module's symbols out of global lookup, so they are reached through the handle.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle)
        throw std::runtime_error(std::string("cannot load the stand-in card module: ") + dlerror());
    m_configure = Resolve<int (*)(const char*)>(m_handle, "TolvaneTestCardModule_Configure");
    m_calls = Resolve<size_t (*)(char*, size_t)>(m_handle, "TolvaneTestCardModule_Calls");
    m_lockLevel = Resolve<int (*)(unsigned long)>(m_handle, "TolvaneTestCardModule_LockLevel");
    m_openCount = Resolve<int (*)(unsigned long)>(m_handle, "TolvaneTestCardModule_OpenCount");
    m_cardCalls = Resolve<size_t (*)(unsigned long, char*, size_t)>(m_handle, "TolvaneTestCardModule_CardCalls");
    if (!m_configure || !m_calls || !m_lockLevel || !m_openCount || !m_cardCalls) {
        dlclose(m_handle);
        throw std::runtime_error("the stand-in card module lacks its control functions");
    }
    // dlopen hands back the already loaded copy if the library is still open elsewhere, so earlier
    // settings could otherwise remain.
    Reset();
}

TestCardModule::~TestCardModule() {
    // Calls the pointer directly because Configure can throw, and an exception leaving a
    // destructor ends the program.
    m_configure("reset");
    dlclose(m_handle);
}

void TestCardModule::Configure(const std::string& settings) {
    if (m_configure(settings.c_str()) != 0)
        throw std::invalid_argument("stand-in card module settings not understood: " + settings);
}

void TestCardModule::Reset() {
    Configure("reset");
}

std::vector<std::string> TestCardModule::Calls() const {
    // The first call only asks for the size, the second fills the buffer. The size must be at
    // least one, since the final character is dropped before splitting.
    std::string text(m_calls(nullptr, 0), '\0');
    m_calls(text.data(), text.size());
    text.pop_back();
    return Lines(text);
}

std::vector<std::string> TestCardModule::Calls(const std::string& prefix) const {
    std::vector<std::string> matching;
    // An empty prefix matches every call.
    for (const std::string& call : Calls())
        if (call.compare(0, prefix.size(), prefix) == 0)
            matching.push_back(call);
    return matching;
}

int TestCardModule::LockLevel(unsigned long slot) const {
    return m_lockLevel(slot);
}

int TestCardModule::OpenCount(unsigned long slot) const {
    return m_openCount(slot);
}

std::vector<std::pair<int, int>> TestCardModule::CardCallsWithLockLevel(unsigned long slot) const {
    std::string text(m_cardCalls(slot, nullptr, 0), '\0');
    m_cardCalls(slot, text.data(), text.size());
    text.pop_back();
    std::vector<std::pair<int, int>> calls;
    for (const std::string& line : Lines(text)) {
        const size_t blank = line.find(' ');
        // For "176 1", blank is 3, so the pair is (176, 1).
        calls.emplace_back(std::stoi(line), std::stoi(line.substr(blank + 1)));
    }
    return calls;
}

std::vector<int> TestCardModule::CardCalls(unsigned long slot) const {
    std::string text(m_cardCalls(slot, nullptr, 0), '\0');
    m_cardCalls(slot, text.data(), text.size());
    text.pop_back();
    std::vector<int> slots;
    for (const std::string& line : Lines(text))
        slots.push_back(std::stoi(line));
    return slots;
}

}  // namespace tolvane_testing
