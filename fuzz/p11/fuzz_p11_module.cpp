// A PKCS#11 module for the object-loader fuzz target: one slot with a token,
// sessions that open, and answers to C_FindObjects and C_GetAttributeValue
// taken from a script that the target sets (FuzzP11_SetScript) - return
// values, reported lengths and value bytes, also ones a sound module would
// not give (lengths beyond the buffer, unavailable lengths with CKR_OK,
// refusals with lengths). It never writes beyond a buffer it is given.
// When the script runs out, attributes are unknown (CKR_ATTRIBUTE_TYPE_INVALID)
// and searches find nothing more.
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
CK_RV GetInfo(CK_INFO_PTR info) {
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Tolvane fuzz");
    Pad(info->libraryDescription, sizeof info->libraryDescription, "scripted answers");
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
CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    *session = 7;
    return CKR_OK;
}
CK_RV CloseSession(CK_SESSION_HANDLE) {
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

CK_FUNCTION_LIST MakeList() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_GetSlotInfo = Stub(list.C_GetSlotInfo);
    list.C_GetTokenInfo = Stub(list.C_GetTokenInfo);
    list.C_Login = Stub(list.C_Login);
    list.C_Logout = Stub(list.C_Logout);
    list.C_CreateObject = Stub(list.C_CreateObject);
    list.C_DestroyObject = Stub(list.C_DestroyObject);
    list.C_SignInit = Stub(list.C_SignInit);
    list.C_Sign = Stub(list.C_Sign);
    list.C_SignFinal = Stub(list.C_SignFinal);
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
