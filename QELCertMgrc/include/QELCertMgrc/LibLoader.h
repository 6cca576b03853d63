#pragma once
// A module library opened with the dynamic loader, and typed lookups of the
// functions it exports.
#include <string>

#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELString.h"

namespace QELCertMgrc {

class QELCERTMGRC_EXPORT LibLoader {
public:
    // Opens the library (dlopen, immediate binding). Only absolute paths are
    // opened: a bare name would be searched along the loader's search path,
    // which the environment can redirect. A path that is not absolute, or a
    // file that does not open, throws Exceptions::FileOpenFailed with the path
    // and the loader's text.
    explicit LibLoader(const qelstd::QELBasicString<wchar_t>& path);
    // Closes the library.
    ~LibLoader();
    LibLoader(const LibLoader&) = delete;
    LibLoader& operator=(const LibLoader&) = delete;

    // The address of the exported symbol, or null when the library has none.
    // Records the system error number and the loader's text as the last error.
    void* LoadFunctionInternal(const qelstd::QELBasicString<char>& name) const;

    // The address of a required function as type F; a missing one throws
    // Exceptions::FuncLoadFailed with the last error and the name.
    template <class F>
    F LoadFunction(const qelstd::QELBasicString<char>& name) const {
        ResetLastError();
        void* address = LoadFunctionInternal(name);
        if (!address)
            ThrowFuncLoadFailed(name);
        return reinterpret_cast<F>(address);
    }

    const qelstd::QELBasicString<wchar_t>& GetPath() const { return m_path; }
    // The system error number of the latest lookup (Linux's dlsym sets none,
    // so it is 0 there) and the loader's text (dlerror) of the latest failure.
    int GetLastError() const { return m_lastError; }
    const std::string& GetLastErrorText() const { return m_lastErrorText; }
    void ResetLastError() const;

private:
    [[noreturn]] void ThrowFuncLoadFailed(const qelstd::QELBasicString<char>& name) const;

    qelstd::QELBasicString<wchar_t> m_path;
    void* m_handle;
    mutable int m_lastError = 0;
    mutable std::string m_lastErrorText;
};

}  // namespace QELCertMgrc
