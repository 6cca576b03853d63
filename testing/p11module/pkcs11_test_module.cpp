// A PKCS#11 module for tests. It forwards every call to a real module
// (SoftHSM2 unless configured otherwise) and lets a test change what the
// module says: its identity (the card-management product's, Gemalto's or
// another vendor's), chosen return values per function, a PIN-pad reader
// (protected authentication path, PINs collected "on the keypad"), extra
// slots of its own with chosen descriptions and states, a slot list that
// keeps growing, slot events, attribute values of its own. Like the
// card-management product's module it keeps vendor-defined attributes
// (CKA_VENDOR_DEFINED and above: CKA_TANDOR, CKA_ESIGN, CKA_QELAPP,
// CKA_CARD_INFO ...) that a template of C_CreateObject or C_GenerateKeyPair
// carries, and answers them in C_GetAttributeValue (the real module never
// sees them). It exports the card-management product's vendor functions
// (unless built without them) and records every call it received. Built with TEST_P11_NOT_A_MODULE it exports no
// C_GetFunctionList (a shared object that is not a PKCS#11 module).
//
// Control: the exported functions below (a test resolves them with dlsym on
// the same library), or the environment variable TOLVANE_TEST_P11_CONFIG,
// read when the library is loaded (for a module loaded by another process).
// Both take the same text: settings separated by newlines or ';':
//   reset                            every setting back to its default, calls forgotten
//   target /abs/path.so              the real module to forward to
//   identity cardloft|gemalto|other  manufacturer and description of C_GetInfo
//   manufacturer TEXT / description TEXT
//   inject C_Name RV [TIMES [SKIP]]  answer RV (hex or decimal) without forwarding,
//                                    TIMES times (default: always) after SKIP calls
//   pinpad USERPIN [SOPIN [NEWPIN]]  tokens report a protected authentication path;
//                                    a null PIN means the one "typed on the keypad"
//   dialog-action N                  the notice action the PIN-pad login shows
//   gemalto-quirk                    a wrong security-officer PIN answers CKR_USER_NOT_LOGGED_IN
//   hide-real-slots                  list only the slots configured here
//   slot ID empty|unrecognized|present DESCRIPTION   a slot of the module's own
//   grow-slot-list N                 the next N list calls answer CKR_BUFFER_TOO_SMALL (-1: always)
//   event SLOT                       the next C_WaitForSlotEvent reports the slot
//   attribute OBJ TYPE value HEX     C_GetAttributeValue answers TYPE of object OBJ (a handle,
//                                    or * for every object) with these bytes ("-": none),
//                                    by the PKCS#11 length rules
//   attribute OBJ TYPE rv RV [LEN] [buffer]
//                                    answers RV and reports the length LEN (a number, or
//                                    "unavailable", the default); with "buffer" only calls
//                                    that pass a buffer (the others go to the real module)
//   attribute-batch RV               C_GetAttributeValue with more than one template entry
//                                    answers RV at once and fills nothing (a module that
//                                    stops at batches); single entries go on as before
//   find-order label                 searches return their objects ordered by CKA_LABEL
//                                    (the real module's order is its own)
//   record-pins                      C_Login is recorded with the PIN it received
//                                    ("value=TEXT"; test PINs only)
//   record-templates                 C_GenerateKeyPair is recorded with its mechanism and both
//                                    templates, each entry TYPE=HEX of the value as sent
//                                    ("mech=0x0 public 0x0=0200000000000000 0x1=01 ... private ...")
//   bind-ids                         C_GenerateKeyPair gives both halves one CKA_ID of its own
//                                    (8 bytes) when neither template carries one, as the
//                                    card-management product's module does
//   record-opened                    a C_OpenSession that succeeds is also recorded as
//                                    "opened" (a failed one, such as on a token that is
//                                    not initialised, opens nothing to close)
//   record-sign                      C_SignInit is recorded with its mechanism ("mech=0x1",
//                                    PSS with "hash=0x250 mgf=2 salt=32"),
//                                    C_Sign with the data it signs ("data=HEX")
//   sign-answer HEX                  C_Sign answers these bytes as the signature (after
//                                    the real module signed, so the operation ends there)
//   hide-mechanism MECH              C_GetMechanismList leaves the mechanism out
//   token-info FIELD HEX             C_GetTokenInfo of the real slots answers these bytes,
//                                    padded with blanks, as FIELD (label, manufacturer,
//                                    model or serial)
//   token-removed on|off             the real slots' tokens are pulled: no CKF_TOKEN_PRESENT,
//                                    C_GetTokenInfo and C_OpenSession answer
//                                    CKR_TOKEN_NOT_PRESENT, and the sessions open on them
//                                    are closed in the real module (their handles become
//                                    invalid); "off" puts them back
//   call-delay MICROSECONDS          every call stays that long in the module before it
//                                    does its work (a wider window for overlapping calls)
//
// C_Initialize is recorded with its argument ("C_Initialize args=null", or
// "args=set"). A null argument tells the module that the application will
// not call it from several threads at once (PKCS#11 v2.40 section 5.4,
// C_Initialize); the module counts every call that begins while another
// thread is inside it (TolvaneTestP11_Overlaps), whatever the argument.
// C_GetAttributeValue is recorded as "C_GetAttributeValue obj=H 0xTYPE size|read"
// (size: a length query, read: a buffer given), one type per template entry.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QELCertMgrc/CardloftCoreSPEDlg.h"
#include "QELCertMgrc/Cryptoki.h"
#include "tolvane_testing/tokens/ControlText.h"
#include "tolvane_testing/tokens/Pkcs11Functions.h"

#define TEST_P11_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum FunctionIndex : size_t {
#define TEST_P11_INDEX(name) k_##name,
    TOLVANE_PKCS11_FUNCTIONS(TEST_P11_INDEX)
#undef TEST_P11_INDEX
};

const char* const kNames[] = {
#define TEST_P11_NAME(name) #name,
    TOLVANE_PKCS11_FUNCTIONS(TEST_P11_NAME)
#undef TEST_P11_NAME
};

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

enum class SlotState { Empty, Unrecognized, Present };

struct OwnSlot {
    CK_SLOT_ID id;
    SlotState state;
    std::string description;
};

// What C_GetAttributeValue answers for one attribute instead of the real module.
struct AttributeAnswer {
    std::optional<std::vector<unsigned char>> value;  // answered by the length rules
    CK_RV rv = CKR_OK;                                // otherwise this, with the length
    CK_ULONG length = CK_UNAVAILABLE_INFORMATION;
    bool bufferOnly = false;  // only calls that pass a buffer
};

// Object handle (0 for every object) and attribute type.
using AttributeKey = std::pair<CK_OBJECT_HANDLE, CK_ATTRIBUTE_TYPE>;

struct Settings {
    std::string targetPath = kSoftHsm;
    std::optional<std::string> manufacturer;
    std::optional<std::string> description;
    bool gemaltoQuirk = false;
    tolvane_testing::Injections injections;
    bool pinpad = false;
    std::string keypadUserPin;
    std::string keypadSoPin;
    std::string keypadNewPin;
    Cardloft::Core::tSPEDlgAction dialogAction = 0;
    bool hideRealSlots = false;
    std::vector<OwnSlot> slots;
    long growSlotList = 0;
    std::deque<CK_SLOT_ID> events;
    std::map<AttributeKey, AttributeAnswer> attributes;
    std::optional<CK_RV> batchAnswer;
    bool findByLabel = false;
    bool recordSign = false;
    bool recordOpened = false;
    bool recordPins = false;
    // Called inside C_Login before the login is forwarded (TolvaneTestP11_SetLoginHook).
    void (*loginHook)(void*) = nullptr;
    void* loginHookContext = nullptr;
    bool recordTemplates = false;
    bool bindIds = false;
    std::optional<std::vector<unsigned char>> signAnswer;
    std::vector<CK_MECHANISM_TYPE> hiddenMechanisms;
    std::map<std::string, std::vector<unsigned char>> tokenInfo;  // field name -> bytes
    bool tokenRemoved = false;
    long callDelay = 0;  // microseconds
};

struct State {
    std::mutex mutex;
    Settings settings;
    std::vector<std::string> calls;
    Cardloft::Core::SPEDlgImpl* dialog = nullptr;
    // The pairs C_GetReaderCardPair hands out, each with the function that
    // takes a level of its lock for the caller (none: handed out as it is).
    struct Pair {
        Cardloft::Core::ReaderCardPair* pair = nullptr;
        void (*lock)(void*) = nullptr;
    };
    std::map<CK_SLOT_ID, Pair> pairs;
    // Vendor-defined attributes of the objects created through this module;
    // forgotten when the module is initialised or finalised.
    std::map<AttributeKey, std::vector<unsigned char>> vendorAttributes;
    // The handles a search found, in label order, per session.
    std::map<CK_SESSION_HANDLE, std::deque<CK_OBJECT_HANDLE>> ordered;
    void* targetHandle = nullptr;
    CK_FUNCTION_LIST_PTR target = nullptr;
    // What the module does per function; `list`, the list handed out, enters
    // each through a CallScope.
    CK_FUNCTION_LIST behaviour{};
    CK_FUNCTION_LIST list{};

    ~State() {
        if (targetHandle)
            dlclose(targetHandle);
    }
};

State& S() {
    static State state;
    return state;
}

// Threads inside the module, and the calls that began while another thread
// was inside. A call the module makes into itself (C_PINPadPseudoLogin
// showing the notice, which may call again) is not a second thread.
std::atomic<int> g_threadsInside{0};
std::atomic<unsigned long> g_overlaps{0};
thread_local int t_depth = 0;

long CallDelay() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings.callDelay;
}

// Held by every entry into the module for the whole call.
class CallScope {
public:
    CallScope() {
        if (t_depth++ != 0)
            return;
        if (g_threadsInside.fetch_add(1) != 0)
            ++g_overlaps;
        if (const long delay = CallDelay(); delay > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
    }
    ~CallScope() {
        if (--t_depth == 0)
            g_threadsInside.fetch_sub(1);
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// The real module, loaded on first use.
CK_FUNCTION_LIST_PTR Target() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.target)
        return s.target;
    if (s.settings.targetPath.empty() || s.settings.targetPath[0] != '/')
        return nullptr;
    void* handle = dlopen(s.settings.targetPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (!getList || getList(&list) != CKR_OK || !list) {
        dlclose(handle);
        return nullptr;
    }
    s.targetHandle = handle;
    s.target = list;
    return list;
}

// Records the call and answers an injected return value, if one is due.
std::optional<CK_RV> Intercept(const char* name, const std::string& detail = std::string()) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back(detail.empty() ? std::string(name) : std::string(name) + " " + detail);
    return tolvane_testing::InjectionDue(s.settings.injections, name);
}

std::string PinDetail(CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    return pin ? "pin=" + std::to_string(length) : std::string("pin=null");
}

std::optional<OwnSlot> FindOwnSlot(CK_SLOT_ID id) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const OwnSlot& slot : s.settings.slots)
        if (slot.id == id)
            return slot;
    return std::nullopt;
}

void Pad(unsigned char* field, size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

template <size_t I, auto Member, class... A>
CK_RV Forward(A... args) {
    if (auto injected = Intercept(kNames[I]))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    return (target->*Member)(args...);
}

template <size_t I, auto Member, class... A>
constexpr auto MakeForward(CK_RV (*CK_FUNCTION_LIST::*)(A...)) {
    return &Forward<I, Member, A...>;
}

template <auto Member, class... A>
CK_RV Enter(A... args) {
    CallScope scope;
    return (S().behaviour.*Member)(args...);
}

template <auto Member, class... A>
constexpr auto MakeEnter(CK_RV (*CK_FUNCTION_LIST::*)(A...)) {
    return &Enter<Member, A...>;
}

// ---- the functions with behaviour of their own ----

void ForgetVendorAttributes() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.vendorAttributes.clear();
}

CK_RV Initialize(void* args) {
    if (auto injected = Intercept("C_Initialize", args ? "args=set" : "args=null"))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    CK_RV rv = target->C_Initialize(args);
    if (rv == CKR_OK)
        ForgetVendorAttributes();  // the real module numbers its objects anew
    return rv;
}

CK_RV Finalize(void* reserved) {
    if (auto injected = Intercept("C_Finalize"))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    ForgetVendorAttributes();
    return target->C_Finalize(reserved);
}

CK_RV GetInfo(CK_INFO_PTR info) {
    if (auto injected = Intercept("C_GetInfo"))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    CK_RV rv = target->C_GetInfo(info);
    if (rv != CKR_OK || !info)
        return rv;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.settings.manufacturer)
        Pad(info->manufacturerID, sizeof info->manufacturerID, *s.settings.manufacturer);
    if (s.settings.description)
        Pad(info->libraryDescription, sizeof info->libraryDescription, *s.settings.description);
    return rv;
}

// The real slots (unless hidden) followed by the module's own.
CK_RV SlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (!count)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> slots;
    State& s = S();
    bool hide;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        hide = s.settings.hideRealSlots;
    }
    if (!hide) {
        CK_FUNCTION_LIST_PTR target = Target();
        if (!target)
            return CKR_GENERAL_ERROR;
        CK_ULONG n = 0;
        CK_RV rv = target->C_GetSlotList(tokenPresent, nullptr, &n);
        if (rv != CKR_OK)
            return rv;
        slots.resize(n);
        rv = target->C_GetSlotList(tokenPresent, slots.data(), &n);
        if (rv != CKR_OK)
            return rv;
        slots.resize(n);
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const OwnSlot& slot : s.settings.slots)
        if (!tokenPresent || slot.state == SlotState::Present)
            slots.push_back(slot.id);
    if (!list) {
        *count = slots.size();
        return CKR_OK;
    }
    if (s.settings.growSlotList != 0) {
        if (s.settings.growSlotList > 0)
            --s.settings.growSlotList;
        *count = std::max<CK_ULONG>(*count, slots.size()) + 1;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (*count < slots.size()) {
        *count = slots.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(slots.begin(), slots.end(), list);
    *count = slots.size();
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (auto injected = Intercept("C_GetSlotList", list ? "list" : "size"))
        return *injected;
    return SlotList(tokenPresent, list, count);
}

bool TokenRemoved() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings.tokenRemoved;
}

// The configured token-information fields over what the real module said.
void OverrideTokenInfo(CK_TOKEN_INFO& info, const std::map<std::string, std::vector<unsigned char>>& fields) {
    for (const auto& [name, bytes] : fields) {
        unsigned char* field = nullptr;
        size_t size = 0;
        if (name == "label") {
            field = info.label;
            size = sizeof info.label;
        } else if (name == "manufacturer") {
            field = info.manufacturerID;
            size = sizeof info.manufacturerID;
        } else if (name == "model") {
            field = info.model;
            size = sizeof info.model;
        } else if (name == "serial") {
            field = info.serialNumber;
            size = sizeof info.serialNumber;
        }
        if (!field)
            continue;
        std::memset(field, ' ', size);
        std::memcpy(field, bytes.data(), std::min(size, bytes.size()));
    }
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    if (auto injected = Intercept("C_GetSlotInfo"))
        return *injected;
    if (std::optional<OwnSlot> own = FindOwnSlot(slot)) {
        if (!info)
            return CKR_ARGUMENTS_BAD;
        Pad(info->slotDescription, sizeof info->slotDescription, own->description);
        Pad(info->manufacturerID, sizeof info->manufacturerID, "Tolvane test");
        info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (own->state == SlotState::Empty ? 0 : CKF_TOKEN_PRESENT);
        info->hardwareVersion = {1, 0};
        info->firmwareVersion = {1, 0};
        return CKR_OK;
    }
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    CK_RV rv = target->C_GetSlotInfo(slot, info);
    if (rv == CKR_OK && TokenRemoved())
        info->flags &= ~CKF_TOKEN_PRESENT;
    return rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (auto injected = Intercept("C_GetTokenInfo"))
        return *injected;
    if (std::optional<OwnSlot> own = FindOwnSlot(slot)) {
        if (own->state == SlotState::Empty)
            return CKR_TOKEN_NOT_PRESENT;
        if (own->state == SlotState::Unrecognized)
            return CKR_TOKEN_NOT_RECOGNIZED;
        if (!info)
            return CKR_ARGUMENTS_BAD;
        *info = CK_TOKEN_INFO{};
        Pad(info->label, sizeof info->label, "test card");
        Pad(info->manufacturerID, sizeof info->manufacturerID, "Tolvane test");
        Pad(info->model, sizeof info->model, "synthetic");
        Pad(info->serialNumber, sizeof info->serialNumber, std::to_string(slot));
        Pad(info->utcTime, sizeof info->utcTime, "");
        info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
        return CKR_OK;
    }
    if (TokenRemoved())
        return CKR_TOKEN_NOT_PRESENT;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    CK_RV rv = target->C_GetTokenInfo(slot, info);
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (rv == CKR_OK && s.settings.pinpad)
        info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    if (rv == CKR_OK)
        OverrideTokenInfo(*info, s.settings.tokenInfo);
    return rv;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
    if (auto injected = Intercept("C_OpenSession"))
        return *injected;
    if (!FindOwnSlot(slot) && TokenRemoved())
        return CKR_TOKEN_NOT_PRESENT;
    CK_FUNCTION_LIST_PTR target = Target();
    const CK_RV rv = target ? target->C_OpenSession(slot, flags, application, notify, session) : CKR_GENERAL_ERROR;
    if (rv == CKR_OK) {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.settings.recordOpened)
            s.calls.push_back("opened");
    }
    return rv;
}

// The PIN "typed on the keypad" for a null PIN on a PIN-pad token.
std::string KeypadPin(const std::string Settings::*which) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings.pinpad ? s.settings.*which : std::string();
}

bool PinPad() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings.pinpad;
}

CK_UTF8CHAR_PTR Bytes(std::string& text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(text.data());
}

// A null PIN on a PIN-pad token stands for the one "typed on the keypad":
// `typed` holds it while the call runs.
void TypeOnKeypad(CK_UTF8CHAR_PTR& pin, CK_ULONG& length, std::string Settings::*which, std::string& typed) {
    if (pin || !PinPad())
        return;
    typed = KeypadPin(which);
    pin = Bytes(typed);
    length = typed.size();
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    std::string detail = "user=" + std::to_string(user) + " " + PinDetail(pin, length);
    void (*hook)(void*) = nullptr;
    void* hookContext = nullptr;
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.settings.recordPins && pin)
            detail += " value=" + std::string(reinterpret_cast<const char*>(pin), length);
        hook = s.settings.loginHook;
        hookContext = s.settings.loginHookContext;
    }
    if (auto injected = Intercept("C_Login", detail))
        return *injected;
    if (hook)
        hook(hookContext);
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    std::string typed;
    TypeOnKeypad(pin, length, user == CKU_SO ? &Settings::keypadSoPin : &Settings::keypadUserPin, typed);
    CK_RV rv = target->C_Login(session, user, pin, length);
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.settings.gemaltoQuirk && user == CKU_SO && rv == CKR_PIN_INCORRECT)
        rv = CKR_USER_NOT_LOGGED_IN;
    return rv;
}

CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG length, CK_UTF8CHAR_PTR label) {
    std::string labelText = label ? std::string(reinterpret_cast<const char*>(label), 32) : std::string("null");
    if (auto injected = Intercept("C_InitToken", PinDetail(pin, length) + " label=[" + labelText + "]"))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    std::string typed;
    TypeOnKeypad(pin, length, &Settings::keypadSoPin, typed);
    return target->C_InitToken(slot, pin, length, label);
}

CK_RV InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    if (auto injected = Intercept("C_InitPIN", PinDetail(pin, length)))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    std::string typed;
    TypeOnKeypad(pin, length, &Settings::keypadNewPin, typed);
    return target->C_InitPIN(session, pin, length);
}

CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength) {
    if (auto injected =
            Intercept("C_SetPIN", "old" + PinDetail(oldPin, oldLength) + " new" + PinDetail(newPin, newLength)))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    std::string typedOld, typedNew;
    TypeOnKeypad(oldPin, oldLength, &Settings::keypadUserPin, typedOld);
    TypeOnKeypad(newPin, newLength, &Settings::keypadNewPin, typedNew);
    return target->C_SetPIN(session, oldPin, oldLength, newPin, newLength);
}

// ---- attributes ----

bool IsVendorDefined(CK_ATTRIBUTE_TYPE type) {
    return (type & CKA_VENDOR_DEFINED) != 0;
}

// The template without its vendor-defined attributes, which go to `vendor`.
std::vector<CK_ATTRIBUTE> SplitTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                                        std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>>& vendor) {
    std::vector<CK_ATTRIBUTE> kept;
    for (CK_ULONG i = 0; attributes && i < count; ++i) {
        if (!IsVendorDefined(attributes[i].type)) {
            kept.push_back(attributes[i]);
            continue;
        }
        const auto* bytes = static_cast<const unsigned char*>(attributes[i].pValue);
        vendor.emplace_back(
            attributes[i].type,
            bytes ? std::vector<unsigned char>(bytes, bytes + attributes[i].ulValueLen) : std::vector<unsigned char>());
    }
    return kept;
}

void KeepVendorAttributes(CK_OBJECT_HANDLE object,
                          const std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>>& vendor) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [type, value] : vendor)
        s.vendorAttributes[{object, type}] = value;
}

std::string HexOf(const unsigned char* data, size_t length);

// " 0xTYPE" per entry of a template, in its order; with the values
// " 0xTYPE=HEX" (the value as sent).
std::string TemplateDetail(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool values) {
    std::string detail;
    char type[32];
    for (CK_ULONG i = 0; attributes && i < count; ++i) {
        std::snprintf(type, sizeof type, values ? " 0x%lx=" : " 0x%lx", attributes[i].type);
        detail += type;
        if (values && attributes[i].pValue)
            detail += HexOf(static_cast<const unsigned char*>(attributes[i].pValue), attributes[i].ulValueLen);
    }
    return detail;
}

std::string TypeDetail(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    return TemplateDetail(attributes, count, false);
}

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    if (auto injected = Intercept("C_CreateObject", TypeDetail(attributes, count).substr(1)))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>> vendor;
    std::vector<CK_ATTRIBUTE> kept = SplitTemplate(attributes, count, vendor);
    CK_RV rv = target->C_CreateObject(session, kept.data(), kept.size(), object);
    if (rv == CKR_OK && object)
        KeepVendorAttributes(*object, vendor);
    return rv;
}

std::string KeyPairDetail(CK_MECHANISM_PTR mechanism, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                          const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount) {
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.settings.recordTemplates)
            return std::string();
    }
    char mech[32];
    std::snprintf(mech, sizeof mech, "mech=0x%lx", mechanism ? mechanism->mechanism : 0UL);
    return std::string(mech) + " public" + TemplateDetail(publicTemplate, publicCount, true) + " private" +
           TemplateDetail(privateTemplate, privateCount, true);
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    if (auto injected = Intercept("C_GenerateKeyPair",
                                  KeyPairDetail(mechanism, publicTemplate, publicCount, privateTemplate, privateCount)))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>> publicVendor, privateVendor;
    std::vector<CK_ATTRIBUTE> publicKept = SplitTemplate(publicTemplate, publicCount, publicVendor);
    std::vector<CK_ATTRIBUTE> privateKept = SplitTemplate(privateTemplate, privateCount, privateVendor);
    static unsigned long long boundIds = 0;
    unsigned char id[8];
    auto hasId = [](const std::vector<CK_ATTRIBUTE>& kept) {
        return std::any_of(kept.begin(), kept.end(), [](const CK_ATTRIBUTE& a) { return a.type == CKA_ID; });
    };
    bool bind = false;
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        bind = s.settings.bindIds && !hasId(publicKept) && !hasId(privateKept);
        if (bind) {
            const unsigned long long value = ++boundIds;
            for (size_t i = 0; i < sizeof id; ++i)
                id[i] = static_cast<unsigned char>(value >> (8 * (sizeof id - 1 - i)));
        }
    }
    if (bind) {
        publicKept.push_back({CKA_ID, id, sizeof id});
        privateKept.push_back({CKA_ID, id, sizeof id});
    }
    CK_RV rv = target->C_GenerateKeyPair(session, mechanism, publicKept.data(), publicKept.size(), privateKept.data(),
                                         privateKept.size(), publicKey, privateKey);
    if (rv == CKR_OK && publicKey && privateKey) {
        KeepVendorAttributes(*publicKey, publicVendor);
        KeepVendorAttributes(*privateKey, privateVendor);
    }
    return rv;
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    if (auto injected = Intercept("C_DestroyObject"))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    CK_RV rv = target->C_DestroyObject(session, object);
    if (rv == CKR_OK) {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto it = s.vendorAttributes.begin(); it != s.vendorAttributes.end();)
            it = it->first.first == object ? s.vendorAttributes.erase(it) : std::next(it);
    }
    return rv;
}

// What this module answers for the attribute instead of the real module:
// a configured answer (for the object, else for every object), else a kept
// vendor-defined value.
std::optional<AttributeAnswer> OwnAnswer(CK_OBJECT_HANDLE object, const CK_ATTRIBUTE& attribute) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (CK_OBJECT_HANDLE which : {object, CK_OBJECT_HANDLE(0)}) {
        auto found = s.settings.attributes.find({which, attribute.type});
        if (found != s.settings.attributes.end() && (!found->second.bufferOnly || attribute.pValue))
            return found->second;
    }
    auto kept = s.vendorAttributes.find({object, attribute.type});
    if (kept != s.vendorAttributes.end()) {
        AttributeAnswer answer;
        answer.value = kept->second;
        return answer;
    }
    return std::nullopt;
}

// The length rules of C_GetAttributeValue (PKCS#11 v2.40 section 5.7).
CK_RV Answer(const AttributeAnswer& answer, CK_ATTRIBUTE& attribute) {
    if (!answer.value) {
        attribute.ulValueLen = answer.length;
        return answer.rv;
    }
    const std::vector<unsigned char>& value = *answer.value;
    if (!attribute.pValue) {
        attribute.ulValueLen = value.size();
        return CKR_OK;
    }
    if (attribute.ulValueLen < value.size()) {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!value.empty())
        std::memcpy(attribute.pValue, value.data(), value.size());
    attribute.ulValueLen = value.size();
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
    std::string detail = "obj=" + std::to_string(object);
    char entry[48];
    for (CK_ULONG i = 0; attributes && i < count; ++i) {
        std::snprintf(entry, sizeof entry, " 0x%lx %s", attributes[i].type, attributes[i].pValue ? "read" : "size");
        detail += entry;
    }
    if (auto injected = Intercept("C_GetAttributeValue", detail))
        return *injected;
    if (count > 1) {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.settings.batchAnswer)
            return *s.settings.batchAnswer;
    }
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    std::vector<std::optional<AttributeAnswer>> own;
    bool any = false;
    for (CK_ULONG i = 0; attributes && i < count; ++i) {
        own.push_back(OwnAnswer(object, attributes[i]));
        any = any || own.back();
    }
    if (!any)
        return target->C_GetAttributeValue(session, object, attributes, count);
    // Entry by entry; the first failure is the answer, as every entry is filled.
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_RV rv =
            own[i] ? Answer(*own[i], attributes[i]) : target->C_GetAttributeValue(session, object, &attributes[i], 1);
        if (result == CKR_OK)
            result = rv;
    }
    return result;
}

// ---- searches in label order ----

bool FindByLabel() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings.findByLabel;
}

std::string LabelOf(CK_FUNCTION_LIST_PTR target, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    if (target->C_GetAttributeValue(session, object, &label, 1) != CKR_OK ||
        label.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return std::string();
    std::string text(label.ulValueLen, '\0');
    label.pValue = text.data();
    return target->C_GetAttributeValue(session, object, &label, 1) == CKR_OK ? text : std::string();
}

// The whole search of the real module, sorted by label (stable).
CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    if (auto injected = Intercept("C_FindObjectsInit"))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    CK_RV rv = target->C_FindObjectsInit(session, attributes, count);
    if (rv != CKR_OK || !FindByLabel())
        return rv;
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    while ((rv = target->C_FindObjects(session, batch, 16, &n)) == CKR_OK && n > 0)
        found.insert(found.end(), batch, batch + n);
    target->C_FindObjectsFinal(session);
    if (rv != CKR_OK)
        return rv;
    std::vector<std::pair<std::string, CK_OBJECT_HANDLE>> labelled;
    for (CK_OBJECT_HANDLE object : found)
        labelled.emplace_back(LabelOf(target, session, object), object);
    std::stable_sort(labelled.begin(), labelled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::deque<CK_OBJECT_HANDLE>& list = s.ordered[session];
    list.clear();
    for (const auto& entry : labelled)
        list.push_back(entry.second);
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maximum, CK_ULONG_PTR count) {
    if (auto injected = Intercept("C_FindObjects"))
        return *injected;
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto list = s.ordered.find(session);
        if (list != s.ordered.end()) {
            CK_ULONG n = 0;
            for (; n < maximum && !list->second.empty(); ++n) {
                objects[n] = list->second.front();
                list->second.pop_front();
            }
            *count = n;
            return CKR_OK;
        }
    }
    CK_FUNCTION_LIST_PTR target = Target();
    return target ? target->C_FindObjects(session, objects, maximum, count) : CKR_GENERAL_ERROR;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
    if (auto injected = Intercept("C_FindObjectsFinal"))
        return *injected;
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.ordered.erase(session))
            return CKR_OK;  // the real module's search is over already
    }
    CK_FUNCTION_LIST_PTR target = Target();
    return target ? target->C_FindObjectsFinal(session) : CKR_GENERAL_ERROR;
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, void* reserved) {
    if (auto injected = Intercept("C_WaitForSlotEvent", "flags=" + std::to_string(flags)))
        return *injected;
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.settings.events.empty()) {
            *slot = s.settings.events.front();
            s.settings.events.pop_front();
            return CKR_OK;
        }
        if (flags & CKF_DONT_BLOCK)
            return CKR_NO_EVENT;
    }
    CK_FUNCTION_LIST_PTR target = Target();
    return target ? target->C_WaitForSlotEvent(flags, slot, reserved) : CKR_GENERAL_ERROR;
}

std::string HexOf(const unsigned char* data, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        hex.push_back(kDigits[data[i] >> 4]);
        hex.push_back(kDigits[data[i] & 0x0F]);
    }
    return hex;
}

bool RecordsSign() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings.recordSign;
}

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    std::string detail;
    if (RecordsSign() && mechanism) {
        char text[96];
        std::snprintf(text, sizeof text, "mech=0x%lx", mechanism->mechanism);
        detail = text;
        if (mechanism->pParameter && mechanism->ulParameterLen == sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
            const auto* pss = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(mechanism->pParameter);
            std::snprintf(text, sizeof text, " hash=0x%lx mgf=%lu salt=%lu", pss->hashAlg, pss->mgf, pss->sLen);
            detail += text;
        }
    }
    if (auto injected = Intercept("C_SignInit", detail))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    return target ? target->C_SignInit(session, mechanism, key) : CKR_GENERAL_ERROR;
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength) {
    const std::string detail = RecordsSign() && data ? "data=" + HexOf(data, dataLength) : std::string();
    if (auto injected = Intercept("C_Sign", detail))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    std::optional<std::vector<unsigned char>> answer;
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        answer = s.settings.signAnswer;
    }
    if (!answer)
        return target->C_Sign(session, data, dataLength, signature, signatureLength);
    if (!signatureLength)
        return CKR_ARGUMENTS_BAD;
    if (!signature) {
        *signatureLength = answer->size();
        return CKR_OK;
    }
    if (*signatureLength < answer->size()) {
        *signatureLength = answer->size();
        return CKR_BUFFER_TOO_SMALL;
    }
    // The real module signs so that the operation ends as it would.
    std::vector<unsigned char> real(512);
    CK_ULONG realLength = real.size();
    CK_RV rv = target->C_Sign(session, data, dataLength, real.data(), &realLength);
    if (rv != CKR_OK)
        return rv;
    std::copy(answer->begin(), answer->end(), signature);
    *signatureLength = answer->size();
    return CKR_OK;
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    if (auto injected = Intercept("C_GetMechanismList"))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    if (!count)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    CK_RV rv = target->C_GetMechanismList(slot, nullptr, &n);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_MECHANISM_TYPE> all(n);
    rv = target->C_GetMechanismList(slot, all.data(), &n);
    if (rv != CKR_OK)
        return rv;
    all.resize(n);
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (CK_MECHANISM_TYPE hidden : s.settings.hiddenMechanisms)
            all.erase(std::remove(all.begin(), all.end(), hidden), all.end());
    }
    if (!list) {
        *count = all.size();
        return CKR_OK;
    }
    if (*count < all.size()) {
        *count = all.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(all.begin(), all.end(), list);
    *count = all.size();
    return CKR_OK;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (auto injected = Intercept("C_GetFunctionList"))
        return *injected;
    if (!list)
        return CKR_ARGUMENTS_BAD;
    *list = &S().list;
    return CKR_OK;
}

void FillFunctionList(CK_FUNCTION_LIST& list) {
    list.version = {2, 40};
#define TEST_P11_FORWARD(name) list.name = MakeForward<k_##name, &CK_FUNCTION_LIST::name>(&CK_FUNCTION_LIST::name);
    TOLVANE_PKCS11_FUNCTIONS(TEST_P11_FORWARD)
#undef TEST_P11_FORWARD
    list.C_GetFunctionList = GetFunctionList;
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_CreateObject = CreateObject;
    list.C_GenerateKeyPair = GenerateKeyPair;
    list.C_DestroyObject = DestroyObject;
    list.C_GetAttributeValue = GetAttributeValue;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_GetInfo = GetInfo;
    list.C_GetSlotList = GetSlotList;
    list.C_GetSlotInfo = GetSlotInfo;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_OpenSession = OpenSession;
    list.C_Login = Login;
    list.C_InitToken = InitToken;
    list.C_InitPIN = InitPIN;
    list.C_SetPIN = SetPIN;
    list.C_WaitForSlotEvent = WaitForSlotEvent;
    list.C_SignInit = SignInit;
    list.C_Sign = Sign;
    list.C_GetMechanismList = GetMechanismList;
}

// The list handed out: every function through a CallScope.
void FillEntries(CK_FUNCTION_LIST& list) {
    list.version = {2, 40};
#define TEST_P11_ENTER(name) list.name = MakeEnter<&CK_FUNCTION_LIST::name>(&CK_FUNCTION_LIST::name);
    TOLVANE_PKCS11_FUNCTIONS(TEST_P11_ENTER)
#undef TEST_P11_ENTER
}

// ---- configuration ----

std::optional<CK_RV> ParseNumber(const std::string& text) {
    std::optional<unsigned long long> value = tolvane_testing::SettingNumber(text);
    return value ? std::optional<CK_RV>(static_cast<CK_RV>(*value)) : std::nullopt;
}

std::optional<std::vector<unsigned char>> ParseHex(const std::string& text) {
    std::vector<unsigned char> bytes;
    if (text == "-")
        return bytes;
    if (text.size() % 2 != 0)
        return std::nullopt;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (*end)
            return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return bytes;
}

// attribute OBJ TYPE value HEX | attribute OBJ TYPE rv RV [LEN] [buffer]
bool ApplyAttribute(Settings& settings, std::istringstream& in) {
    std::string object, type, kind;
    in >> object >> type >> kind;
    auto handle = object == "*" ? std::optional<CK_RV>(0) : ParseNumber(object);
    auto attributeType = ParseNumber(type);
    if (!handle || !attributeType)
        return false;
    AttributeAnswer answer;
    if (kind == "value") {
        std::string hex;
        in >> hex;
        answer.value = ParseHex(hex);
        if (!answer.value)
            return false;
    } else if (kind == "rv") {
        std::string rv, word;
        in >> rv;
        auto value = ParseNumber(rv);
        if (!value)
            return false;
        answer.rv = *value;
        while (in >> word) {
            if (word == "buffer") {
                answer.bufferOnly = true;
            } else if (word != "unavailable") {
                auto length = ParseNumber(word);
                if (!length)
                    return false;
                answer.length = *length;
            }
        }
    } else {
        return false;
    }
    settings.attributes[{*handle, *attributeType}] = answer;
    return true;
}

bool ApplySetting(Settings& settings, const std::string& line) {
    std::istringstream in(line);
    std::string key;
    if (!(in >> key))
        return true;  // an empty line
    if (key == "reset") {
        settings = Settings();
    } else if (key == "target") {
        std::string path = tolvane_testing::RestOfLine(in);
        if (path.empty() || path[0] != '/')
            return false;
        settings.targetPath = path;
    } else if (key == "identity") {
        std::string which;
        in >> which;
        if (which == "cardloft") {
            settings.manufacturer = "Q. EL";
            settings.description = "QEL Cardloft PKCS#11 Library";
        } else if (which == "gemalto") {
            settings.manufacturer = "Gemalto";
            settings.description = "Tolvane test module";
            settings.gemaltoQuirk = true;
        } else if (which == "other") {
            settings.manufacturer = "Tolvane Test Vendor";
            settings.description = "Tolvane test module";
        } else {
            return false;
        }
    } else if (key == "manufacturer") {
        settings.manufacturer = tolvane_testing::RestOfLine(in);
    } else if (key == "description") {
        settings.description = tolvane_testing::RestOfLine(in);
    } else if (key == "inject") {
        return tolvane_testing::ParseInjection(in, settings.injections);
    } else if (key == "pinpad") {
        std::string user, so, next;
        in >> user >> so >> next;
        if (user == "off") {
            settings.pinpad = false;
        } else {
            settings.pinpad = true;
            settings.keypadUserPin = user;
            settings.keypadSoPin = so;
            settings.keypadNewPin = next;
        }
    } else if (key == "dialog-action") {
        if (!(in >> settings.dialogAction))
            return false;
    } else if (key == "gemalto-quirk") {
        settings.gemaltoQuirk = true;
    } else if (key == "hide-real-slots") {
        settings.hideRealSlots = true;
    } else if (key == "slot") {
        std::string id, state;
        in >> id >> state;
        auto value = ParseNumber(id);
        if (!value)
            return false;
        SlotState slotState;
        if (state == "empty")
            slotState = SlotState::Empty;
        else if (state == "unrecognized")
            slotState = SlotState::Unrecognized;
        else if (state == "present")
            slotState = SlotState::Present;
        else
            return false;
        settings.slots.push_back(OwnSlot{*value, slotState, tolvane_testing::RestOfLine(in)});
    } else if (key == "grow-slot-list") {
        if (!(in >> settings.growSlotList))
            return false;
    } else if (key == "attribute") {
        return ApplyAttribute(settings, in);
    } else if (key == "attribute-batch") {
        std::string rv;
        in >> rv;
        auto value = ParseNumber(rv);
        if (!value)
            return false;
        settings.batchAnswer = *value;
    } else if (key == "find-order") {
        std::string order;
        in >> order;
        if (order != "label")
            return false;
        settings.findByLabel = true;
    } else if (key == "record-pins") {
        settings.recordPins = true;
    } else if (key == "record-opened") {
        settings.recordOpened = true;
    } else if (key == "record-sign") {
        settings.recordSign = true;
    } else if (key == "record-templates") {
        settings.recordTemplates = true;
    } else if (key == "bind-ids") {
        settings.bindIds = true;
    } else if (key == "sign-answer") {
        std::string hex;
        in >> hex;
        std::vector<unsigned char> bytes;
        if (hex.size() % 2 != 0)
            return false;
        for (size_t i = 0; i < hex.size(); i += 2) {
            auto value = ParseNumber("0x" + hex.substr(i, 2));
            if (!value)
                return false;
            bytes.push_back(static_cast<unsigned char>(*value));
        }
        settings.signAnswer = bytes;
    } else if (key == "hide-mechanism") {
        std::string mechanism;
        in >> mechanism;
        auto value = ParseNumber(mechanism);
        if (!value)
            return false;
        settings.hiddenMechanisms.push_back(*value);
    } else if (key == "token-info") {
        std::string field, hex;
        in >> field >> hex;
        auto bytes = ParseHex(hex);
        if (!bytes || (field != "label" && field != "manufacturer" && field != "model" && field != "serial"))
            return false;
        settings.tokenInfo[field] = *bytes;
    } else if (key == "token-removed") {
        std::string state;
        in >> state;
        if (state != "on" && state != "off")
            return false;
        settings.tokenRemoved = state == "on";
    } else if (key == "call-delay") {
        if (!(in >> settings.callDelay) || settings.callDelay < 0)
            return false;
    } else if (key == "event") {
        std::string id;
        in >> id;
        auto value = ParseNumber(id);
        if (!value)
            return false;
        settings.events.push_back(*value);
    } else {
        return false;
    }
    return true;
}

// Closes every session of the real module's slots: a pulled token takes
// its sessions with it.
void CloseRealSessions(CK_FUNCTION_LIST_PTR target) {
    CK_ULONG count = 0;
    if (!target || target->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK)
        return;
    std::vector<CK_SLOT_ID> slots(count);
    if (target->C_GetSlotList(CK_FALSE, slots.data(), &count) != CKR_OK)
        return;
    for (CK_ULONG i = 0; i < count; ++i)
        target->C_CloseAllSessions(slots[i]);
}

int ApplySettings(const char* text, bool& pulled);

int Configure(const char* text) {
    bool pulled = false;
    const int result = ApplySettings(text, pulled);
    if (result == 0 && pulled) {
        CK_FUNCTION_LIST_PTR target;
        {
            std::lock_guard<std::mutex> lock(S().mutex);
            target = S().target;
        }
        CloseRealSessions(target);
    }
    return result;
}

int ApplySettings(const char* text, bool& pulled) {
    if (!text)
        return -1;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Settings settings = s.settings;
    bool reset = false;
    for (const std::string& line : tolvane_testing::SettingLines(text)) {
        if (!ApplySetting(settings, line))
            return -1;
        if (line.rfind("reset", 0) == 0)
            reset = true;
    }
    if (settings.targetPath != s.settings.targetPath && s.target)
        return -1;  // the real module is loaded already
    pulled = settings.tokenRemoved && !s.settings.tokenRemoved;
    s.settings = settings;
    if (reset) {
        s.calls.clear();
        s.ordered.clear();
        g_overlaps = 0;
    }
    return 0;
}

__attribute__((constructor)) void ConfigureFromEnvironment() {
    FillFunctionList(S().behaviour);
    FillEntries(S().list);
    if (const char* text = std::getenv("TOLVANE_TEST_P11_CONFIG"))
        Configure(text);
}

}  // namespace

#ifndef TEST_P11_NOT_A_MODULE
TEST_P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return GetFunctionList(list);
}
#endif

// ---- the card-management product's vendor functions ----

#ifndef TEST_P11_NO_VENDOR_FUNCTIONS

TEST_P11_EXPORT CK_RV C_GetSlotListEx(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count, CK_BBOOL flag) {
    CallScope scope;
    std::string detail = std::string(list ? "list" : "size") + " flag=" + std::to_string(flag);
    if (auto injected = Intercept("C_GetSlotListEx", detail))
        return *injected;
    return SlotList(tokenPresent, list, count);
}

TEST_P11_EXPORT CK_RV C_PINPadPseudoLogin(CK_SESSION_HANDLE session) {
    CallScope scope;
    if (auto injected = Intercept("C_PINPadPseudoLogin"))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    State& s = S();
    Cardloft::Core::SPEDlgImpl* dialog;
    Cardloft::Core::tSPEDlgAction action;
    std::string pin;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        dialog = s.dialog;
        action = s.settings.dialogAction;
        pin = s.settings.keypadUserPin;
    }
    // The notice is up while the keypad collects the PIN.
    if (dialog)
        dialog->Create(action, 0, nullptr);
    CK_RV rv = target->C_Login(session, CKU_USER, Bytes(pin), pin.size());
    if (dialog)
        dialog->Destroy();
    return rv;
}

TEST_P11_EXPORT CK_RV C_GetReaderCardPair(CK_SLOT_ID slot, Cardloft::Core::ReaderCardPair** pair) {
    CallScope scope;
    if (auto injected = Intercept("C_GetReaderCardPair", "slot=" + std::to_string(slot)))
        return *injected;
    if (!pair)
        return CKR_ARGUMENTS_BAD;
    State& s = S();
    State::Pair handed;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto found = s.pairs.find(slot);
        if (found == s.pairs.end())
            return CKR_FUNCTION_FAILED;
        handed = found->second;
    }
    // As the card-management product's module does: the caller gets one
    // level of the pair's lock, which it gives back with Unlock. Taken
    // outside the module's own mutex, since another thread may hold the
    // pair while it calls the module.
    if (handed.lock)
        handed.lock(handed.pair);
    *pair = handed.pair;
    return CKR_OK;
}

// Deletes every object that shares the object's CKA_ID: the key container.
TEST_P11_EXPORT CK_RV C_DeleteContainer(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    CallScope scope;
    if (auto injected = Intercept("C_DeleteContainer"))
        return *injected;
    CK_FUNCTION_LIST_PTR target = Target();
    if (!target)
        return CKR_GENERAL_ERROR;
    CK_ATTRIBUTE id{CKA_ID, nullptr, 0};
    CK_RV rv = target->C_GetAttributeValue(session, object, &id, 1);
    if (rv != CKR_OK)
        return rv;
    std::vector<unsigned char> value(id.ulValueLen);
    id.pValue = value.data();
    if ((rv = target->C_GetAttributeValue(session, object, &id, 1)) != CKR_OK)
        return rv;
    if ((rv = target->C_FindObjectsInit(session, &id, 1)) != CKR_OK)
        return rv;
    std::vector<CK_OBJECT_HANDLE> members;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG found = 0;
    while ((rv = target->C_FindObjects(session, batch, 16, &found)) == CKR_OK && found > 0)
        members.insert(members.end(), batch, batch + found);
    target->C_FindObjectsFinal(session);
    if (rv != CKR_OK)
        return rv;
    for (CK_OBJECT_HANDLE member : members)
        if ((rv = target->C_DestroyObject(session, member)) != CKR_OK)
            return rv;
    return CKR_OK;
}

#ifndef TEST_P11_NO_CORE_DIALOG
TEST_P11_EXPORT CK_RV C_SetCorePINPadDialog(void* implementation) {
    CallScope scope;
    if (auto injected = Intercept("C_SetCorePINPadDialog", implementation ? "set" : "null"))
        return *injected;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.dialog = static_cast<Cardloft::Core::SPEDlgImpl*>(implementation);
    return CKR_OK;
}
#endif

#endif  // TEST_P11_NO_VENDOR_FUNCTIONS

// ---- control ----

// Applies settings (see the top of this file); 0, or -1 (and nothing
// changed) for a setting it does not understand.
TEST_P11_EXPORT int TolvaneTestP11_Configure(const char* text) {
    return Configure(text);
}

// The calls received since the last reset, one per line ("C_Login user=1
// pin=4"); returns the size the text needs with its terminator and copies it
// when `size` is enough.
TEST_P11_EXPORT size_t TolvaneTestP11_Calls(char* out, size_t size) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return tolvane_testing::CopyCallRecord(s.calls, out, size);
}

// The calls that began while another thread was inside the module, since
// the last reset.
TEST_P11_EXPORT unsigned long TolvaneTestP11_Overlaps() {
    return g_overlaps;
}

// A function that C_Login calls (on the caller's thread, after recording
// the call and before forwarding the login) until the next reset.
TEST_P11_EXPORT void TolvaneTestP11_SetLoginHook(void (*hook)(void*), void* context) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings.loginHook = hook;
    s.settings.loginHookContext = context;
}

// A reader/card pair that C_GetReaderCardPair hands out for the slot (null
// removes it), after `lock` (when given) took a level of its lock: the
// module carries no card core of its own to call the pair's Lock with.
TEST_P11_EXPORT void TolvaneTestP11_SetReaderCardPair(unsigned long slot, void* pair, void (*lock)(void*)) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (pair)
        s.pairs[slot] = State::Pair{static_cast<Cardloft::Core::ReaderCardPair*>(pair), lock};
    else
        s.pairs.erase(slot);
}
