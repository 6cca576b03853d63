/*
 * Loads a shared library by absolute path, looks up its functions and closes it on destruction.
 * Addresses obtained from it must not be used after that.
 */
#include "QELCertMgrc/LibLoader.h"

#include <dlfcn.h>

#include <cerrno>

#include "QELCertMgrc/Utils.h"

namespace QELCertMgrc {

namespace {

void* Open(const qelstd::QELBasicString<wchar_t>& path) {
    // A bare name such as "module.so" would make dlopen search the system's library directories,
    // so it is refused.
    if (path.empty() || path[0] != L'/')
        throw Exceptions::FileOpenFailed(path.c_str(), "only absolute module paths are loaded");
    std::string narrow = Utils::WideChar2MultiByte(path, "UTF-8");
    if (narrow.empty())
        throw Exceptions::FileOpenFailed(path.c_str(), "the path cannot be converted to UTF-8");
    // Clears an older error, so that the text read after a failure belongs to this dlopen.
    dlerror();
    void* handle = dlopen(narrow.c_str(), RTLD_NOW);
    if (!handle) {
        const char* reason = dlerror();
        throw Exceptions::FileOpenFailed(path.c_str(), reason);
    }
    return handle;
}

}  // namespace

LibLoader::LibLoader(const qelstd::QELBasicString<wchar_t>& path) : m_path(path), m_handle(Open(path)) {}

LibLoader::~LibLoader() {
    dlclose(m_handle);
}

void* LibLoader::LoadFunctionInternal(const qelstd::QELBasicString<char>& name) const {
    dlerror();
    errno = 0;
    void* address = dlsym(m_handle, name.c_str());
    // Saved at once, before dlerror can change errno; ThrowFuncLoadFailed reports it later.
    m_lastError = errno;
    if (!address) {
        const char* reason = dlerror();
        m_lastErrorText = reason ? reason : "";
    }
    return address;
}

void LibLoader::ResetLastError() const {
    m_lastError = 0;
    m_lastErrorText.clear();
}

void LibLoader::ThrowFuncLoadFailed(const qelstd::QELBasicString<char>& name) const {
    throw Exceptions::FuncLoadFailed(m_lastError, nullptr, name, m_lastErrorText.c_str());
}

}  // namespace QELCertMgrc
