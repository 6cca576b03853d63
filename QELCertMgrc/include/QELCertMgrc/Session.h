#pragma once
// An open PKCS#11 session on one reader's token: opening and closing, login
// and logout (also the card-management product's PIN-pad login), PIN
// initialisation and change, digesting, and the search for token objects.
//
// The session rule, applied to every call on a session: the return values
// CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_TOKEN_NOT_PRESENT and
// CKR_DEVICE_REMOVED mean that the module session is gone; the session is
// first invalidated (no reader, handle 0, the module is not called again)
// and the value then takes the call-site rule (CryptokiUtils.h), with the
// function's name in the "Unhandled return value of" message.
#include <memory>
#include <vector>

#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/MechanismType.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc {

class Reader;

// CK_SESSION_INFO in the layer's form.
class QELCERTMGRC_EXPORT SessionInfo {
public:
    SessionInfo() = default;
    explicit SessionInfo(const CK_SESSION_INFO& info);

    unsigned long long GetSlotID() const { return m_slotID; }
    unsigned int GetState() const { return m_state; }  // CKS_ value
    unsigned int GetFlags() const { return m_flags; }  // CKF_RW_SESSION, CKF_SERIAL_SESSION
    unsigned long long GetDeviceError() const { return m_deviceError; }

private:
    unsigned long long m_slotID = 0;
    unsigned int m_state = 0;
    unsigned int m_flags = 0;
    unsigned long long m_deviceError = 0;
};

// A value class: copies share the module session. A session does not close
// itself when destroyed; its owner calls Close. An open session keeps its
// reader object alive, so a refresh of the module's reader list does not
// take the reader from under it (the module itself must outlive the session).
class QELCERTMGRC_EXPORT Session {
public:
    // A session that is not open.
    Session();
    Session(const Session& other);
    Session(Session&& other) noexcept;
    Session& operator=(const Session& other);
    Session& operator=(Session&& other) noexcept;
    ~Session();

    friend QELCERTMGRC_EXPORT void swap(Session& a, Session& b) noexcept;

    // C_OpenSession on the reader's slot (serial, and read-write when asked).
    void Open(Reader& reader, bool readWrite);
    // C_CloseSession. A session that the module no longer knows
    // (CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_TOKEN_NOT_PRESENT,
    // CKR_DEVICE_REMOVED) counts as closed; for other failures the session
    // keeps its fields. Nothing happens when the session is not open.
    void Close();
    // Forgets the module session without calling the module.
    void Invalidate();

    bool IsOpen() const { return m_reader != nullptr; }
    Reader* GetReader() const { return m_reader.get(); }
    CK_SESSION_HANDLE GetHandle() const { return m_handle; }
    // The module's function list. A session that is not open (never opened,
    // closed or invalidated) throws Exceptions::InvalidOperation here and in
    // every operation below.
    CK_FUNCTION_LIST_PTR GetFunctions() const;

    // C_GetSessionInfo.
    SessionInfo GetInfo();
    // C_Login, with the login's own user type for the return value. On the
    // card-management product's module a user login on a token with a
    // protected authentication path goes to the module's PIN-pad login and
    // the PIN is not used. An empty PIN is sent as a null pointer with
    // length 0 (the reader's keypad collects it). On a Gemalto module a
    // security-officer login answered with CKR_USER_NOT_LOGGED_IN counts as
    // CKR_PIN_INCORRECT, which that module means by it.
    void Login(UserType::Type userType, const qelstd::QELBasicString<wchar_t>& pin);
    // C_Logout.
    void Logout();
    // C_InitPIN (the session is logged in as security officer).
    void InitPIN(const qelstd::QELBasicString<wchar_t>& pin);
    // C_SetPIN of the logged-in user (or of the public session's user).
    void SetPIN(const qelstd::QELBasicString<wchar_t>& oldPin, const qelstd::QELBasicString<wchar_t>& newPin);
    // C_DigestInit and C_Digest with a 64-byte buffer. Empty data throws
    // InvalidArgument "data"; a mechanism other than MD2, MD5, SHA-1,
    // SHA-224, SHA-256, SHA-384 and SHA-512 throws NotImplemented.
    qelstd::QELArray<unsigned char> Digest(MechanismType::Type mechanism, const qelstd::QELArray<unsigned char>& data);

    // The handles of the token objects that match the template, in the
    // module's order: C_FindObjectsInit, C_FindObjects in batches of ten
    // until a call finds none, C_FindObjectsFinal. A failure inside the loop
    // leaves the search without C_FindObjectsFinal (the module ends it with
    // the next C_FindObjectsInit or with the session).
    std::vector<CK_OBJECT_HANDLE> FindObjectHandles(const CK_ATTRIBUTE* attributes, unsigned long count);

    // The session rule for a return value: invalidates the session for the
    // four "session gone" values, then CryptokiUtils::CheckCryptokiReturnValue.
    unsigned long CheckCryptokiReturnValue(unsigned long returnValue, UserType::Type userType);

private:
    void Check(CK_RV rv, const char* function, UserType::Type userType = UserType::User);
    CK_RV LoginCall(UserType::Type userType, CK_UTF8CHAR_PTR pin, CK_ULONG length);

    std::shared_ptr<Reader> m_reader;
    CK_SESSION_HANDLE m_handle = 0;
};

}  // namespace QELCertMgrc
