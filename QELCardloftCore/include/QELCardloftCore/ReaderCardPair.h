#pragma once
// One PC/SC reader with the card in it: the unit of card access. The pair
// owns the reader, the card object, the card's PIN cache and the card-change
// detector, and carries a recursive lock that callers hold around every card
// operation (the forwarders take no lock themselves).
//
// Card operations from outside the card classes go through the forwarders
// below. A checked forwarder first asks the detector whether another process
// changed the card and drops the cached card data and the PIN cache if so;
// a changing forwarder re-reads the card's free space and announces the
// change to other processes after a success. A failed result passes
// unchanged, with neither.
//
// The card-management product's PKCS#11 module builds pairs too and hands
// them to this library: the field order and widths and the virtual-function
// order are a contract between the two binaries. Nothing may be reordered,
// inserted or removed.
#include <atomic>
#include <cstdint>
#include <memory>

#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/Utils.h"
#include "QELCardloftCore/WinSCard.h"

namespace Cardloft::Core {

class Reader;
class PinCache;
class CardChangeDetector;

enum ReaderType : int32_t {
    ReaderTypeUnknown = 0,
    ReaderTypeStandard = 1,
    ReaderTypeScmSPRx32 = 2,
    ReaderTypeOperatorORGA = 3,
    ReaderTypeGemIDBridgeCT710 = 4,
    ReaderTypeAcsAPG8201B2 = 5,
    ReaderTypeIngenicoiHC600ClientSlot0 = 6,
    ReaderTypeOperatorIngenicoiHCClientSlot1 = 7,
    ReaderTypeOperatorCustom = 8,
};

enum CardState : int32_t {
    CardStateUnknown = 0,
    CardStateEmpty = 1,
    CardStateMute = 2,
    CardStateUnpowered = 3,
    CardStateExclusive = 4,
    CardStateInUse = 5,
    CardStatePresent = 6,
};

// How a PIN operation is entered on the terminal's keypad; the values are
// the card classes'.
enum CardAuthType : int32_t {};

// A reference ATR of the card recognition: the first `length` bytes of the
// two arrays count (the rest is zero), compared under the mask; the name is
// the card's name. The arrays are wider than any ATR (ISO/IEC 7816-3 allows
// 33 bytes) and the references use at most 21.
struct ATR {
    char name[64];
    unsigned char atr[36];
    unsigned char mask[36];
    uint32_t length;
};
QELCARDLOFTCORE_EXPORT extern const ATR ATR_GD_Starcos_30;
QELCARDLOFTCORE_EXPORT extern const ATR ATR_GD_Starcos_35_test1;
QELCARDLOFTCORE_EXPORT extern const ATR ATR_GD_Starcos_35_test2;
QELCARDLOFTCORE_EXPORT extern const ATR ATR_GD_Starcos_35_EasyAuth;
QELCARDLOFTCORE_EXPORT extern const ATR ATR_GD_Starcos_35_eSIGN;
QELCARDLOFTCORE_EXPORT extern const ATR ATR_GD_Starcos_37_test;
QELCARDLOFTCORE_EXPORT extern const ATR ATR_GD_Starcos_37;

// Equal lengths and equal bytes under the reference's mask.
QELCARDLOFTCORE_EXPORT bool CompareATR(const ATR& reference, const unsigned char* atr, unsigned int length);

class QELCARDLOFTCORE_EXPORT ReaderCardPair {
public:
    // Reads Core:ProprietaryAuthAPDUEnabled and creates the PIN cache (an
    // exception while creating it passes to the caller).
    ReaderCardPair();
    ReaderCardPair(const ReaderCardPair&) = delete;
    ReaderCardPair& operator=(const ReaderCardPair&) = delete;
    // Deletes the PIN cache, the reader and the card (each pointer is nulled
    // as soon as its object is gone, so a card destructor that reaches back
    // finds no deleted object), then releases every lock level still held.
    virtual ~ReaderCardPair();

    // Installs the reader or the card with its type, taking ownership; a
    // previous one is destroyed first (DestroyReader, DestroyCard).
    void SetReader(std::unique_ptr<Reader> reader, ReaderType type);
    void SetCard(std::unique_ptr<Card> card, CardType type);
    void DestroyReader();
    // Also drops the detector and the secure-PIN-entry decision.
    void DestroyCard();

    void Lock();
    void Unlock();
    // Lock levels taken through Lock and not yet released.
    int32_t GetLockCount() const { return m_lockCount; }

    bool IsCacheExpired();
    void UpdateCacheExpiration();
    bool IsValidReader() const { return m_validReader; }
    void SetValidReader(bool valid) { m_validReader = valid; }
    bool IsAuthAPDUEnabled() const { return m_authApduEnabled; }
    void SetAuthAPDUEnabled(bool enabled) { m_authApduEnabled = enabled; }

    Reader* GetReader() const { return m_reader; }
    Card* GetCard() const { return m_card; }
    // Whether a card is bound, as of its last change. Unlike GetCard it may
    // be asked without the pair's lock, which another thread can hold for a
    // whole card operation: a slot list or a presence flag reads it so.
    bool HasCard() const noexcept { return m_hasCard.load(std::memory_order_acquire); }
    ReaderType GetReaderType() const { return m_readerType; }
    void SetReaderType(ReaderType type) { m_readerType = type; }
    CardType GetCardType() const { return m_cardType; }
    PinCache* GetPinCache() const { return m_pinCache; }
    CardChangeDetector* GetCardChangeDetector() const { return m_changeDetector; }
    // 0 not decided, 1 secure PIN entry kept, 2 switched off by the card's
    // PIN policy.
    uint8_t GetSpeState() const { return m_speState; }
    int GetLastSCardError() const { return m_lastSCardError; }
    // Only failures are kept, so the last one stays readable after later
    // successes.
    void SetLastSCardError(int code) {
        if (code != 0)
            m_lastSCardError = code;
    }
    bool IsNullPrivateMemberCard() const { return m_card == nullptr; }

    CardState GetCardState();
    bool IsSupportedCardPresent();
    bool IsOperatorReader() const;
    // Whether the terminal's keypad carries out the PIN operation through
    // its proprietary commands.
    bool IsCommandHWSupported(CardAuthId id, CardAuthType type) const;
    // The notice hook's action: 10 for every operation.
    int32_t GetDlgAction(CardAuthId id, CardAuthType type) const;

    void CheckCardForChanges();
    void InvalidateCardData();
    void NotifyAboutCardChanges();
    // The card's number, or 115 without a card; the first number read gives
    // the pair its change detector.
    CardNumberResult LoadCardNumber32();
    bool CopyCachedDataFrom(ReaderCardPair* other);
    bool CopyCachedDataFrom(Card* other);
    bool CopyCachedDataTo(Card* other);

    // The card's information, with the secure-PIN-entry decision and the
    // change detector taken from it on the way; null without a card.
    CardInfo* GetCardInfo(bool reload);
    int GetFreeEsignSlotCount(CardKeyType type, FreeSlotCount& out);

    // Forwarders to the card's operations of the same name. Without a card:
    // null for pointers, false for bool, -1 for the indexed finders, else
    // 115.
    List<CardContainerRecord>* GetCardContainerList(bool reload);
    List<CardHashRecord>* GetCardRootHashList(bool reload);
    List<CardCertificateRecord>* GetCardCertificateList(bool reload);
    List<CardPublicKeyRecord>* GetCardPublicKeyList(bool reload);
    List<CardPrivateKeyRecord>* GetCardPrivateKeyList(bool reload);
    List<CardFileStorageRecord>* GetCardFileStorageList(bool reload);
    AuditLogRecordList* GetAuditLog(bool reload);
    bool GetMetaData(int mask, bool reload);
    CardCertificate* GetCardCertificate(CardCertificateRecord* record, bool reload);
    CardPublicKey* GetCardPublicKey(CardPublicKeyRecord* record, bool reload);
    CardFileStorage* GetCardFileStorage(CardFileStorageRecord* record, bool reload);
    int ComputeProof(CardPublicKeyRecord* record, unsigned char* out, unsigned int* outLen);
    int Sign(CardPrivateKeyRecord* key, Hash* hash, unsigned char* sig, unsigned int* sigLen, SignatureScheme scheme);
    int Sign(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
             unsigned int* sigLen, SignatureScheme scheme);
    int Decrypt(CardPrivateKeyRecord* key, unsigned char* in, unsigned int inLen, unsigned char* out,
                unsigned int* outLen, EncryptionScheme scheme);
    int KeySupportsOAEPDecryption(CardPrivateKeyRecord* key);
    int EraseCard(bool flag);
    int CreateContainer(Card::WString label, int flags, CardObjectType type, CardContainerRecord** out, bool flag);
    int UpdateContainer(CardContainerRecord* record, int flags);
    int DeleteContainer(CardContainerRecord* record, bool flag1, bool flag2);
    int GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                        CardPublicKeyRecord** pub);
    int GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                        CardPublicKeyRecord** pub, RsaParam* param);
    int GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                        CardPublicKeyRecord** pub, const EccParam& param);
    int UpdateKeyPairAttr(CardPrivateKeyRecord* priv, CardPublicKeyRecord* pub);
    int DeleteKeyPair(CardPrivateKeyRecord* priv, CardPublicKeyRecord* pub);
    int CreateCertificateClient(CardCertificate* cert, CardPublicKeyRecord* key, CardCertificateRecord** out);
    int CreateCertificateRoot(CardCertificate* cert, CardCertificateRecord** out);
    int CreateCertificatePartner(CardCertificate* cert, CardCertificateRecord** out);
    int UpdateCertificateAttr(CardCertificateRecord* record);
    int DeleteCertificate(CardCertificateRecord* record);
    int CreateCertificateRequest(CardFileStorage* request, CardContainerRecord* container, CardFileStorageRecord** out);
    int DeleteCertificateRequest(CardFileStorageRecord* record);
    // Refuses content above 16384 bytes, or more than the card's free space,
    // with 120.
    int CreateFileStorage(Card::WString name, unsigned int containerId, int flags, CardFileStorage* storage,
                          CardFileStorageRecord** out, bool flag);
    int UpdateFileStorageAttr(CardFileStorageRecord* record);
    int DeleteFileStorage(CardFileStorageRecord* record);
    CardContainerRecord* FindCardContainerRecord(Card::WString label, CardObjectType type);
    CardContainerRecord* FindCardContainerRecord(CardCertificateRecord* record);
    CardContainerRecord* FindCardContainerRecord(CardPublicKeyRecord* record);
    CardContainerRecord* FindCardContainerRecord(CardPrivateKeyRecord* record);
    CardPublicKeyRecord* FindCardPublicKeyRecord(CardPrivateKeyRecord* record);
    CardPrivateKeyRecord* FindCardPrivateKeyRecord(CardPublicKeyRecord* record);
    CardCertificateRecord* FindCardCertificateRecord(CardPublicKeyRecord* record);
    CardPublicKeyRecord* FindCardPublicKeyRecord(CardCertificateRecord* record);
    int FindCardKeyPair(CardContainerRecord* container, bool flag, CardPublicKeyRecord** pub,
                        CardPrivateKeyRecord** priv);
    int FindCardKeyPair_CDBP(CardContainerRecord* container, bool flag, CardPublicKeyRecord** pub,
                             CardPrivateKeyRecord** priv);
    int FindCardPublicKeyRecord(CardContainerRecord* container, int index, CardPublicKeyRecord** out);
    int FindCardPrivateKeyRecord(CardContainerRecord* container, int index, CardPrivateKeyRecord** out);
    int FindCardCertificateRecord(CardContainerRecord* container, int index, CardCertificateRecord** out);
    int FindCardCertificateRequestRecord(CardContainerRecord* container, int index, CardFileStorageRecord** out);
    int FindCardFileStorageRecord(CardContainerRecord* container, int index, CardFileStorageRecord** out);
    bool IsOpened();
    int Open();
    void Close();
    int Diagnostics();
    int Login(CardAuthId id, const unsigned char* pin, unsigned int len, bool flag);
    int Logout();
    int Authenticate();
    int InitAuthCode(CardAuthId id, const unsigned char* code, unsigned int len);
    int UnblockAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen, const unsigned char* newCode,
                        unsigned int newLen, bool flag);
    int ChangeAuthCode(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen, const unsigned char* newCode,
                       unsigned int newLen);
    int ResetAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen, const unsigned char* newCode,
                      unsigned int newLen);
    int DeactivateAuthCode(CardAuthId id);

    // Card recognition: only the 3.5 eSign and the two 3.7 ATRs are
    // consulted, so 3.0 and 3.5 cards give 0 and are reached with an
    // explicit type. The state's ATR counts when a card is present and not
    // mute.
    static CardType DetectCardTypeFromATR(const unsigned char* atr, unsigned int length);
    static CardType DetectCardTypeInternal(const SCARD_READERSTATE* state);
    // The card type from the ATR of the reader's last known state (0
    // without a reader, a card, or with a mute card), kept in the pair.
    CardType DetectCardType();
    // The reader type from the PC/SC reader name (null gives 0), kept in
    // the pair. Case-sensitive substrings, the first rule that holds wins;
    // Core:IDBridgeCT710 and Core:OperatorReader take part.
    ReaderType DetectReaderType(const char* readerName);

    // The factories fill an empty pair: the reader first, then the card.
    // None of them throws; every failure is a result code with its log
    // record.
    //
    // Builds the reader of `type` (1 to 8) and keeps it: secure PIN entry
    // on PIN-pad readers when Core:SpeEnable is set and the card's PIN
    // policy has not switched it off. 0; 106 when the pair has a reader
    // already; 113 for another type (no reader); 100 when building fails.
    int CreateReader(ReaderType type, const char* readerName);
    // Builds the card object of `type` over a connection that the caller
    // opened (`context`, `cardHandle`; `flag` is carried by the connection
    // without being acted on), and keeps it. Ingenico slots reset the card
    // at the end of each transaction when
    // Core:IngenicoResetCardOnTransactionEnd is set. 0; 114 for another
    // type (or without a reader); 100 when building fails.
    int CreateCard(CardType type, int context, int cardHandle, bool flag);
    // The same over a connection opened by the reader's name.
    int CreateCard(CardType type);
    // Reader and card of a connected card handle: the reader name from the
    // handle, the reader type from the name, the card type from `atr`. 0;
    // 106 when the pair has a reader already; 102 when the handle's reader
    // name cannot be read; else the result of CreateReader or CreateCard.
    int CreateReaderAndCard(int context, int cardHandle, const unsigned char* atr, unsigned int atrLength, bool flag);

    // Makes `record` the only container with the default-container flag.
    int SetAsDefaultContainer(CardContainerRecord* record);

private:
    // After a successful change: the free space re-read when asked, the
    // change announced; 0 whatever those did.
    int AfterChange(int result, bool readFreeSpace);
    void StoreDetector(const char* cardNumber, size_t length);

    ExclusiveLock m_lock;
    int32_t m_lockCount;
    Reader* m_reader;
    ReaderType m_readerType;
    bool m_authApduEnabled;
    Card* m_card;
    std::atomic<bool> m_hasCard{false};
    CardType m_cardType;
    uint8_t m_speState;
    PinCache* m_pinCache;
    CardChangeDetector* m_changeDetector;
    int32_t m_lastSCardError;
    TimePoint m_cacheExpiration;
    bool m_validReader;
};

}  // namespace Cardloft::Core
