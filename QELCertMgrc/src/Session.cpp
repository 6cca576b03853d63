/*
 * Wraps one PKCS#11 session: opening and closing it, login and PIN changes, digests and raw handle
 * searches. m_reader decides whether the object is open; Open sets it together with m_handle, and
 * Invalidate clears both. An operation takes the module lock, runs its C_ function on the handle
 * and passes the result to Check, which throws on failure and first drops the session if the code
 * says it is gone. Open has to succeed before anything that needs the module. A search is
 * StartSearch, then CollectFound, under one lock held by the caller.
 */
#include "QELCertMgrc/Session.h"

#include <algorithm>
#include <utility>

#include "CallSite.h"
#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"

namespace QELCertMgrc {

namespace {

// The module session is gone: the session object forgets it first.
bool SessionInvalidated(unsigned long rv) {
    // Taking out the card or the reader ends its sessions too, so those codes count like a closed
    // handle: the stored handle is of no use even if the card comes back.
    return rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_DEVICE_REMOVED;
}

bool IsDigestMechanism(MechanismType::Type mechanism) {
    switch (mechanism) {
    case MechanismType::Md2:
    case MechanismType::Md5:
    case MechanismType::Sha1:
    case MechanismType::Sha256:
    case MechanismType::Sha224:
    case MechanismType::Sha384:
    case MechanismType::Sha512:
        return true;
    default:
        return false;
    }
}

// The longest digest the layer takes (SHA-512).
constexpr CK_ULONG kDigestBufferSize = 64;
// Object handles asked for per C_FindObjects call.
constexpr CK_ULONG kFindBatch = 10;

}  // namespace

SessionInfo::SessionInfo(const CK_SESSION_INFO& info)
    : m_slotID(info.slotID),
      m_state(static_cast<unsigned int>(info.state)),
      m_flags(static_cast<unsigned int>(info.flags)),
      m_deviceError(info.ulDeviceError) {}

Session::Session() = default;
// Copies carry the same reader and handle, so they stand for one module session. Closing it
// through one object leaves the others with a dead handle, which they drop when a checked call
// reports it.
Session::Session(const Session& other) = default;
Session::Session(Session&& other) noexcept = default;
Session& Session::operator=(const Session& other) = default;
Session& Session::operator=(Session&& other) noexcept = default;
Session::~Session() = default;

void swap(Session& a, Session& b) noexcept {
    std::swap(a.m_reader, b.m_reader);
    std::swap(a.m_handle, b.m_handle);
}

CK_FUNCTION_LIST_PTR Session::GetFunctions() const {
    if (!m_reader)
        throw Exceptions::InvalidOperation(L"Session is not open");
    return m_reader->GetFunctions();
}

// Nested calls on one thread take this lock again (FindObjectHandles, then StartSearch), so it has
// to be re-entrant.
ModuleCallLock Session::LockCalls() const {
    if (!m_reader)
        throw Exceptions::InvalidOperation(L"Session is not open");
    return m_reader->LockCalls();
}

unsigned long Session::CheckCryptokiReturnValue(unsigned long returnValue, UserType::Type userType) {
    // Must come before the translation, which may throw and would then leave the dead handle in
    // place.
    if (SessionInvalidated(returnValue))
        Invalidate();
    return CryptokiUtils::CheckCryptokiReturnValue(returnValue, userType);
}

void Session::Check(CK_RV rv, const char* function, UserType::Type userType) {
    if (rv == CKR_OK)
        return;
    // A code that the translation returns instead of throwing is still raised here, so callers go
    // on only after CKR_OK.
    if (CheckCryptokiReturnValue(rv, userType) != CKR_OK)
        CallSite::ThrowUnhandled(rv, function);
}

void Session::Open(Reader& reader, bool readWrite) {
    // PKCS#11 demands CKF_SERIAL_SESSION in every C_OpenSession call; readWrite only adds to it.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    CK_SESSION_HANDLE handle = 0;
    // m_reader may still be empty, and this object's own LockCalls would then throw, so the lock
    // comes from the argument.
    const ModuleCallLock calls = reader.LockCalls();
    CK_RV rv = reader.GetFunctions()->C_OpenSession(reader.GetSlotID(), flags, nullptr, nullptr, &handle);
    // Nothing is open yet: the invalidation rule has no session to close.
    CallSite::Check(rv, "C_OpenSession");
    m_reader = reader.GetShared();
    m_handle = handle;
}

void Session::Close() {
    if (!m_reader) {
        Invalidate();
        return;
    }
    const ModuleCallLock calls = LockCalls();
    CK_RV rv = m_reader->GetFunctions()->C_CloseSession(m_handle);
    // A session that is already gone counts as closed. Other failures are raised before
    // Invalidate, so the object keeps its handle and Close can be tried again.
    if (rv != CKR_OK && !SessionInvalidated(rv))
        CallSite::Check(rv, "C_CloseSession");
    Invalidate();
}

void Session::Invalidate() {
    m_reader.reset();
    m_handle = 0;
}

SessionInfo Session::GetInfo() {
    const ModuleCallLock calls = LockCalls();
    CK_SESSION_INFO info{};
    Check(GetFunctions()->C_GetSessionInfo(m_handle, &info), "C_GetSessionInfo");
    return SessionInfo(info);
}

CK_RV Session::LoginCall(UserType::Type userType, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    // Throws when the session is not open, which is what makes the use of m_reader on the next
    // line valid.
    CK_FUNCTION_LIST_PTR functions = GetFunctions();
    PKCS11Module& module = m_reader->GetModule();
    if (userType == UserType::User) {
        if (auto* vendor = module.GetExtension<Extensions::Starcos::CardloftModule>()) {
            // The product's module collects the user PIN on the reader's
            // keypad through its own login; the PIN is not used.
            if (m_reader->GetCardInfo().HasProtectedAuthenticationPath())
                return vendor->C_PINPadPseudoLogin(m_handle);
        }
    }
    CK_RV rv = functions->C_Login(m_handle, static_cast<CK_USER_TYPE>(userType), pin, length);
    // Gemalto's module answers a wrong security-officer PIN this way.
    if (userType == UserType::SO && rv == CKR_USER_NOT_LOGGED_IN && module.IsGemalto())
        rv = CKR_PIN_INCORRECT;
    return rv;
}

void Session::Login(UserType::Type userType, const qelstd::QELBasicString<wchar_t>& pin) {
    CK_ULONG length = 0;
    CryptokiPin bytes = CryptokiUtils::GetCryptokiPIN(pin, length);
    // The token's description and the login are one sequence.
    const ModuleCallLock calls = LockCalls();
    Check(LoginCall(userType, bytes.get(), length), "C_Login", userType);
}

void Session::Logout() {
    const ModuleCallLock calls = LockCalls();
    Check(GetFunctions()->C_Logout(m_handle), "C_Logout");
}

void Session::InitPIN(const qelstd::QELBasicString<wchar_t>& pin) {
    CK_ULONG length = 0;
    CryptokiPin bytes = CryptokiUtils::GetCryptokiPIN(pin, length);
    const ModuleCallLock calls = LockCalls();
    // PKCS#11 lets only the security officer call C_InitPIN, hence SO in the check, although the
    // PIN being set is the normal user's.
    Check(GetFunctions()->C_InitPIN(m_handle, bytes.get(), length), "C_InitPIN", UserType::SO);
}

void Session::SetPIN(const qelstd::QELBasicString<wchar_t>& oldPin, const qelstd::QELBasicString<wchar_t>& newPin) {
    CK_ULONG oldLength = 0;
    CryptokiPin oldBytes = CryptokiUtils::GetCryptokiPIN(oldPin, oldLength);
    CK_ULONG newLength = 0;
    CryptokiPin newBytes = CryptokiUtils::GetCryptokiPIN(newPin, newLength);
    const ModuleCallLock calls = LockCalls();
    Check(GetFunctions()->C_SetPIN(m_handle, oldBytes.get(), oldLength, newBytes.get(), newLength), "C_SetPIN");
}

qelstd::QELArray<unsigned char> Session::Digest(MechanismType::Type mechanism,
                                                const qelstd::QELArray<unsigned char>& data) {
    if (data.IsEmpty())
        throw Exceptions::InvalidArgument(L"data", L"");
    if (!IsDigestMechanism(mechanism))
        throw Exceptions::NotImplemented(L"Session::Digest() mechanism type", L"");
    const ModuleCallLock calls = LockCalls();
    CK_FUNCTION_LIST_PTR functions = GetFunctions();
    CK_MECHANISM digestMechanism{mechanism, nullptr, 0};
    Check(functions->C_DigestInit(m_handle, &digestMechanism), "C_DigestInit");
    unsigned char digest[kDigestBufferSize];
    // Goes in as the room available (64) and comes back as the digest's size: SHA-256 sets it to
    // 32, and 32 bytes are returned. The min below keeps the copy inside the buffer.
    CK_ULONG length = sizeof digest;
    Check(functions->C_Digest(m_handle, const_cast<unsigned char*>(data.GetData()), data.GetSize(), digest, &length),
          "C_Digest");
    return qelstd::QELArray<unsigned char>(digest, std::min<CK_ULONG>(length, sizeof digest));
}

std::vector<CK_OBJECT_HANDLE> Session::FindObjectHandles(const CK_ATTRIBUTE* attributes, unsigned long count) {
    // A session has one active search at a time, so the lock covers start and collection together;
    // a second C_FindObjectsInit in between would fail.
    const ModuleCallLock calls = LockCalls();
    StartSearch(attributes, count);
    std::vector<CK_OBJECT_HANDLE> handles;
    CollectFound(handles);
    return handles;
}

void Session::StartSearch(const CK_ATTRIBUTE* attributes, unsigned long count) {
    const ModuleCallLock calls = LockCalls();
    Check(GetFunctions()->C_FindObjectsInit(m_handle, const_cast<CK_ATTRIBUTE*>(attributes), count),
          "C_FindObjectsInit");
}

void Session::CollectFound(std::vector<CK_OBJECT_HANDLE>& handles) {
    const ModuleCallLock calls = LockCalls();
    CK_FUNCTION_LIST_PTR functions = GetFunctions();
    CK_OBJECT_HANDLE batch[kFindBatch];
    try {
        // Only an empty batch ends the loop, not a short one: 23 matches arrive as 10, 10, 3 and
        // then 0, in four calls.
        for (;;) {
            CK_ULONG found = 0;
            Check(functions->C_FindObjects(m_handle, batch, kFindBatch, &found), "C_FindObjects");
            if (found == 0)
                break;
            handles.insert(handles.end(), batch, batch + std::min(found, kFindBatch));
        }
    } catch (...) {
        // A search left active would make the next C_FindObjectsInit on this session fail.
        EndSearchQuietly();
        throw;
    }
    Check(functions->C_FindObjectsFinal(m_handle), "C_FindObjectsFinal");
}

void Session::EndSearchQuietly() {
    // The failure that ended the search is the one to report; a session
    // that is gone has no search left to end.
    if (m_reader) {
        const ModuleCallLock calls = LockCalls();
        m_reader->GetFunctions()->C_FindObjectsFinal(m_handle);
    }
}

}  // namespace QELCertMgrc
