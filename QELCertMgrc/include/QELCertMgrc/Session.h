#pragma once
// An open PKCS#11 session on one reader's token: opening and closing, login
// and logout (also the card-management product's PIN-pad login), PIN
// initialisation and change, digesting, and the operations on token objects:
// searching, creating and destroying objects, generating key pairs, signing
// and verifying.
//
// The session rule, applied to every call on a session: the return values
// CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_TOKEN_NOT_PRESENT and
// CKR_DEVICE_REMOVED mean that the module session is gone; the session is
// first invalidated (no reader, handle 0, the module is not called again)
// and the value then takes the call-site rule (CryptokiUtils.h), with the
// function's name in the message of a value the call site does not handle.
#include <memory>
#include <vector>

#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/MechanismType.h"
#include "QELCertMgrc/ModuleCallLock.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc {

class Reader;
class AttributeBase;
class MechanismParameter;
class Object;
class PublicKey;
class PrivateKey;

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
    // The module's call lock (PKCS11Module::LockCalls); a session that is not
    // open throws Exceptions::InvalidOperation. Every operation below holds
    // it from its first call into the module to its last.
    ModuleCallLock LockCalls() const;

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

    // The classes a search by mask looks for; bits to combine with |.
    enum ObjectType : unsigned int {
        DataObjects = 0x01,   // CKO_DATA
        Certificates = 0x02,  // CKO_CERTIFICATE
        PublicKeys = 0x04,    // CKO_PUBLIC_KEY
        PrivateKeys = 0x08,   // CKO_PRIVATE_KEY
        SecretKeys = 0x10,    // CKO_SECRET_KEY (the loader cannot load them)
        AllObjects = 0x20,    // every object the session sees, whatever the other bits
    };
    friend constexpr ObjectType operator|(ObjectType a, ObjectType b) {
        return static_cast<ObjectType>(static_cast<unsigned int>(a) | static_cast<unsigned int>(b));
    }

    // A signing operation started on the session (SignInit). While it is
    // pending the module refuses other operations on the session; Sign or
    // Abort ends it, and so does the destructor (an abort whose failure is
    // dropped). A pending operation holds the module's call lock, so that no
    // other thread's calls come between C_SignInit and the call that ends
    // the operation: it is ended on the thread that started it. Move-only.
    class QELCERTMGRC_EXPORT SignatureOperation {
    public:
        SignatureOperation(SignatureOperation&& other) noexcept;
        SignatureOperation(const SignatureOperation&) = delete;
        SignatureOperation& operator=(const SignatureOperation&) = delete;
        SignatureOperation& operator=(SignatureOperation&&) = delete;
        ~SignatureOperation();

        friend QELCERTMGRC_EXPORT void swap(SignatureOperation& a, SignatureOperation& b) noexcept;

        // C_Sign, asked for the length first. One operation signs once:
        // whether it returns or throws, the operation is over afterwards,
        // and a module operation still pending after a failure (empty data,
        // CKR_BUFFER_TOO_SMALL) is aborted first. Empty data throws
        // InvalidArgument "data"; an operation that is over throws
        // InvalidOperation.
        qelstd::QELArray<unsigned char> Sign(const qelstd::QELArray<unsigned char>& data);
        // Ends a pending operation without a signature: C_SignFinal (a module
        // that answers CKR_DATA_INVALID or CKR_DATA_LEN_RANGE has ended it),
        // else a second C_SignFinal into a buffer that is discarded. A
        // mechanism without parts, for which the module refuses C_SignFinal
        // (CKR_OPERATION_NOT_INITIALIZED, CKR_FUNCTION_NOT_SUPPORTED), is
        // ended by a C_Sign whose signature is discarded.
        void Abort();
        // Whether the module holds an operation that Sign or Abort must end.
        bool IsPending() const { return m_session && !m_finished; }

    private:
        friend class Session;
        SignatureOperation(Session& session, MechanismType::Type mechanism, const PrivateKey* key,
                           const MechanismParameter* parameter);
        void CheckSign(Session& session, CK_RV rv);
        void Finish(Session& session);
        void EndSinglePart(Session& session);

        Session* m_session;
        bool m_finished;
        ModuleCallLock m_calls;
    };

    // The token objects of the classes in the mask, each loaded as the
    // object class that fits it (ObjectLoader), in the order data objects,
    // certificates, public keys, private keys, secret keys, each class in the
    // module's order; one search per class. With AllObjects one search over
    // every object, which skips objects the loader does not know (secret
    // keys, objects whose attributes the layer cannot take) instead of
    // failing. A mask of 0 searches nothing.
    qelstd::QELVector<std::unique_ptr<Object>> FindObjects(ObjectType mask);
    // The token objects that match the attributes, loaded as above.
    qelstd::QELVector<std::unique_ptr<Object>> FindObjects(const qelstd::QELVector<const AttributeBase*>& attributes);
    // Appends the handles of the token objects that match the attributes.
    void FindObjectsCore(const qelstd::QELVector<const AttributeBase*>& attributes,
                         std::vector<CK_OBJECT_HANDLE>& handles);
    // The handles of the token objects that match the template, in the
    // module's order: C_FindObjectsInit, C_FindObjects in batches of ten
    // until a call finds none, C_FindObjectsFinal. A search always ends with
    // C_FindObjectsFinal, also when C_FindObjects fails (unless the session
    // is gone): otherwise the module session would stay in find mode and
    // refuse every later search.
    std::vector<CK_OBJECT_HANDLE> FindObjectHandles(const CK_ATTRIBUTE* attributes, unsigned long count);

    // C_SignInit with the private key's object. Signing and verifying take
    // CKM_RSA_PKCS, CKM_RSA_X_509, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS,
    // CKM_SHA256/384/512_RSA_PKCS, CKM_ECDSA and CKM_ECDSA_SHA1 without a
    // parameter, and CKM_RSA_PKCS_PSS, CKM_SHA1/256/384/512_RSA_PKCS_PSS with
    // one (a null one throws InvalidArgument "mechanismParam"); any other
    // mechanism throws NotImplemented "Session::Sign mechanism", a null key
    // InvalidArgument "key", before the module is called.
    SignatureOperation SignInit(MechanismType::Type mechanism, const PrivateKey* key,
                                const MechanismParameter* parameter);
    // C_VerifyInit and C_Verify with the public key's object: true for a
    // valid signature, false for CKR_SIGNATURE_INVALID and
    // CKR_SIGNATURE_LEN_RANGE. Mechanisms and checks as for SignInit.
    bool VerifySignature(MechanismType::Type mechanism, const PublicKey* key,
                         const qelstd::QELArray<unsigned char>& data, const qelstd::QELArray<unsigned char>& signature,
                         const MechanismParameter* parameter);
    // C_GenerateKeyPair with the set attributes of both templates
    // (CKM_RSA_PKCS_KEY_PAIR_GEN or CKM_EC_KEY_PAIR_GEN; other mechanisms
    // throw NotImplemented, a null template InvalidArgument "keyTemplate").
    // The new objects are loaded into the outputs that are not null (the
    // caller owns them); when loading fails the caller receives none, and
    // the key pair stays on the token.
    void GenerateKeyPair(MechanismType::Type mechanism, const PublicKey* publicTemplate,
                         const PrivateKey* privateTemplate, PublicKey** publicKey, PrivateKey** privateKey);
    // C_CreateObject with the attributes; the new object is loaded into
    // `created` when it is not null (the caller owns it). An empty list throws
    // InvalidArgument (CKR_TEMPLATE_INCOMPLETE, "objTemplate").
    void CreateObject(const qelstd::QELVector<const AttributeBase*>& attributes, Object** created);
    // C_DestroyObject of the object's handle; null throws InvalidArgument
    // (CKR_OBJECT_HANDLE_INVALID, "object").
    void DestroyObject(const Object* object);

    // The session rule for a return value: invalidates the session for the
    // four "session gone" values, then CryptokiUtils::CheckCryptokiReturnValue.
    unsigned long CheckCryptokiReturnValue(unsigned long returnValue, UserType::Type userType);

private:
    void Check(CK_RV rv, const char* function, UserType::Type userType = UserType::User);
    CK_RV LoginCall(UserType::Type userType, CK_UTF8CHAR_PTR pin, CK_ULONG length);
    void StartSearch(const CK_ATTRIBUTE* attributes, unsigned long count);
    void CollectFound(std::vector<CK_OBJECT_HANDLE>& handles);
    void EndSearchQuietly();
    qelstd::QELVector<std::unique_ptr<Object>> LoadFound(const std::vector<CK_OBJECT_HANDLE>& handles,
                                                         bool skipUnknown) const;

    std::shared_ptr<Reader> m_reader;
    CK_SESSION_HANDLE m_handle = 0;
};

}  // namespace QELCertMgrc
