#include "QELCertMgrc/PKCS11Module.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "CallSite.h"
#include "CryptokiFields.h"
#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/Utils.h"

namespace QELCertMgrc {

using QELCertMgrcPrivat::FieldText;

namespace {

// A module that answers CKR_BUFFER_TOO_SMALL this many times in a row is
// taken to grow its slot list without end.
constexpr int kSlotListAttempts = 16;

// The call lock of the module whose function list this is, shared by every
// module object over that library. A library's function list is its own
// for as long as the library is loaded, and the entry goes with the last
// module object of the library.
std::shared_ptr<std::recursive_mutex> CallLockOf(CK_FUNCTION_LIST_PTR functions) {
    static std::mutex registryLock;
    static std::map<CK_FUNCTION_LIST_PTR, std::weak_ptr<std::recursive_mutex>> registry;
    std::lock_guard<std::mutex> lock(registryLock);
    for (auto it = registry.begin(); it != registry.end();)
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    std::weak_ptr<std::recursive_mutex>& entry = registry[functions];
    std::shared_ptr<std::recursive_mutex> calls = entry.lock();
    if (!calls) {
        calls = std::make_shared<std::recursive_mutex>();
        entry = calls;
    }
    return calls;
}

}  // namespace

ModuleInfo::ModuleInfo(const CK_INFO* info)
    : m_cryptokiVersion(info->cryptokiVersion),
      m_manufacturer(FieldText(info->manufacturerID)),
      m_description(FieldText(info->libraryDescription)),
      m_libraryVersion(info->libraryVersion) {}

PKCS11Module::PKCS11Module(const qelstd::QELBasicString<wchar_t>& path) : m_loader(path) {
    auto getFunctionList = m_loader.LoadFunction<CK_C_GetFunctionList>("C_GetFunctionList");
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CallSite::Check(getFunctionList(&functions), "C_GetFunctionList");
    // Every later call goes through the list: a module that answers CKR_OK
    // without one cannot be used.
    if (!functions)
        throw Exceptions::InternalError(L"C_GetFunctionList returned no function list", 0);
    m_functions = functions;
    m_calls = CallLockOf(functions);
}

PKCS11Module::~PKCS11Module() {
    if (m_initialized) {
        try {
            Finalize();
        } catch (...) {
            // A module that fails to finalise is released all the same.
        }
    }
    while (!m_readers.IsEmpty())
        m_readers.RemoveAt(m_readers.GetSize() - 1);
    // The extensions go while the library is still loaded: the product's
    // module bridge takes its PIN-pad notice back from the module.
    DestroyExtensions();
}

void PKCS11Module::Initialize() {
    const ModuleCallLock calls = LockCalls();
    CK_RV rv = m_functions->C_Initialize(nullptr);
    if (rv == CKR_OK)
        m_initialized = true;
    else if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED)
        m_initialized = false;
    else
        CallSite::Check(rv, "C_Initialize");

    CK_INFO info{};
    CallSite::Check(m_functions->C_GetInfo(&info), "C_GetInfo");
    m_info = ModuleInfo(&info);
}

void PKCS11Module::Finalize() {
    if (!m_initialized)
        return;
    const ModuleCallLock calls = LockCalls();
    CallSite::Check(m_functions->C_Finalize(nullptr), "C_Finalize");
    m_initialized = false;
}

namespace {

CK_RV SlotList(CK_FUNCTION_LIST_PTR functions, Extensions::Starcos::CardloftModule* vendor, CK_BBOOL tokenPresent,
               CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count, bool flag) {
    if (vendor)
        return vendor->C_GetSlotListEx(tokenPresent, slotList, count, flag ? CK_TRUE : CK_FALSE);
    return functions->C_GetSlotList(tokenPresent, slotList, count);
}

}  // namespace

unsigned long PKCS11Module::GetSlotListEx(unsigned char tokenPresent, unsigned long* slotList, unsigned long* count,
                                          bool flag) {
    const ModuleCallLock calls = LockCalls();
    return SlotList(m_functions, GetExtension<Extensions::Starcos::CardloftModule>(), tokenPresent, slotList, count,
                    flag);
}

const ReaderList& PKCS11Module::GetReaders(bool refresh, bool flag) {
    if (!refresh)
        return m_readers;
    // The size query and the read of the list form one sequence.
    const ModuleCallLock calls = LockCalls();
    // Every slot, with or without a token. The vendor's extended list, when
    // present, is reported under the standard function's name.
    auto* vendor = GetExtension<Extensions::Starcos::CardloftModule>();
    CK_ULONG count = 0;
    CallSite::Check(SlotList(m_functions, vendor, CK_FALSE, nullptr, &count, flag), "C_GetSlotList");

    std::vector<CK_SLOT_ID> slots;
    if (count != 0) {
        CK_RV rv = CKR_BUFFER_TOO_SMALL;
        // While the module answers "buffer too small" its list has grown and
        // it has written the new count; a module that never stops growing
        // gets the unhandled-value error below instead of a loop.
        for (int attempt = 0; attempt < kSlotListAttempts && rv == CKR_BUFFER_TOO_SMALL; ++attempt) {
            slots.assign(count, 0);
            rv = SlotList(m_functions, vendor, CK_FALSE, slots.data(), &count, flag);
        }
        CallSite::Check(rv, "C_GetSlotList");
        slots.resize(std::min<size_t>(count, slots.size()));
    }

    ReaderList readers;
    for (CK_SLOT_ID slot : slots)
        readers.Add(std::make_shared<Reader>(slot, *this));
    // The previous readers go from the last to the first; those still held
    // by a session or the manager's merged list stay alive there.
    std::swap(m_readers, readers);
    while (!readers.IsEmpty())
        readers.RemoveAt(readers.GetSize() - 1);
    return m_readers;
}

void PKCS11Module::WaitForSlotEvent(Reader*& reader, bool dontBlock) {
    CK_SLOT_ID slot = 0;
    // A blocking wait holds the module's calls until the event comes.
    const ModuleCallLock calls = LockCalls();
    CK_RV rv = m_functions->C_WaitForSlotEvent(dontBlock ? CKF_DONT_BLOCK : 0, &slot, nullptr);
    rv = CryptokiUtils::CheckCryptokiReturnValue(rv, UserType::User);
    if (rv == CKR_NO_EVENT) {
        reader = nullptr;
        return;
    }
    if (rv != CKR_OK)
        CallSite::ThrowUnhandled(rv, "C_WaitForSlotEvent");
    for (const auto& candidate : m_readers)
        if (candidate->GetSlotID() == slot) {
            reader = candidate.get();
            return;
        }
    throw Exceptions::InternalError(L"C_WaitForSlotEvent returned unexpected slot ID", 0);
}

bool PKCS11Module::IsCardloft() const {
    return m_info.GetManufacturer() == L"Q. EL" && m_info.GetDescription() == L"QEL Cardloft PKCS#11 Library";
}

bool PKCS11Module::IsGemalto() const {
    return m_info.GetManufacturer() == L"Gemalto";
}

}  // namespace QELCertMgrc
