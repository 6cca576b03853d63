/*
 * Loads a PKCS#11 test library and steers it through control functions looked up by name. The
 * constructor insists on finding them, so the other methods call them unchecked. Settings and the
 * call log live in the library, not in the object: whoever loads the same file in this process
 * shares them.
 */
#include "tolvane_testing/tokens/TestPkcs11Module.h"

#include <dlfcn.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tolvane_testing {

std::string TestPkcs11Module::Path(Variant variant) {
    switch (variant) {
    case Variant::WithoutCoreDialog:
        return TOLVANE_TEST_PKCS11_NODIALOG_PATH;
    case Variant::WithoutVendorFunctions:
        return TOLVANE_TEST_PKCS11_PLAIN_PATH;
    case Variant::NotAModule:
        return TOLVANE_TEST_PKCS11_NOTAMODULE_PATH;
    case Variant::Full:
        break;
    }
    return TOLVANE_TEST_PKCS11_PATH;
}

// The loader treats a copy as a library of its own, with separate state. An older file of that
// name is replaced.
std::string TestPkcs11Module::CopyTo(const std::string& dir, const std::string& name, Variant variant) {
    std::string target = dir + "/" + name;
    std::filesystem::copy_file(Path(variant), target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

TestPkcs11Module::TestPkcs11Module(const std::string& path) : m_path(path) {
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle)
        throw std::runtime_error(std::string("cannot load the test module: ") + dlerror());
    m_configure = reinterpret_cast<int (*)(const char*)>(dlsym(m_handle, "TolvaneTestP11_Configure"));
    m_calls = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(m_handle, "TolvaneTestP11_Calls"));
    m_setLoginHook = reinterpret_cast<void (*)(void (*)(void*), void*)>(dlsym(m_handle, "TolvaneTestP11_SetLoginHook"));
    m_overlaps = reinterpret_cast<unsigned long (*)()>(dlsym(m_handle, "TolvaneTestP11_Overlaps"));
    // A throwing constructor gets no destructor call, so the handle is closed here.
    if (!m_configure || !m_calls || !m_setLoginHook || !m_overlaps) {
        dlclose(m_handle);
        throw std::runtime_error("the test module lacks its control functions");
    }
    // The library may have been loaded already and still carry earlier settings.
    Reset();
}

TestPkcs11Module::~TestPkcs11Module() {
    // Calls the pointer directly because Configure can throw, which would end the program in a
    // destructor.
    m_configure("reset");
    dlclose(m_handle);
}

void TestPkcs11Module::Configure(const std::string& settings) {
    if (m_configure(settings.c_str()) != 0)
        throw std::invalid_argument("test module settings not understood: " + settings);
}

void TestPkcs11Module::Reset() {
    Configure("reset");
}

std::vector<std::string> TestPkcs11Module::Calls() const {
    std::string text(m_calls(nullptr, 0), '\0');
    m_calls(text.data(), text.size());
    text.pop_back();
    std::vector<std::string> calls;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        calls.push_back(line);
    return calls;
}

unsigned long TestPkcs11Module::Overlaps() const {
    return m_overlaps();
}

// Returns an empty string if the promise was kept, otherwise the first reason found. Null
// arguments to C_Initialize tell a module that it will not be called from several threads at once,
// so other arguments count as a breach, as do overlapping calls.
std::string TestPkcs11Module::SingleThreadPromiseBroken() const {
    const std::vector<std::string> initialized = Calls("C_Initialize");
    if (initialized.empty())
        return "no C_Initialize";
    for (const std::string& call : initialized)
        if (call != "C_Initialize args=null")
            return call;
    const unsigned long overlaps = Overlaps();
    return overlaps == 0 ? std::string() : std::to_string(overlaps) + " overlapping calls";
}

void TestPkcs11Module::SetLoginHook(std::function<void()> hook) {
    m_loginHook = std::move(hook);
    if (!m_loginHook) {
        m_setLoginHook(nullptr, nullptr);
        return;
    }
    // The library gets the address of m_loginHook, so this object must stay in place while the
    // hook is set. A lambda without captures converts to the plain function pointer needed.
    m_setLoginHook([](void* context) { (*static_cast<std::function<void()>*>(context))(); }, &m_loginHook);
}

// Compares only the start, so "C_Login" also finds "C_LoginUser"; an empty prefix returns the
// whole log.
std::vector<std::string> TestPkcs11Module::Calls(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (const std::string& call : Calls())
        if (call.compare(0, prefix.size(), prefix) == 0)
            matching.push_back(call);
    return matching;
}

}  // namespace tolvane_testing
