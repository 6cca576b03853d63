/*
 * Binds a PKCS#11 module wrapper to the vendor's extra exported functions and shows PIN pad
 * notices when the card core asks for them. The constructor looks the functions up; the C_ methods
 * throw VersionMismatchException on a null pointer and otherwise call through while holding the
 * target's call lock. SetCorePINPadDialog gives the module this object's adapter, whose Create and
 * Destroy then show and hide the dialog. A shared table records which adapter a library instance
 * holds, and the destructor consults it before clearing the module's pointer.
 */
#include "QELCertMgrc/CardloftModule.h"

#include <map>
#include <mutex>

namespace QELCertMgrc::Extensions::Starcos {

namespace {

// A row's index in kActions is the action number, so rows must keep their order.
struct ActionMapping {
    DialogType::Type dialogType;
    PinType::Type pinType;
};

// The card core's notice actions 0 to 9; any other action is a user-PIN login.
constexpr ActionMapping kActions[] = {
    {DialogType::Login, PinType::UserPIN},             // 0
    {DialogType::Login, PinType::SecondUserPIN},       // 1
    {DialogType::Login, PinType::UserPIN},             // 2
    {DialogType::InitCard, PinType::SOPIN},            // 3
    {DialogType::InitCard, PinType::UserPIN},          // 4
    {DialogType::InitCard, PinType::SecondUserPIN},    // 5
    {DialogType::ChangePIN, PinType::UserPIN},         // 6
    {DialogType::ChangePIN, PinType::SecondUserPIN},   // 7
    {DialogType::UnblockPIN, PinType::UserPIN},        // 8
    {DialogType::UnblockPIN, PinType::SecondUserPIN},  // 9
};

// Both bounds are tested before indexing: action 7 gives ChangePIN with SecondUserPIN, while -1
// and 10 fall back to row 0. The count is taken from the array, so an added row needs no change
// here.
const ActionMapping& MappingOf(Cardloft::Core::tSPEDlgAction action) {
    constexpr int kCount = static_cast<int>(sizeof kActions / sizeof kActions[0]);
    return action >= 0 && action < kCount ? kActions[action] : kActions[0];
}

// Which adapter each loaded instance of the product's module holds, keyed by
// the address of its C_SetCorePINPadDialog. Two module objects on the same
// file share one library instance: a bridge that goes away must not leave
// its adapter there, nor take away the adapter another bridge installed.
class InstalledAdapters {
public:
    // A second call for the same module replaces the earlier adapter. Null removes the entry, and
    // removing an absent one does nothing.
    void Installed(void* module, SPEDlgAdapter* adapter) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (adapter)
            m_installed[module] = adapter;
        else
            m_installed.erase(module);
    }
    // False once another bridge has replaced the adapter, which tells the asking bridge to leave
    // the module alone.
    bool IsInstalled(void* module, const SPEDlgAdapter* adapter) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_installed.find(module);
        return it != m_installed.end() && it->second == adapter;
    }

private:
    std::mutex m_mutex;
    // The adapters are not owned. Each one is a member of a CardloftModule, so its entry has to go
    // before that object does.
    std::map<void*, SPEDlgAdapter*> m_installed;
};

InstalledAdapters& Installed() {
    static InstalledAdapters installed;
    return installed;
}

}  // namespace

DialogType::Type DlgActionToDialogType(Cardloft::Core::tSPEDlgAction action) {
    return MappingOf(action).dialogType;
}

PinType::Type DlgActionToPinType(Cardloft::Core::tSPEDlgAction action) {
    return MappingOf(action).pinType;
}

// The number and the pointer the core passes are ignored; without a dialog the notice is dropped.
void SPEDlgAdapter::Create(Cardloft::Core::tSPEDlgAction action, unsigned short, void*) {
    if (m_dialog)
        m_dialog->Show(DlgActionToDialogType(action), DlgActionToPinType(action));
}

void SPEDlgAdapter::Destroy() {
    if (m_dialog)
        m_dialog->Hide();
}

SPEDlgAdapter::~SPEDlgAdapter() = default;

// Callers pass the name of the pointer member, so the text reads, for example, "missing function
// m_fnGetSlotListExPtr".
CardloftModule::VersionMismatchException::VersionMismatchException(const qelstd::QELBasicString<wchar_t>& memberName)
    : QELException(100, (L"missing function " + memberName).c_str()) {}
CardloftModule::VersionMismatchException::VersionMismatchException(const VersionMismatchException& other) = default;
CardloftModule::VersionMismatchException& CardloftModule::VersionMismatchException::operator=(
    const VersionMismatchException& other) {
    Copy(other);
    return *this;
}
CardloftModule::VersionMismatchException::~VersionMismatchException() = default;

qelstd::QELBasicString<wchar_t> CardloftModule::VersionMismatchException::GetErrorDescription() const {
    return GetErrorMessage();
}

qelstd::QELException* CardloftModule::VersionMismatchException::Clone() const {
    return new VersionMismatchException(*this);
}

void CardloftModule::VersionMismatchException::ReThrow() const {
    throw VersionMismatchException(*this);
}

CardloftModule::CardloftModule(PKCS11Module* module) : Extension<PKCS11Module>(module) {
    if (!module->IsCardloft())
        throw Exceptions::InvalidArgument(L"module", L"Module is not Cardloft PKCS#11");
    const LibLoader& loader = module->GetLoader();
    m_fnGetSlotListExPtr = loader.LoadFunction<Vendor::CK_C_GetSlotListEx>("C_GetSlotListEx");
    m_fnPINPadPseudoLoginPtr = loader.LoadFunction<Vendor::CK_C_PINPadPseudoLogin>("C_PINPadPseudoLogin");
    // Optional: older modules do not export it.
    loader.ResetLastError();
    // The raw lookup returns null for a missing export instead of throwing. That null is what the
    // destructor and C_SetCorePINPadDialog test for.
    m_fnSetCorePINPadDialog =
        reinterpret_cast<Vendor::CK_C_SetCorePINPadDialog>(loader.LoadFunctionInternal("C_SetCorePINPadDialog"));
}

// The module has to drop its pointer before m_adapter is destroyed, or a later notice would call
// into freed memory. The target's lock is taken here, so the target must still be alive at this
// point.
CardloftModule::~CardloftModule() {
    if (m_fnSetCorePINPadDialog) {
        void* key = reinterpret_cast<void*>(m_fnSetCorePINPadDialog);
        if (Installed().IsInstalled(key, &m_adapter)) {
            const ModuleCallLock calls = GetTarget()->LockCalls();
            m_fnSetCorePINPadDialog(nullptr);
            Installed().Installed(key, nullptr);
        }
    }
}

unsigned long CardloftModule::C_GetSlotListEx(unsigned char tokenPresent, unsigned long* slotList, unsigned long* count,
                                              unsigned char flag) {
    if (!m_fnGetSlotListExPtr)
        throw VersionMismatchException(L"m_fnGetSlotListExPtr");
    // A local, so the lock is held until the vendor call has returned.
    const ModuleCallLock calls = GetTarget()->LockCalls();
    return m_fnGetSlotListExPtr(tokenPresent, slotList, count, flag);
}

unsigned long CardloftModule::C_PINPadPseudoLogin(unsigned long session) {
    if (!m_fnPINPadPseudoLoginPtr)
        throw VersionMismatchException(L"m_fnPINPadPseudoLoginPtr");
    const ModuleCallLock calls = GetTarget()->LockCalls();
    return m_fnPINPadPseudoLoginPtr(session);
}

unsigned long CardloftModule::C_SetCorePINPadDialog(void* implementation) {
    if (!m_fnSetCorePINPadDialog)
        throw VersionMismatchException(L"m_fnSetCorePINPadDialog");
    const ModuleCallLock calls = GetTarget()->LockCalls();
    return m_fnSetCorePINPadDialog(implementation);
}

// Answers from this object's adapter alone, without asking the module or the table.
bool CardloftModule::IsSetCorePINPadDialog() const {
    return m_adapter.GetDialog() != nullptr;
}

void CardloftModule::SetCorePINPadDialog(PINPadDialog* dialog) {
    // The adapter gets its dialog before the module gets the adapter, so even an immediate notice
    // finds it. With null, the adapter falls silent before the module is told.
    m_adapter.SetDialog(dialog);
    SPEDlgAdapter* adapter = dialog ? &m_adapter : nullptr;
    try {
        // The vendor's answer is not examined: the notice is a convenience.
        C_SetCorePINPadDialog(static_cast<Cardloft::Core::SPEDlgImpl*>(adapter));
    } catch (const VersionMismatchException&) {
        return;  // a module without the function shows no notice
    }
    // Reached only when the function exists, so a null key never enters the table.
    Installed().Installed(reinterpret_cast<void*>(m_fnSetCorePINPadDialog), adapter);
}

}  // namespace QELCertMgrc::Extensions::Starcos
