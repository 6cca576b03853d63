#pragma once
// The PKCS#11 modules a process has loaded, and one merged reader list over
// all of them: every reader with a usable card, then one reader per distinct
// slot description among the readers without one.
#include <memory>
#include <vector>

#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "QELCertMgrc/Reader.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc {

// Used from one thread at a time.
class QELCERTMGRC_EXPORT PKCS11ModuleManager {
public:
    PKCS11ModuleManager();
    // Empties the merged list, then releases the modules from the last to
    // the first (each finalised when owed; failures are dropped).
    ~PKCS11ModuleManager();
    PKCS11ModuleManager(const PKCS11ModuleManager&) = delete;
    PKCS11ModuleManager& operator=(const PKCS11ModuleManager&) = delete;

    // Loads and initialises the module and appends it. When that throws, the
    // module is released again and the list is unchanged.
    void LoadModule(const qelstd::QELBasicString<wchar_t>& path);
    // Finalises the module at the index and releases it; later modules move
    // one place forward. An index outside the list throws
    // qelstd::StdLibException 100; a failing C_Finalize leaves the module
    // loaded and listed. The module's readers leave the merged list.
    void UnloadModule(unsigned long index);
    // The index of the first module loaded from exactly this path;
    // Exceptions::InvalidArgument for "filename" when there is none.
    unsigned long FindModuleIndex(const qelstd::QELBasicString<wchar_t>& path) const;

    // The loaded modules in load order (checked access by index).
    const qelstd::QELVector<std::unique_ptr<PKCS11Module>>& GetModules() const { return m_modules; }

    // The merged reader list; with `refresh` it is rebuilt first, refreshing
    // every module's readers (`flag` goes to each module). Readers with a
    // usable card come first, in module and slot order; then, in ascending
    // order of slot description (by character code), the first reader
    // without a card under each description that no card reader has. The
    // listed readers stay valid until the next refreshing call, also when a
    // module refreshes its own list meanwhile. A failing refresh leaves the
    // list empty and the exception reaches the caller.
    const qelstd::QELVector<Reader*>& GetReaders(bool refresh, bool flag);

private:
    qelstd::QELVector<std::unique_ptr<PKCS11Module>> m_modules;
    qelstd::QELVector<Reader*> m_readers;
    // Keeps the listed readers alive until the next refresh.
    std::vector<std::shared_ptr<Reader>> m_listed;
};

}  // namespace QELCertMgrc
