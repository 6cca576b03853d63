#pragma once
// One PKCS#11 library loaded at run time: its function list, its own
// description (CK_INFO) and one Reader per slot.
#include <memory>
#include <mutex>

#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/Extensions.h"
#include "QELCertMgrc/LibLoader.h"
#include "QELCertMgrc/ModuleCallLock.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "QELCertMgrc/Reader.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc {

// CK_INFO in the layer's form: texts without their trailing blanks, converted
// from UTF-8; the flags are not kept.
class QELCERTMGRC_EXPORT ModuleInfo {
public:
    ModuleInfo() = default;
    explicit ModuleInfo(const CK_INFO* info);

    CK_VERSION GetCryptokiVersion() const { return m_cryptokiVersion; }
    const qelstd::QELBasicString<wchar_t>& GetManufacturer() const { return m_manufacturer; }
    const qelstd::QELBasicString<wchar_t>& GetDescription() const { return m_description; }
    CK_VERSION GetLibraryVersion() const { return m_libraryVersion; }

private:
    CK_VERSION m_cryptokiVersion{0, 0};
    qelstd::QELBasicString<wchar_t> m_manufacturer;
    qelstd::QELBasicString<wchar_t> m_description;
    CK_VERSION m_libraryVersion{0, 0};
};

// The module's readers, one per slot in the order of the module's slot list.
// A reader stays alive while a session (and so a card) or the module
// manager's merged list still holds it, also after a refresh replaced it.
using ReaderList = qelstd::QELVector<std::shared_ptr<Reader>>;

// Neither copyable nor movable. The object itself (its reader list, its
// extensions) is used by one thread at a time; the calls into the module
// that it, its readers and its sessions make are serialised (LockCalls).
class QELCERTMGRC_EXPORT PKCS11Module : public Extensions::Factory<PKCS11Module> {
public:
    // Opens the library and fetches its function list (C_GetFunctionList);
    // the module is not initialised yet. FileOpenFailed for a path that does
    // not open, FuncLoadFailed for a library without C_GetFunctionList.
    explicit PKCS11Module(const qelstd::QELBasicString<wchar_t>& path);
    // Finalises the module when this object initialised it (errors are
    // dropped), then releases the readers (last to first), the extension
    // objects and the library.
    ~PKCS11Module() override;
    PKCS11Module(const PKCS11Module&) = delete;
    PKCS11Module& operator=(const PKCS11Module&) = delete;

    // C_Initialize without locking callbacks, then C_GetInfo. A module that
    // another user in this process initialised already
    // (CKR_CRYPTOKI_ALREADY_INITIALIZED) is used as it is and never
    // finalised by this object.
    void Initialize();
    // C_Finalize, once per successful C_Initialize of this object.
    void Finalize();

    // The reader list; with `refresh` it is rebuilt from the module's slot
    // list first (through the card-management product's extended slot list,
    // with `flag`, when the module is that product's). A module that keeps
    // growing its slot list is given a bounded number of attempts and then
    // reported as "C_GetSlotList returned CKR_BUFFER_TOO_SMALL" (0x150). A
    // failed refresh leaves the previous list in place.
    const ReaderList& GetReaders(bool refresh, bool flag);
    // One raw slot-list call without checking, through the product's
    // extended slot list when the module is that product's.
    unsigned long GetSlotListEx(unsigned char tokenPresent, unsigned long* slotList, unsigned long* count, bool flag);
    // C_WaitForSlotEvent (CKF_DONT_BLOCK when dontBlock): the reader of the
    // current list whose slot reported the event, or null for CKR_NO_EVENT.
    void WaitForSlotEvent(Reader*& reader, bool dontBlock);

    // The card-management product's module: manufacturer exactly "Q. EL"
    // and description exactly "QEL Cardloft PKCS#11 Library".
    bool IsCardloft() const;
    // A Gemalto module: manufacturer exactly "Gemalto".
    bool IsGemalto() const;

    // The lock of the calls into the module. C_Initialize gets a null
    // argument, and that tells the module that the application never runs
    // two of its functions at once (PKCS#11 v2.40 section 5.4, C_Initialize:
    // no mutex functions, CKF_OS_LOCKING_OK not set), so a module may keep
    // no locks of its own. Every call of the layer into the module holds this
    // lock, and so does every sequence of calls that must not be split: a
    // search from C_FindObjectsInit to C_FindObjectsFinal, a signature from
    // C_SignInit to the C_Sign that ends it, a list's size query and read.
    // A caller that calls through the function list itself, or makes a
    // sequence of the layer's operations that must not be split, holds it
    // too. Recursive: a sequence runs operations that take it again, and a
    // module calls back (the PIN-pad notice) on the calling thread. One lock
    // per module library: module objects over the same library (a second one
    // finds it initialised already) share it.
    ModuleCallLock LockCalls() const { return ModuleCallLock(*m_calls); }

    const ModuleInfo& GetInfo() const { return m_info; }
    bool IsInitialized() const { return m_initialized; }
    CK_FUNCTION_LIST_PTR GetFunctions() const { return m_functions; }
    const LibLoader& GetLoader() const { return m_loader; }
    const qelstd::QELBasicString<wchar_t>& GetPath() const { return m_loader.GetPath(); }

private:
    // Declared first: released after the library is closed.
    std::shared_ptr<std::recursive_mutex> m_calls;
    LibLoader m_loader;
    CK_FUNCTION_LIST_PTR m_functions = nullptr;
    ReaderList m_readers;
    ModuleInfo m_info;
    bool m_initialized = false;
};

}  // namespace QELCertMgrc
