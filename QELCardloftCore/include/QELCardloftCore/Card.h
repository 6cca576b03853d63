#pragma once
// Layer card/ of the card core (QELCardloftCore/src/card/): the card, readers and reader/card
// pairs, and the certificates, key identifiers and object lists read from a card; it uses every
// layer below.
//
// The abstract base of one smart card of a known CardType in a reader. It
// keeps the cached card information and six cached lists of the card's
// metadata records, and declares the operations through which the reader/
// card pair and the card-product extensions work on a card. The card classes
// implement almost every operation; the base implements what is the same
// for all cards.
//
// Card objects are also built by the card-management product's PKCS#11
// module and reach this library inside the pairs that module hands out: the
// order and width of the fields and the order of the virtual functions are a
// contract between the two binaries. Do not reorder, insert or remove
// anything here; subclasses append their own fields and slots after these.
//
// A card has no lock of its own: callers hold the pair's lock around every
// call, including the getters whose results point into the caches.
#include <cstdint>
#include <memory>
#include <vector>

#include "QELCardloftCore/CardInfo.h"
#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/CryptoSchemes.h"
#include "QELCardloftCore/List.h"
#include "qelstd/QELVector.h"
#include "qelstd/QELString.h"
#include "qelstd/variant.h"

namespace Cardloft::Core {

class ReaderCardPair;
class Hash;
class Wsc;
class RsaParam;
class EccParam;
namespace AuditLog {
class AuditLogRecord;
}

// The card's audit log in file order; the records are owned.
using AuditLogRecordList = std::vector<std::unique_ptr<AuditLog::AuditLogRecord>>;

// Either the card number's bytes or a card-core result code.
using CardNumberResult = qelstd::variant<qelstd::QELArray<unsigned char>, int>;

// GetMetaData mask bits.
enum CardMetaDataMask : int {
    CardMetaInfo = 0x01,
    CardMetaContainers = 0x02,
    CardMetaRootHashes = 0x04,
    CardMetaCertificates = 0x08,
    CardMetaPublicKeys = 0x10,
    CardMetaPrivateKeys = 0x20,
    CardMetaFileStorages = 0x40,
};

class QELCARDLOFTCORE_EXPORT Card {
public:
    using WString = qelstd::QELBasicString<wchar_t>;

    // How a card class reaches a file given as a path of file ids: every
    // element from the first, only the last (its DF is current), nothing
    // (the file is current), or from the third element on (the path begins
    // 3F00, 3F50 and the application DF is current). The base uses none.
    enum SelectMode : int32_t { SelectPath = 0, SelectLast = 1, SelectNone = 2, SelectInApp = 3 };

    // Stores the type and the pair (not owned); empty caches.
    Card(CardType type, ReaderCardPair* pair);
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Destroys the lists (file storages, private keys, public keys,
    // certificates, root hashes, containers) with their cached values.
    virtual ~Card() = 0;                             // slots 0, 1
    virtual CardInfo* GetCardInfo(bool reload) = 0;  // 2
    virtual List<CardContainerRecord>* GetCardContainerList(bool reload) = 0;
    virtual List<CardHashRecord>* GetCardRootHashList(bool reload) = 0;
    virtual List<CardCertificateRecord>* GetCardCertificateList(bool reload) = 0;
    virtual List<CardPublicKeyRecord>* GetCardPublicKeyList(bool reload) = 0;
    virtual List<CardPrivateKeyRecord>* GetCardPrivateKeyList(bool reload) = 0;
    virtual List<CardFileStorageRecord>* GetCardFileStorageList(bool reload) = 0;  // 8
    // The base keeps no audit log: null.
    virtual AuditLogRecordList* GetAuditLog(bool reload);  // 9
    virtual bool GetMetaData(int mask, bool reload) = 0;   // 10
    virtual CardCertificate* GetCardCertificate(CardCertificateRecord* record, bool reload) = 0;
    virtual CardPublicKey* GetCardPublicKey(CardPublicKeyRecord* record, bool reload) = 0;
    virtual CardFileStorage* GetCardFileStorage(CardFileStorageRecord* record, bool reload) = 0;
    virtual int ComputeProof(CardPublicKeyRecord* record, unsigned char* out, unsigned int* outLen) = 0;  // 14
    // Clears the nine cache flags; the lists keep their nodes.
    virtual void InvalidateCardData();                // 15
    virtual CardNumberResult LoadCardNumber32() = 0;  // 16
    virtual bool IsDefaultLabel(WString label, unsigned char kind, int index) const = 0;
    virtual int Sign(CardPrivateKeyRecord* key, Hash* hash, unsigned char* sig, unsigned int* sigLen,
                     SignatureScheme scheme) = 0;  // 18
    virtual int Sign(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
                     unsigned int* sigLen, SignatureScheme scheme) = 0;  // 19
    virtual int Decrypt(CardPrivateKeyRecord* key, unsigned char* in, unsigned int inLen, unsigned char* out,
                        unsigned int* outLen, EncryptionScheme scheme) = 0;  // 20
    virtual int KeySupportsOAEPDecryption(CardPrivateKeyRecord* key) = 0;
    virtual int CreateContainer(WString label, int flags, CardObjectType type, CardContainerRecord** out,
                                bool flag) = 0;  // 22
    virtual int UpdateContainer(CardContainerRecord* record, int flags) = 0;
    virtual int DeleteContainer(CardContainerRecord* record, bool flag1, bool flag2) = 0;
    // An ECC key (flags 0x200) goes to slot 27 for a curve-type-1 key the
    // card generates, anything else to slot 26 with a null parameter.
    virtual int GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                CardPublicKeyRecord** pub);  // 25
    virtual int GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                CardPublicKeyRecord** pub, RsaParam* param) = 0;  // 26
    // The base supports no ECC: 131.
    virtual int GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                CardPublicKeyRecord** pub, const EccParam& param);  // 27
    virtual int UpdateKeyPairAttr(CardPrivateKeyRecord* priv, CardPublicKeyRecord* pub) = 0;
    virtual int DeleteKeyPair(CardPrivateKeyRecord* priv, CardPublicKeyRecord* pub) = 0;
    virtual int CreateCertificateClient(CardCertificate* cert, CardPublicKeyRecord* key,
                                        CardCertificateRecord** out) = 0;  // 30
    virtual int CreateCertificateRoot(CardCertificate* cert, CardCertificateRecord** out) = 0;
    virtual int CreateCertificatePartner(CardCertificate* cert, CardCertificateRecord** out) = 0;
    virtual int UpdateCertificateAttr(CardCertificateRecord* record) = 0;
    virtual int DeleteCertificate(CardCertificateRecord* record) = 0;
    virtual int CreateCertificateRequest(CardFileStorage* request, CardContainerRecord* container,
                                         CardFileStorageRecord** out) = 0;  // 35
    virtual int DeleteCertificateRequest(CardFileStorageRecord* record) = 0;
    virtual int CreateFileStorage(WString name, unsigned int containerId, int flags, CardFileStorage* storage,
                                  CardFileStorageRecord** out, bool flag) = 0;  // 37
    virtual int UpdateFileStorageAttr(CardFileStorageRecord* record) = 0;
    virtual int DeleteFileStorage(CardFileStorageRecord* record) = 0;
    // SELECT of the master file with its FCP template; the free space it
    // reports goes to the card information. 0, or 102 when the SELECT
    // fails (the old value is kept then).
    virtual int ReadCardFreeSpace();  // 40
    virtual int EraseCard(bool flag) = 0;
    virtual CardContainerRecord* FindCardContainerRecord(WString label, CardObjectType type) = 0;  // 42
    virtual CardContainerRecord* FindCardContainerRecord(CardCertificateRecord* record) = 0;
    virtual CardContainerRecord* FindCardContainerRecord(CardPublicKeyRecord* record) = 0;
    virtual CardContainerRecord* FindCardContainerRecord(CardPrivateKeyRecord* record) = 0;
    virtual CardPublicKeyRecord* FindCardPublicKeyRecord(CardPrivateKeyRecord* record) = 0;
    virtual CardPrivateKeyRecord* FindCardPrivateKeyRecord(CardPublicKeyRecord* record) = 0;
    // The certificate whose key equals the key record's value (or the
    // reverse), among the records of the same container in list order; key
    // values are compared, not only container ids. Null when none matches.
    // The certificate search opens the card around a comparison when
    // neither record holds its value yet.
    virtual CardCertificateRecord* FindCardCertificateRecord(CardPublicKeyRecord* record);  // 48
    virtual CardPublicKeyRecord* FindCardPublicKeyRecord(CardCertificateRecord* record);    // 49
    virtual int FindCardKeyPair(CardContainerRecord* container, bool flag, CardPublicKeyRecord** pub,
                                CardPrivateKeyRecord** priv) = 0;  // 50
    virtual int FindCardKeyPair_CDBP(CardContainerRecord* container, bool flag, CardPublicKeyRecord** pub,
                                     CardPrivateKeyRecord** priv) = 0;
    virtual int FindCardPublicKeyRecord(CardContainerRecord* container, int index, CardPublicKeyRecord** out) = 0;
    virtual int FindCardPrivateKeyRecord(CardContainerRecord* container, int index, CardPrivateKeyRecord** out) = 0;
    virtual int FindCardCertificateRecord(CardContainerRecord* container, int index, CardCertificateRecord** out) = 0;
    virtual int FindCardCertificateRequestRecord(CardContainerRecord* container, int index,
                                                 CardFileStorageRecord** out) = 0;  // 55
    virtual int FindCardFileStorageRecord(CardContainerRecord* container, int index, CardFileStorageRecord** out) = 0;
    virtual bool IsOpened() = 0;  // 57
    virtual int Open() = 0;
    virtual void Close() = 0;
    virtual int Diagnostics() = 0;  // 60
    virtual int Login(CardAuthId id, const unsigned char* pin, unsigned int len, bool flag) = 0;
    virtual int Logout() = 0;
    // No device authentication needed: 0.
    virtual int Authenticate();  // 63
    virtual int InitAuthCode(CardAuthId id, const unsigned char* code, unsigned int len) = 0;
    virtual int UnblockAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                const unsigned char* newCode, unsigned int newLen, bool flag) = 0;
    virtual int ChangeAuthCode(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                               const unsigned char* newCode, unsigned int newLen) = 0;
    virtual int ResetAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                              const unsigned char* newCode, unsigned int newLen) = 0;
    virtual int DeactivateAuthCode(CardAuthId id) = 0;  // 68
    // Takes over what another object of the same physical card has read.
    // False for another card type, or when the other object's card differs
    // and it has cached data; true, with this card's cache emptied, when it
    // differs and has nothing cached; true with every list copied (handles
    // kept) when both are the same card.
    virtual bool CopyCachedDataFrom(Card* other);  // 69
    // Marks the PIN policy as not read; 0.
    virtual int readCardPinPolicy();  // 70
    // EsignKeyList::empty.
    virtual const EsignKeyList& GetEsignKeyList(CardKeyType type) const;  // 71
    virtual Wsc* GetWsc() = 0;                                            // 72
    // The card's file-system specification; its first 32-bit entry is the
    // master file's identifier.
    virtual const uint32_t* GetFsSpec() const = 0;  // 73
    // Empties `free`; 0.
    virtual int GetFreeEsignKeyPairList(const EsignKeyList& all, EsignKeyList& free, unsigned int max);  // 74
    virtual int readCardFsInfo() = 0;                                                                    // 75
    // True while any of the nine cache flags is set.
    virtual bool HasCachedData() const;  // 76

    // The pair's card type; a card without a pair answers its own.
    CardType GetCardType() const;
    ReaderCardPair* GetReaderCardPair() const { return m_pair; }
    // The free and total eSign key slots of the type; the result of
    // GetFreeEsignKeyPairList (`out` unchanged unless 0).
    int GetFreeEsignSlotCount(CardKeyType type, FreeSlotCount& out);
    // The first free slot of `list`: 0; 128 when none is free; else the
    // result of GetFreeEsignKeyPairList.
    int GetFreeEsignKeyPair(const EsignKeyList& list, unsigned char& keyNumber, unsigned int& privateKeyFileId,
                            unsigned int& publicKeyFileId, CardAuthId& authId);

    // The objects 0x100 to 0x102 and the containers "DATA", "ENCDATA" and
    // "CLIENT" (exact case) cannot be changed.
    static bool isObjectReadOnly(unsigned int objectId);
    static bool isObjectReadOnly(const char* name);
    static bool isObjectReadOnly(const wchar_t* name);
    // 1, 2, 3, 4, 5 map to 1, 2, 3, 1, 1; anything else to 1.
    static CardAuthId GetLogicalAuthId(CardAuthId id);
    // The codes the PIN cache may keep: 1, 4 and 5.
    static bool IsAuthIdCacheAllowed(CardAuthId id);
    static bool IsEsignPin(CardAuthId id);

    // The free space an FCP template reports (tag 0x85, 1 to 4 bytes, big-
    // endian). Only a response that is exactly one template (at least 3
    // bytes, length byte + 2 equal to the response length) is walked; the
    // walk never reads past the template: an object that runs past its end,
    // a tag 0x85 of length 0, or no such object gives 0.
    static uint64_t FreeSpaceFromFcp(const unsigned char* response, unsigned int length);

protected:
    CardType m_cardType;
    CardInfo m_cardInfo;
    uint8_t m_pinInfoValid;
    uint8_t m_clientInfoValid;
    uint8_t m_fsInfoValid;
    List<CardContainerRecord> m_containerList;
    uint8_t m_containerListValid;
    List<CardHashRecord> m_rootHashList;
    uint8_t m_rootHashListValid;
    List<CardCertificateRecord> m_certificateList;
    uint8_t m_certificateListValid;
    List<CardPublicKeyRecord> m_publicKeyList;
    uint8_t m_publicKeyListValid;
    List<CardPrivateKeyRecord> m_privateKeyList;
    uint8_t m_privateKeyListValid;
    List<CardFileStorageRecord> m_fileStorageList;
    uint8_t m_fileStorageListValid;
    ReaderCardPair* m_pair;

private:
    // This card's number: from the card information when it was read, else
    // read from the card (empty when that fails).
    qelstd::QELArray<unsigned char> CardNumberForCopy();
};

}  // namespace Cardloft::Core
