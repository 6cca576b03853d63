// A PKCS#11 module for the fuzz targets of the access layer: one slot with a
// token, and answers taken from a script that the target sets
// (FuzzP11_SetScript) - return values, reported lengths and value bytes,
// also ones a sound module would not give (lengths beyond the buffer,
// unavailable lengths with CKR_OK, refusals with lengths). It never writes
// beyond a buffer it is given.
// - The object loader's target: C_FindObjects and C_GetAttributeValue. When
//   the script runs out, attributes are unknown (CKR_ATTRIBUTE_TYPE_INVALID)
//   and searches find nothing more.
// - The card's target: C_GetTokenInfo (flags), C_GetSessionInfo (state and
//   flags), sessions, the login and PIN functions and signing, each with a
//   return value from the script; when it runs out, they succeed. An
//   observer that the target installs (FuzzP11_SetObserver) sees the token
//   flags it answered and every call of the login and PIN functions with its
//   user type, whether its PIN was null, and its answer.
// - The card extensions' target: with a reader/card pair of the target's
//   own installed (FuzzP11_SetCardloftPair), the module reports the
//   card-management product's identity and hands the pair out through the
//   product's vendor function C_GetReaderCardPair, locked with the target's
//   lock function as the product's module does.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "p11-kit/pkcs11.h"

#define FUZZ_P11_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const uint8_t* g_script = nullptr;
size_t g_left = 0;

bool Take(uint8_t& byte) {
    if (g_left == 0)
        return false;
    byte = *g_script++;
    --g_left;
    return true;
}

// The return values the script chooses from: mostly CKR_OK.
CK_RV ReturnValue(uint8_t choice) {
    static const CK_RV kOthers[] = {CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL,
                                    CKR_DEVICE_ERROR,        CKR_GENERAL_ERROR,          CKR_SESSION_HANDLE_INVALID,
                                    CKR_ARGUMENTS_BAD,       CKR_FUNCTION_FAILED,        0x1B0};
    if (choice < 192)
        return CKR_OK;
    return kOthers[choice % (sizeof kOthers / sizeof kOthers[0])];
}

// One template entry: a return value, a length mode and value bytes.
CK_RV AnswerOne(CK_ATTRIBUTE& attribute) {
    uint8_t choice = 0, mode = 0;
    if (!Take(choice) || !Take(mode)) {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    const CK_RV rv = ReturnValue(choice);
    // The length the module claims: small, 0, unavailable, or very long.
    CK_ULONG claimed;
    switch (mode >> 6) {
    case 0:
        claimed = mode & 0x3F;
        break;
    case 1:
        claimed = (mode & 0x3F) * 64;
        break;
    case 2:
        claimed = (mode & 1) ? CK_UNAVAILABLE_INFORMATION : 0;
        break;
    default:
        claimed = (mode & 1) ? (CK_ULONG(1) << 40) : 8;
        break;
    }
    if (attribute.pValue && rv == CKR_OK) {
        // Value bytes from the script, never more than the buffer holds.
        const size_t room = attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : attribute.ulValueLen;
        const size_t count = claimed < room ? claimed : room;
        auto* out = static_cast<uint8_t*>(attribute.pValue);
        for (size_t i = 0; i < count; ++i) {
            uint8_t byte = 0;
            Take(byte);
            out[i] = byte;
        }
    }
    attribute.ulValueLen = claimed;
    return rv;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; attributes && i < count; ++i) {
        CK_RV rv = AnswerOne(attributes[i]);
        if (result == CKR_OK)
            result = rv;
    }
    return result;
}

CK_ULONG g_found = 0;

CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    g_found = 0;
    return CKR_OK;
}

// Up to the maximum asked for, at most 40 in a search; handles from the script.
CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR handles, CK_ULONG maximum, CK_ULONG_PTR count) {
    uint8_t n = 0;
    *count = 0;
    if (!Take(n) || g_found >= 40)
        return CKR_OK;
    if (n >= 250)
        return CKR_DEVICE_ERROR;
    const CK_ULONG wanted = n % (maximum + 1);
    for (CK_ULONG i = 0; i < wanted; ++i) {
        uint8_t handle = 0;
        Take(handle);
        handles[i] = CK_OBJECT_HANDLE(handle) + 1;
    }
    *count = wanted;
    g_found += wanted;
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE) {
    return CKR_OK;
}

void Pad(unsigned char* field, size_t size, const char* text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::strlen(text) < size ? std::strlen(text) : size);
}

CK_RV Initialize(void*) {
    return CKR_OK;
}
CK_RV Finalize(void*) {
    return CKR_OK;
}
// The target's pair and its lock function (null: not the product's module).
void* g_pair = nullptr;
void (*g_lockPair)(void*) = nullptr;

CK_RV GetInfo(CK_INFO_PTR info) {
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    Pad(info->manufacturerID, sizeof info->manufacturerID, g_pair ? "Q. EL" : "Tolvane fuzz");
    Pad(info->libraryDescription, sizeof info->libraryDescription,
        g_pair ? "QEL Cardloft PKCS#11 Library" : "scripted answers");
    return CKR_OK;
}
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (list) {
        if (*count < 1)
            return CKR_BUFFER_TOO_SMALL;
        list[0] = 1;
    }
    *count = 1;
    return CKR_OK;
}
template <class... A>
CK_RV NotSupported(A...) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

template <class... A>
constexpr auto Stub(CK_RV (*)(A...)) {
    return &NotSupported<A...>;
}

// ---- the card's functions ----

// `detail`: the user type of C_Login, the flags of C_GetTokenInfo.
using Observer = void (*)(const char* function, CK_ULONG detail, bool nullPin, CK_RV rv);
Observer g_observer = nullptr;

CK_RV Observed(const char* function, CK_ULONG detail, bool nullPin, CK_RV rv) {
    if (g_observer)
        g_observer(function, detail, nullPin, rv);
    return rv;
}

// A return value from the script, mostly CKR_OK: the answers of a card
// (wrong, blocked and cancelled PINs, sessions that are gone, states that
// refuse the call) and a value no table knows. CKR_OK when the script ran out.
CK_RV CardAnswer() {
    static const CK_RV kAnswers[] = {CKR_PIN_INCORRECT,      CKR_PIN_LOCKED,
                                     CKR_FUNCTION_CANCELED,  CKR_SESSION_HANDLE_INVALID,
                                     CKR_SESSION_CLOSED,     CKR_DEVICE_REMOVED,
                                     CKR_TOKEN_NOT_PRESENT,  CKR_TOKEN_NOT_RECOGNIZED,
                                     CKR_USER_NOT_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN,
                                     CKR_SESSION_READ_ONLY,  CKR_OPERATION_NOT_INITIALIZED,
                                     CKR_BUFFER_TOO_SMALL,   CKR_DATA_INVALID,
                                     CKR_GENERAL_ERROR,      CKR_ARGUMENTS_BAD,
                                     CKR_PIN_LEN_RANGE,      CKR_SESSION_EXISTS,
                                     CKR_USER_TYPE_INVALID,  0x1B0};
    uint8_t choice = 0;
    if (!Take(choice) || choice < 128)
        return CKR_OK;
    return kAnswers[choice % (sizeof kAnswers / sizeof kAnswers[0])];
}

CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
    const CK_RV rv = CardAnswer();
    if (rv != CKR_OK)
        return rv;
    uint8_t bits = 0;
    Take(bits);
    std::memset(info, 0, sizeof *info);
    Pad(info->label, sizeof info->label, "fuzz");
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Tolvane fuzz");
    Pad(info->model, sizeof info->model, "script");
    Pad(info->serialNumber, sizeof info->serialNumber, "1");
    Pad(info->utcTime, sizeof info->utcTime, "");
    static const CK_FLAGS kFlags[] = {CKF_PROTECTED_AUTHENTICATION_PATH,
                                      CKF_TOKEN_INITIALIZED,
                                      CKF_USER_PIN_INITIALIZED,
                                      CKF_LOGIN_REQUIRED,
                                      CKF_USER_PIN_LOCKED,
                                      CKF_SO_PIN_LOCKED,
                                      CKF_WRITE_PROTECTED,
                                      CKF_RNG};
    for (unsigned i = 0; i < 8; ++i)
        if (bits & (1u << i))
            info->flags |= kFlags[i];
    return Observed("C_GetTokenInfo", info->flags, false, CKR_OK);
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
    const CK_RV rv = CardAnswer();
    if (rv != CKR_OK)
        return rv;
    uint8_t state = 0;
    Take(state);
    std::memset(info, 0, sizeof *info);
    info->slotID = 1;
    // The five states, a value outside them, and the read-write flag.
    info->state = (state & 7) < 5 ? (state & 7) : 0x99;
    info->flags = CKF_SERIAL_SESSION | ((state & 8) ? CKF_RW_SESSION : 0);
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    const CK_RV rv = CardAnswer();
    if (rv == CKR_OK)
        *session = 7;
    return rv;
}
CK_RV CloseSession(CK_SESSION_HANDLE) {
    return CardAnswer();
}

CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG) {
    return Observed("C_Login", user, pin == nullptr, CardAnswer());
}
CK_RV Logout(CK_SESSION_HANDLE) {
    return Observed("C_Logout", 0, false, CardAnswer());
}
CK_RV SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR oldPin, CK_ULONG, CK_UTF8CHAR_PTR newPin, CK_ULONG) {
    return Observed("C_SetPIN", 0, oldPin == nullptr || newPin == nullptr, CardAnswer());
}
CK_RV InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR pin, CK_ULONG) {
    return Observed("C_InitPIN", 0, pin == nullptr, CardAnswer());
}
CK_RV InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR pin, CK_ULONG, CK_UTF8CHAR_PTR) {
    return Observed("C_InitToken", 0, pin == nullptr, CardAnswer());
}
CK_RV SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return CardAnswer();
}

// A signature of a length from the script; the length rules of PKCS#11
// v2.40 section 5.2 (a buffer that is too small gets CKR_BUFFER_TOO_SMALL).
CK_RV SignatureInto(CK_BYTE_PTR signature, CK_ULONG_PTR length) {
    const CK_RV rv = CardAnswer();
    uint8_t size = 0;
    Take(size);
    const CK_ULONG wanted = CK_ULONG(size) * 2;
    if (rv != CKR_OK) {
        *length = wanted;
        return rv;
    }
    if (signature) {
        if (*length < wanted) {
            *length = wanted;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memset(signature, 0x5A, wanted);
    }
    *length = wanted;
    return CKR_OK;
}
CK_RV Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR signature, CK_ULONG_PTR length) {
    return SignatureInto(signature, length);
}
CK_RV SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR signature, CK_ULONG_PTR length) {
    return SignatureInto(signature, length);
}

CK_FUNCTION_LIST MakeList() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_GetSlotInfo = Stub(list.C_GetSlotInfo);
    list.C_CreateObject = Stub(list.C_CreateObject);
    list.C_DestroyObject = Stub(list.C_DestroyObject);
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_GetSessionInfo = GetSessionInfo;
    list.C_Login = Login;
    list.C_Logout = Logout;
    list.C_SetPIN = SetPIN;
    list.C_InitPIN = InitPIN;
    list.C_InitToken = InitToken;
    list.C_SignInit = SignInit;
    list.C_Sign = Sign;
    list.C_SignFinal = SignFinal;
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetInfo = GetInfo;
    list.C_GetSlotList = GetSlotList;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_GetAttributeValue = GetAttributeValue;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    return list;
}

CK_FUNCTION_LIST g_list = MakeList();

}  // namespace

FUZZ_P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    g_list.C_GetFunctionList = C_GetFunctionList;
    *list = &g_list;
    return CKR_OK;
}

// The answers of the next calls; the bytes must outlive them.
FUZZ_P11_EXPORT void FuzzP11_SetScript(const uint8_t* script, size_t size) {
    g_script = script;
    g_left = size;
}

// Sees the token flags answered and the login and PIN calls (null: none).
FUZZ_P11_EXPORT void FuzzP11_SetObserver(void (*observer)(const char* function, CK_ULONG detail, bool nullPin,
                                                          CK_RV rv)) {
    g_observer = observer;
}

// Makes the module the card-management product's, handing out `pair` (null:
// back to the plain module); `lock` takes one lock level of it for the
// caller of C_GetReaderCardPair.
FUZZ_P11_EXPORT void FuzzP11_SetCardloftPair(void* pair, void (*lock)(void*)) {
    g_pair = pair;
    g_lockPair = lock;
}

FUZZ_P11_EXPORT CK_RV C_GetReaderCardPair(CK_SLOT_ID slot, void** pair) {
    if (!pair)
        return CKR_ARGUMENTS_BAD;
    if (!g_pair || slot != 1)
        return CKR_SLOT_ID_INVALID;
    g_lockPair(g_pair);
    *pair = g_pair;
    return CKR_OK;
}
