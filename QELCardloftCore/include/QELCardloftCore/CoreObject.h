#pragma once
// Layer objects/ of the card core (QELCardloftCore/src/objects/): host-side core objects: keys and
// their parameters, hashes, random numbers and the PIN cache; it uses the layers up to the records.
//
// The common base of the card core's host-side objects: certificates, keys
// and file storages that stand for card objects, and working objects such
// as hashes and symmetric keys. Each carries its kind, ten attribute flags,
// its PKCS#11 identifier (the CryptokiID, from which CKA_ID is taken), the
// PKCS#11 session that owns it, the id of the card record it stands for, and
// a recursive lock with the count of its unmatched Lock calls.
#include <cstdint>
#include <mutex>

#include "QELCardloftCore/CardloftCoreExport.h"

namespace Cardloft::Core {

class ReaderCardPair;

enum CoreObjectType : int32_t {
    CoreObjectTypeNone = 0,  // hashes
    CoreObjectTypeKey = 1,
    CoreObjectTypeCertificate = 2,
    CoreObjectTypeFileStorage = 3,
};

// A key identifier: up to 64 bytes, `m_length` of them in use.
struct tKeyIdentifier {
    unsigned char m_data[64];
    uint32_t m_length;
};

// The attribute record. Every flag is 0 or 1: flag 0 marks an object that
// stands for a card object, flag 1 a private object, flag 2 one that may be
// read out (certificates, public keys, file storages, exportable symmetric
// keys); 3 to 9 are set by the key classes (8 client key, 9 eSign key).
struct CoreObjectFlags {
    uint8_t m_flag0;
    uint8_t m_flag1;
    uint8_t m_flag2;
    uint8_t m_flag3;
    uint8_t m_flag4;
    uint8_t m_flag5;
    uint8_t m_flag6;
    uint8_t m_flag7;
    tKeyIdentifier m_cryptokiId;
    uint8_t m_flag8;
    uint8_t m_flag9;
};

class QELCARDLOFTCORE_EXPORT CoreObject {
public:
    CoreObject(const CoreObject&) = delete;
    CoreObject& operator=(const CoreObject&) = delete;
    // Releases every lock still counted, on the destroying thread.
    virtual ~CoreObject() = 0;

    // Lock takes the recursive mutex and counts; Unlock uncounts and
    // releases. Calls nest on one thread.
    void Lock();
    void Unlock();
    int GetLockCount() const { return m_lockCount; }

    CoreObjectType GetCoreObjectType() const { return m_type; }
    CoreObjectFlags* GetCoreObjectFlags() { return &m_flags; }
    const CoreObjectFlags* GetCoreObjectFlags() const { return &m_flags; }
    unsigned int GetCardObjectId() const { return m_cardObjectId; }
    void SetPkcs11OwnerSession(unsigned int session) { m_ownerSession = session; }
    unsigned int GetPkcs11OwnerSession() const { return m_ownerSession; }

    // Copies all ten flags and the CryptokiID and logs the identifier
    // (info: "    CryptokiID (delka = N bajtu): " with its bytes).
    void SetCoreObjectFlags(const CoreObjectFlags* flags);
    // Null is ignored; otherwise copies and logs the identifier.
    void SetCryptokiID(const tKeyIdentifier* identifier);
    // Computes the identifier from the object's key material through the
    // pair; a result code.
    int SetCryptokiID(ReaderCardPair* pair);

protected:
    explicit CoreObject(CoreObjectType type);
    void SetCardObjectId(unsigned int id) { m_cardObjectId = id; }
    // Stands for the card object with the id and may be read out: flags 0
    // and 2, every other flag and the CryptokiID cleared.
    void BindToCardObject(unsigned int id) {
        m_flags = CoreObjectFlags{};
        m_flags.m_flag0 = 1;
        m_flags.m_flag2 = 1;
        m_cardObjectId = id;
    }
    // The identifier log record.
    static void LogCryptokiID(const tKeyIdentifier& identifier);

    uint32_t m_ownerSession;
    CoreObjectType m_type;
    CoreObjectFlags m_flags;
    uint32_t m_cardObjectId;
    // Subclasses see the mutex itself, so that a test can check that a
    // destroyed object left it free.
    std::recursive_mutex m_mutex;

private:
    int32_t m_lockCount;
};

}  // namespace Cardloft::Core
