#pragma once
// A card kept in memory, for tests of the reader/card pair and of what works
// on cards through it. It behaves as the card classes do where a test can
// see it: the base's caches are filled from an on-card store and reread after
// InvalidateCardData, record numbers, object ids and key-pair set ids are
// given out, the lookups answer as the Starcos classes' (member counts,
// partner keys by set id, key pairs by usage bit), Open and Close nest,
// Login compares the PIN and counts tries (124, also for the try that uses
// up the last, then 123), and a null PIN on a reader with secure PIN entry
// takes the "keypad" PIN between SPEDlg::Create and SPEDlg::Destroy. The
// card-object contract test (QELCardloftCore/tests/CardContractTest.cpp)
// runs one table against this card and the Starcos classes. It can also give
// failures a real card cannot be made to give: a configured result per slot,
// answered instead of the operation.
//
// Every slot called is recorded with the pair's lock level at the call.
// Two objects may share one store: two objects of the same physical card.
// It signs and decrypts with software keys: PKCS#1 v1.5 over the given
// DigestInfo (or a Hash object's), PSS and ECDSA (r followed by s) over the
// given hash.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/ReaderCardPair.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;

namespace tolvane_testing {

// What is on the card.
struct TestCardStore {
    struct Pin {
        std::string value;
        int triesLeft = 3;
        int maxTries = 3;
        bool active = true;
    };

    TestCardStore();
    ~TestCardStore();

    // 32 characters; an empty number cannot be read (LoadCardNumber32 and
    // readCardFsInfo answer 102).
    std::string cardNumber;
    uint64_t freeMemory = 100000;
    uint64_t totalMemory = 129909;
    // The PIN-policy records and whether the card has them.
    Cardloft::Core::CardInfo::PinPolicy pinPolicy[2]{};
    bool pinPolicyPresent = false;
    std::map<int, Pin> pins;
    // What a keypad reader "types".
    std::string keypadPin;
    // Labels IsDefaultLabel takes for generated ones.
    std::vector<std::wstring> defaultLabels;
    // Bytes written over the card information at their offsets after every
    // read of it (for tests of what is copied from which field).
    std::vector<std::pair<size_t, std::vector<unsigned char>>> infoBytes;

    std::vector<Cardloft::Core::CardContainerRecord> containers;
    std::vector<Cardloft::Core::CardHashRecord> rootHashes;
    std::vector<Cardloft::Core::CardCertificateRecord> certificates;
    std::vector<Cardloft::Core::CardPublicKeyRecord> publicKeys;
    std::vector<Cardloft::Core::CardPrivateKeyRecord> privateKeys;
    std::vector<Cardloft::Core::CardFileStorageRecord> fileStorages;
    // The software private keys by private-key object id (owned).
    std::map<unsigned int, EVP_PKEY*> keys;

    unsigned int nextObjectId = 0x200;
    unsigned char nextRecordNumber = 1;
    // The key-pair/certificate set id of the next key pair.
    unsigned int nextSetId = 1;
};

class TestCard : public Cardloft::Core::Card {
public:
    template <class T>
    using List = Cardloft::Core::List<T>;

    // The slots of Card as numbered in its declaration.
    enum Slot : int {
        kGetCardInfo = 2,
        kGetCardContainerList = 3,
        kGetCardRootHashList,
        kGetCardCertificateList,
        kGetCardPublicKeyList,
        kGetCardPrivateKeyList,
        kGetCardFileStorageList,
        kGetAuditLog,
        kGetMetaData,
        kGetCardCertificate,
        kGetCardPublicKey,
        kGetCardFileStorage,
        kComputeProof,
        kInvalidateCardData,
        kLoadCardNumber32,
        kIsDefaultLabel,
        kSignHash,
        kSignData,
        kDecrypt,
        kKeySupportsOAEPDecryption,
        kCreateContainer,
        kUpdateContainer,
        kDeleteContainer,
        kGenerateKeyPair,
        kGenerateKeyPairRsa,
        kGenerateKeyPairEcc,
        kUpdateKeyPairAttr,
        kDeleteKeyPair,
        kCreateCertificateClient,
        kCreateCertificateRoot,
        kCreateCertificatePartner,
        kUpdateCertificateAttr,
        kDeleteCertificate,
        kCreateCertificateRequest,
        kDeleteCertificateRequest,
        kCreateFileStorage,
        kUpdateFileStorageAttr,
        kDeleteFileStorage,
        kReadCardFreeSpace,
        kEraseCard,
        kFindContainerByLabel,
        kFindContainerByCertificate,
        kFindContainerByPublicKey,
        kFindContainerByPrivateKey,
        kFindPublicKeyByPrivateKey,
        kFindPrivateKeyByPublicKey,
        kFindCertificateByPublicKey,
        kFindPublicKeyByCertificate,
        kFindCardKeyPair,
        kFindCardKeyPair_CDBP,
        kFindPublicKeyByIndex,
        kFindPrivateKeyByIndex,
        kFindCertificateByIndex,
        kFindCertificateRequestByIndex,
        kFindFileStorageByIndex,
        kIsOpened,
        kOpen,
        kClose,
        kDiagnostics,
        kLogin,
        kLogout,
        kAuthenticate,
        kInitAuthCode,
        kUnblockAuthCode,
        kChangeAuthCode,
        kResetAuthCode,
        kDeactivateAuthCode,
        kCopyCachedDataFrom,
        kReadCardPinPolicy,
        kGetEsignKeyList,
        kGetWsc,
        kGetFsSpec,
        kGetFreeEsignKeyPairList,
        kReadCardFsInfo,
        kHasCachedData,
    };

    struct Call {
        int slot;
        int lockLevel;  // the pair's, -1 without a pair
    };

    // A PIN operation as the card received it, recorded also when a result
    // is configured for its slot: the codes in the order of the call (the
    // PIN; the old and the new; the PUK and the new), nothing for a null
    // code, and the last argument of UnblockAuthCode.
    struct PinCall {
        int slot;
        int authId;
        std::optional<std::string> first;
        std::optional<std::string> second;
        bool unblockFlag = false;
    };

    // A card of `type` in `pair` (not owned; may be null) over `store`
    // (a new store when null).
    TestCard(Cardloft::Core::CardType type, Cardloft::Core::ReaderCardPair* pair,
             std::shared_ptr<TestCardStore> store = nullptr);
    ~TestCard() override;

    const std::shared_ptr<TestCardStore>& Store() const { return m_store; }

    // The slot answers `result` instead of running (pointer slots null, bool
    // slots false); Clear restores the operation.
    void SetResult(int slot, int result) { m_results[slot] = result; }
    void ClearResult(int slot) { m_results.erase(slot); }

    const std::vector<Call>& Calls() const { return m_calls; }
    void ClearCalls() { m_calls.clear(); }
    // Off for long loops (benchmarks): calls are then not recorded.
    void SetRecording(bool on) { m_recording = on; }
    int CountOf(int slot) const;
    // Nesting of Open not yet closed.
    int OpenCount() const { return m_openCount; }
    // How often the card was read: card information and each record list.
    int InfoReads() const { return m_infoReads; }
    int ListReads() const { return m_listReads; }
    // Cache state of the base.
    bool ContainerListValid() const { return m_containerListValid != 0; }
    bool InfoValid() const { return m_fsInfoValid != 0; }
    const Cardloft::Core::CardInfo& CachedInfo() const { return m_cardInfo; }
    // The command layer GetWsc answers (not owned; null, the default: none),
    // for the base's operations that select through it.
    void SetWsc(Cardloft::Core::Wsc* wsc) { m_wsc = wsc; }
    Cardloft::Core::CardInfo& MutableInfo() { return m_cardInfo; }
    List<Cardloft::Core::CardContainerRecord>& CachedContainers() { return m_containerList; }
    List<Cardloft::Core::CardCertificateRecord>& CachedCertificates() { return m_certificateList; }
    List<Cardloft::Core::CardPublicKeyRecord>& CachedPublicKeys() { return m_publicKeyList; }
    List<Cardloft::Core::CardPrivateKeyRecord>& CachedPrivateKeys() { return m_privateKeyList; }
    List<Cardloft::Core::CardFileStorageRecord>& CachedFileStorages() { return m_fileStorageList; }
    List<Cardloft::Core::CardHashRecord>& CachedRootHashes() { return m_rootHashList; }
    // An eSign key-slot table for GetEsignKeyList, and the key numbers
    // GetFreeEsignKeyPairList treats as used.
    void SetEsignKeyList(Cardloft::Core::EsignKeyList list) { m_esignKeys = std::move(list); }
    // A table for one key family only; it wins over the one above.
    void SetEsignKeyList(Cardloft::Core::CardKeyType type, Cardloft::Core::EsignKeyList list) {
        m_esignKeysByType[type] = std::move(list);
    }
    const std::vector<PinCall>& PinCalls() const { return m_pinCalls; }

    // Puts a software key pair with its records into container `container`
    // (an object id); the private key's record comes back. The key is taken
    // over (an RSA or EC key). Both records carry `flags` (with the EC bit
    // for an EC key) and a set id of their own.
    Cardloft::Core::CardPrivateKeyRecord AddKeyPair(unsigned int containerObjectId, EVP_PKEY* key, uint32_t flags = 0);

    // Card slots.
    Cardloft::Core::CardInfo* GetCardInfo(bool reload) override;
    List<Cardloft::Core::CardContainerRecord>* GetCardContainerList(bool reload) override;
    List<Cardloft::Core::CardHashRecord>* GetCardRootHashList(bool reload) override;
    List<Cardloft::Core::CardCertificateRecord>* GetCardCertificateList(bool reload) override;
    List<Cardloft::Core::CardPublicKeyRecord>* GetCardPublicKeyList(bool reload) override;
    List<Cardloft::Core::CardPrivateKeyRecord>* GetCardPrivateKeyList(bool reload) override;
    List<Cardloft::Core::CardFileStorageRecord>* GetCardFileStorageList(bool reload) override;
    Cardloft::Core::AuditLogRecordList* GetAuditLog(bool reload) override;
    bool GetMetaData(int mask, bool reload) override;
    Cardloft::Core::CardCertificate* GetCardCertificate(Cardloft::Core::CardCertificateRecord* record,
                                                        bool reload) override;
    Cardloft::Core::CardPublicKey* GetCardPublicKey(Cardloft::Core::CardPublicKeyRecord* record, bool reload) override;
    Cardloft::Core::CardFileStorage* GetCardFileStorage(Cardloft::Core::CardFileStorageRecord* record,
                                                        bool reload) override;
    int ComputeProof(Cardloft::Core::CardPublicKeyRecord* record, unsigned char* out, unsigned int* outLen) override;
    void InvalidateCardData() override;
    Cardloft::Core::CardNumberResult LoadCardNumber32() override;
    bool IsDefaultLabel(WString label, unsigned char kind, int index) const override;
    int Sign(Cardloft::Core::CardPrivateKeyRecord* key, Cardloft::Core::Hash* hash, unsigned char* sig,
             unsigned int* sigLen, Cardloft::Core::SignatureScheme scheme) override;
    int Sign(Cardloft::Core::CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
             unsigned int* sigLen, Cardloft::Core::SignatureScheme scheme) override;
    int Decrypt(Cardloft::Core::CardPrivateKeyRecord* key, unsigned char* in, unsigned int inLen, unsigned char* out,
                unsigned int* outLen, Cardloft::Core::EncryptionScheme scheme) override;
    int KeySupportsOAEPDecryption(Cardloft::Core::CardPrivateKeyRecord* key) override;
    int CreateContainer(WString label, int flags, Cardloft::Core::CardObjectType type,
                        Cardloft::Core::CardContainerRecord** out, bool flag) override;
    int UpdateContainer(Cardloft::Core::CardContainerRecord* record, int flags) override;
    int DeleteContainer(Cardloft::Core::CardContainerRecord* record, bool withContent, bool flag2) override;
    int GenerateKeyPair(Cardloft::Core::CardContainerRecord* container, int flags,
                        Cardloft::Core::CardPrivateKeyRecord** priv,
                        Cardloft::Core::CardPublicKeyRecord** pub) override;
    int GenerateKeyPair(Cardloft::Core::CardContainerRecord* container, int flags,
                        Cardloft::Core::CardPrivateKeyRecord** priv, Cardloft::Core::CardPublicKeyRecord** pub,
                        Cardloft::Core::RsaParam* param) override;
    int GenerateKeyPair(Cardloft::Core::CardContainerRecord* container, int flags,
                        Cardloft::Core::CardPrivateKeyRecord** priv, Cardloft::Core::CardPublicKeyRecord** pub,
                        const Cardloft::Core::EccParam& param) override;
    int UpdateKeyPairAttr(Cardloft::Core::CardPrivateKeyRecord* priv,
                          Cardloft::Core::CardPublicKeyRecord* pub) override;
    int DeleteKeyPair(Cardloft::Core::CardPrivateKeyRecord* priv, Cardloft::Core::CardPublicKeyRecord* pub) override;
    int CreateCertificateClient(Cardloft::Core::CardCertificate* cert, Cardloft::Core::CardPublicKeyRecord* key,
                                Cardloft::Core::CardCertificateRecord** out) override;
    int CreateCertificateRoot(Cardloft::Core::CardCertificate* cert,
                              Cardloft::Core::CardCertificateRecord** out) override;
    int CreateCertificatePartner(Cardloft::Core::CardCertificate* cert,
                                 Cardloft::Core::CardCertificateRecord** out) override;
    int UpdateCertificateAttr(Cardloft::Core::CardCertificateRecord* record) override;
    int DeleteCertificate(Cardloft::Core::CardCertificateRecord* record) override;
    int CreateCertificateRequest(Cardloft::Core::CardFileStorage* request,
                                 Cardloft::Core::CardContainerRecord* container,
                                 Cardloft::Core::CardFileStorageRecord** out) override;
    int DeleteCertificateRequest(Cardloft::Core::CardFileStorageRecord* record) override;
    int CreateFileStorage(WString name, unsigned int containerId, int flags, Cardloft::Core::CardFileStorage* storage,
                          Cardloft::Core::CardFileStorageRecord** out, bool flag) override;
    int UpdateFileStorageAttr(Cardloft::Core::CardFileStorageRecord* record) override;
    int DeleteFileStorage(Cardloft::Core::CardFileStorageRecord* record) override;
    int ReadCardFreeSpace() override;
    int EraseCard(bool flag) override;
    Cardloft::Core::CardContainerRecord* FindCardContainerRecord(WString label,
                                                                 Cardloft::Core::CardObjectType type) override;
    Cardloft::Core::CardContainerRecord* FindCardContainerRecord(
        Cardloft::Core::CardCertificateRecord* record) override;
    Cardloft::Core::CardContainerRecord* FindCardContainerRecord(Cardloft::Core::CardPublicKeyRecord* record) override;
    Cardloft::Core::CardContainerRecord* FindCardContainerRecord(Cardloft::Core::CardPrivateKeyRecord* record) override;
    Cardloft::Core::CardPublicKeyRecord* FindCardPublicKeyRecord(Cardloft::Core::CardPrivateKeyRecord* record) override;
    Cardloft::Core::CardPrivateKeyRecord* FindCardPrivateKeyRecord(
        Cardloft::Core::CardPublicKeyRecord* record) override;
    Cardloft::Core::CardCertificateRecord* FindCardCertificateRecord(
        Cardloft::Core::CardPublicKeyRecord* record) override;
    Cardloft::Core::CardPublicKeyRecord* FindCardPublicKeyRecord(
        Cardloft::Core::CardCertificateRecord* record) override;
    int FindCardKeyPair(Cardloft::Core::CardContainerRecord* container, bool flag,
                        Cardloft::Core::CardPublicKeyRecord** pub,
                        Cardloft::Core::CardPrivateKeyRecord** priv) override;
    int FindCardKeyPair_CDBP(Cardloft::Core::CardContainerRecord* container, bool flag,
                             Cardloft::Core::CardPublicKeyRecord** pub,
                             Cardloft::Core::CardPrivateKeyRecord** priv) override;
    int FindCardPublicKeyRecord(Cardloft::Core::CardContainerRecord* container, int max,
                                Cardloft::Core::CardPublicKeyRecord** out) override;
    int FindCardPrivateKeyRecord(Cardloft::Core::CardContainerRecord* container, int max,
                                 Cardloft::Core::CardPrivateKeyRecord** out) override;
    int FindCardCertificateRecord(Cardloft::Core::CardContainerRecord* container, int max,
                                  Cardloft::Core::CardCertificateRecord** out) override;
    int FindCardCertificateRequestRecord(Cardloft::Core::CardContainerRecord* container, int max,
                                         Cardloft::Core::CardFileStorageRecord** out) override;
    int FindCardFileStorageRecord(Cardloft::Core::CardContainerRecord* container, int max,
                                  Cardloft::Core::CardFileStorageRecord** out) override;
    bool IsOpened() override;
    int Open() override;
    void Close() override;
    int Diagnostics() override;
    int Login(Cardloft::Core::CardAuthId id, const unsigned char* pin, unsigned int len, bool flag) override;
    int Logout() override;
    int Authenticate() override;
    int InitAuthCode(Cardloft::Core::CardAuthId id, const unsigned char* code, unsigned int len) override;
    int UnblockAuthCode(Cardloft::Core::CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                        const unsigned char* newCode, unsigned int newLen, bool flag) override;
    int ChangeAuthCode(Cardloft::Core::CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                       const unsigned char* newCode, unsigned int newLen) override;
    int ResetAuthCode(Cardloft::Core::CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                      const unsigned char* newCode, unsigned int newLen) override;
    int DeactivateAuthCode(Cardloft::Core::CardAuthId id) override;
    bool CopyCachedDataFrom(Cardloft::Core::Card* other) override;
    int readCardPinPolicy() override;
    const Cardloft::Core::EsignKeyList& GetEsignKeyList(Cardloft::Core::CardKeyType type) const override;
    Cardloft::Core::Wsc* GetWsc() override;
    const uint32_t* GetFsSpec() const override;
    int GetFreeEsignKeyPairList(const Cardloft::Core::EsignKeyList& all, Cardloft::Core::EsignKeyList& freeSlots,
                                unsigned int max) override;
    int readCardFsInfo() override;
    bool HasCachedData() const override;

private:
    // Records the call; true with `result` set when a result is configured.
    bool Enter(int slot, int* result = nullptr) const;
    void RecordPins(int slot, Cardloft::Core::CardAuthId id, const unsigned char* first, unsigned int firstLen,
                    const unsigned char* second, unsigned int secondLen, bool unblockFlag = false);
    void ReadInfo();
    // The cached list, read from the store first when it is not valid or
    // `reload` is set.
    template <class T>
    List<T>* ReadList(List<T>& list, uint8_t& valid, const std::vector<T>& store, bool reload);
    int Verify(Cardloft::Core::CardAuthId id, const std::string& pin);
    int Unblock(Cardloft::Core::CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                const unsigned char* newCode, unsigned int newLen);
    int KeyPairOf(Cardloft::Core::CardContainerRecord* container, bool usage, Cardloft::Core::CardPublicKeyRecord** pub,
                  Cardloft::Core::CardPrivateKeyRecord** priv, bool anyUsage);
    // The lists the lookups walk: as the getters give them, without
    // recording a call.
    template <class T>
    List<T>* LookupList(int getterSlot, List<T>& list, uint8_t& valid, const std::vector<T>& store);
    List<Cardloft::Core::CardContainerRecord>* Containers();
    List<Cardloft::Core::CardPublicKeyRecord>* PublicKeys();
    List<Cardloft::Core::CardPrivateKeyRecord>* PrivateKeys();
    List<Cardloft::Core::CardCertificateRecord>* Certificates();
    List<Cardloft::Core::CardFileStorageRecord>* FileStorages();
    Cardloft::Core::CardContainerRecord* ContainerOf(unsigned int containerId);
    TestCardStore::Pin* PinOf(Cardloft::Core::CardAuthId id);
    unsigned int ContainerObjectId(const Cardloft::Core::CardCommonAttribute& attr) const;
    bool ContainerHasContent(unsigned int objectId) const;
    void DropContainerContent(unsigned int objectId);
    EVP_PKEY* KeyOf(const Cardloft::Core::CardPrivateKeyRecord* key) const;
    // Signs the bytes with the record's key: PKCS#1 v1.5 pads them as they
    // are; PSS takes them as a digest of `pssMd` (also MGF1's hash) with a
    // salt as long as the digest; ECDSA answers r followed by s.
    int SignBytes(Cardloft::Core::CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len,
                  const EVP_MD* pssMd, unsigned char* sig, unsigned int* sigLen,
                  Cardloft::Core::SignatureScheme scheme);

    std::shared_ptr<TestCardStore> m_store;
    Cardloft::Core::Wsc* m_wsc = nullptr;
    std::map<int, int> m_results;
    mutable std::vector<Call> m_calls;
    bool m_recording = true;
    int m_openCount = 0;
    int m_infoReads = 0;
    int m_listReads = 0;
    std::map<int, bool> m_loggedIn;
    Cardloft::Core::EsignKeyList m_esignKeys;
    std::map<Cardloft::Core::CardKeyType, Cardloft::Core::EsignKeyList> m_esignKeysByType;
    std::vector<PinCall> m_pinCalls;
};

}  // namespace tolvane_testing
