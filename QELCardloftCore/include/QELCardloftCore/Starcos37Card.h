/*
 * Drives one card through a secure-messaging command layer that the object owns, behind the
 * generic Card interface. The usual path is to open the connection, let device authentication set
 * up a session, log in, and then read or change records; the session wraps the layer's commands
 * until it ends. Public operations mostly mirror Card, while a second set of virtuals does the
 * work per application, file or record kind. State such as PIN history and audit log is held in
 * members beside validity flags. Nothing here locks: the command layer relies on the reader/card
 * pair's lock, so calls on the card need it too.
 */
#pragma once
// A Starcos 3.7 card: secure messaging, the application in DF 3F00/3F50
// beside the eSign application 3F00/0604; no root-hash list.
//
// Made by ReaderCardPair::CreateCard for its card type, which hands over
// the command layer. The virtual functions follow Card's in its order and
// then this class's own, in an order the card-object module relies on: do
// not reorder or insert. Operations the class does not support yet answer
// 131.
#include <cstdint>
#include <memory>
#include <vector>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/StarcosTypes.h"
#include "QELCardloftCore/SecureMessagingWsc.h"
#include "QELCardloftCore/Wsc.h"

namespace Cardloft::Core {

// Functions marked override reuse the slots Card gave them, and the keyword makes the compiler
// reject a signature that has drifted from Card instead of quietly adding a slot. The virtuals
// without it get new slots from their place in the class, so for them the declaration order is the
// binary contract. The owned command layer also makes the object non-copyable.
class QELCARDLOFTCORE_EXPORT Starcos37Card : public Card {
public:
    using CommandLayer = SecureMessagingWsc<AuthenticatorFactory<Starcos37Authenticator>>;

    // Takes the command layer over; sends nothing.
    Starcos37Card(ReaderCardPair* pair, std::unique_ptr<CommandLayer> wsc);
    // Runs the open counter down, so the connection ends with the object.
    ~Starcos37Card() override;

    // The getters return pointers, not result codes, so the number of a failed card command is not
    // in the return value. The Read methods further down return an int and are the place to look
    // for it.
    CardInfo* GetCardInfo(bool reload) override;
    List<CardContainerRecord>* GetCardContainerList(bool reload) override;
    List<CardHashRecord>* GetCardRootHashList(bool reload) override;
    List<CardCertificateRecord>* GetCardCertificateList(bool reload) override;
    List<CardPublicKeyRecord>* GetCardPublicKeyList(bool reload) override;
    List<CardPrivateKeyRecord>* GetCardPrivateKeyList(bool reload) override;
    List<CardFileStorageRecord>* GetCardFileStorageList(bool reload) override;
    AuditLogRecordList* GetAuditLog(bool reload) override;
    // Answers with a bool, so a failure cannot be told apart by code; ReadMetaData takes the same
    // kind of mask and returns an int.
    bool GetMetaData(int mask, bool reload) override;
    CardCertificate* GetCardCertificate(CardCertificateRecord* record, bool reload) override;
    CardPublicKey* GetCardPublicKey(CardPublicKeyRecord* record, bool reload) override;
    CardFileStorage* GetCardFileStorage(CardFileStorageRecord* record, bool reload) override;
    int ComputeProof(CardPublicKeyRecord* record, unsigned char* out, unsigned int* outLen) override;
    void InvalidateCardData() override;
    CardNumberResult LoadCardNumber32() override;
    bool IsDefaultLabel(WString label, unsigned char kind, int index) const override;
    // Takes a Hash object, while the next overload takes plain bytes with a length. Both are
    // overridden together because declaring only one would hide the other from callers that use
    // this class directly.
    int Sign(CardPrivateKeyRecord* key, Hash* hash, unsigned char* sig, unsigned int* sigLen,
             SignatureScheme scheme) override;
    int Sign(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
             unsigned int* sigLen, SignatureScheme scheme) override;
    int Decrypt(CardPrivateKeyRecord* key, unsigned char* in, unsigned int inLen, unsigned char* out,
                unsigned int* outLen, EncryptionScheme scheme) override;
    int KeySupportsOAEPDecryption(CardPrivateKeyRecord* key) override;
    int CreateContainer(WString label, int flags, CardObjectType type, CardContainerRecord** out, bool flag) override;
    int UpdateContainer(CardContainerRecord* record, int flags) override;
    int DeleteContainer(CardContainerRecord* record, bool flag1, bool flag2) override;
    // Three overloads differ only in their tail: no parameters, an RsaParam pointer or an EccParam
    // reference. A literal nullptr as the last argument selects the RSA one.
    int GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                        CardPublicKeyRecord** pub) override;
    int GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                        CardPublicKeyRecord** pub, RsaParam* param) override;
    int GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                        CardPublicKeyRecord** pub, const EccParam& param) override;
    int UpdateKeyPairAttr(CardPrivateKeyRecord* priv, CardPublicKeyRecord* pub) override;
    int DeleteKeyPair(CardPrivateKeyRecord* priv, CardPublicKeyRecord* pub) override;
    int CreateCertificateClient(CardCertificate* cert, CardPublicKeyRecord* key, CardCertificateRecord** out) override;
    int CreateCertificateRoot(CardCertificate* cert, CardCertificateRecord** out) override;
    int CreateCertificatePartner(CardCertificate* cert, CardCertificateRecord** out) override;
    int UpdateCertificateAttr(CardCertificateRecord* record) override;
    // Not the same function as the two-argument DeleteCertificate below, which is a separate
    // virtual. Neither has default arguments, so the argument count alone decides which one runs.
    int DeleteCertificate(CardCertificateRecord* record) override;
    int CreateCertificateRequest(CardFileStorage* request, CardContainerRecord* container,
                                 CardFileStorageRecord** out) override;
    int DeleteCertificateRequest(CardFileStorageRecord* record) override;
    // The container is given by its number here, not by a record pointer as in
    // CreateCertificateRequest.
    int CreateFileStorage(WString name, unsigned int containerId, int flags, CardFileStorage* storage,
                          CardFileStorageRecord** out, bool flag) override;
    int UpdateFileStorageAttr(CardFileStorageRecord* record) override;
    int DeleteFileStorage(CardFileStorageRecord* record) override;
    int EraseCard(bool flag) override;
    CardContainerRecord* FindCardContainerRecord(WString label, CardObjectType type) override;
    // This and the next two overloads differ only in the record type, so a bare nullptr is
    // ambiguous and does not compile; a null argument needs a typed pointer.
    CardContainerRecord* FindCardContainerRecord(CardCertificateRecord* record) override;
    CardContainerRecord* FindCardContainerRecord(CardPublicKeyRecord* record) override;
    CardContainerRecord* FindCardContainerRecord(CardPrivateKeyRecord* record) override;
    CardPublicKeyRecord* FindCardPublicKeyRecord(CardPrivateKeyRecord* record) override;
    CardPrivateKeyRecord* FindCardPrivateKeyRecord(CardPublicKeyRecord* record) override;
    int FindCardKeyPair(CardContainerRecord* container, bool flag, CardPublicKeyRecord** pub,
                        CardPrivateKeyRecord** priv) override;
    int FindCardKeyPair_CDBP(CardContainerRecord* container, bool flag, CardPublicKeyRecord** pub,
                             CardPrivateKeyRecord** priv) override;
    // The four lookups by index return a result code and deliver the record through `out`, so the
    // code has to be checked before the pointer is used.
    int FindCardPublicKeyRecord(CardContainerRecord* container, int index, CardPublicKeyRecord** out) override;
    int FindCardPrivateKeyRecord(CardContainerRecord* container, int index, CardPrivateKeyRecord** out) override;
    int FindCardCertificateRecord(CardContainerRecord* container, int index, CardCertificateRecord** out) override;
    int FindCardCertificateRequestRecord(CardContainerRecord* container, int index,
                                         CardFileStorageRecord** out) override;
    int FindCardFileStorageRecord(CardContainerRecord* container, int index, CardFileStorageRecord** out) override;
    bool IsOpened() override;
    // Opens are counted in m_openCounter. An open connection alone gives no protection: without a
    // session the command layer's SendApduCore sends its APDUs plain.
    int Open() override;
    // When the command layer itself is closed, it ends the secure-messaging session before the
    // connection, so a later connection starts without one and needs a new device authentication.
    void Close() override;
    int Diagnostics() override;
    int Login(CardAuthId id, const unsigned char* pin, unsigned int len, bool flag) override;
    int Logout() override;
    // Takes no PIN, unlike Login. The command layer returns 0 at once if a session is already
    // open. A failure to wrap or unwrap an APDU ends the session with 0x8010006A, after which a
    // new authentication is needed before commands are protected again.
    int Authenticate() override;
    int InitAuthCode(CardAuthId id, const unsigned char* code, unsigned int len) override;
    int UnblockAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen, const unsigned char* newCode,
                        unsigned int newLen, bool flag) override;
    int ChangeAuthCode(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen, const unsigned char* newCode,
                       unsigned int newLen) override;
    int ResetAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen, const unsigned char* newCode,
                      unsigned int newLen) override;
    int DeactivateAuthCode(CardAuthId id) override;
    int readCardPinPolicy() override;
    // Returns a const reference, so the list can be passed on as `all` to GetFreeEsignKeyPairList,
    // but filling `freeSlots` needs a list of the caller's own.
    const EsignKeyList& GetEsignKeyList(CardKeyType type) const override;
    // Exposes the layer through its base type while m_wsc keeps ownership, so the pointer must not
    // be deleted or used after the card object is gone.
    Wsc* GetWsc() override;
    const uint32_t* GetFsSpec() const override;
    int GetFreeEsignKeyPairList(const EsignKeyList& all, EsignKeyList& freeSlots, unsigned int max) override;
    int readCardFsInfo() override;
    // Const, and the validity flags below are not mutable, so asking does not change them.
    bool HasCachedData() const override;

    // Own operations, in slot order.
    virtual List<CardFileStorageRecord>* GetCardFileStorageList(bool reload, SelectMode mode);
    virtual int GetActualObjectId(unsigned int* id, SelectMode mode);
    virtual int GetActualSetId(unsigned int* id, SelectMode mode);
    virtual int ReadCardInfo();
    virtual int ReadContainerList(SelectMode mode);
    virtual int ReadCertificateList(SelectMode mode);
    virtual int ReadPublicKeyList(SelectMode mode);
    virtual int ReadPrivateKeyList(SelectMode mode);
    virtual int ReadFileStorageList(SelectMode mode);
    virtual int ReadPinHistory(SelectMode mode);
    virtual int ReadAuditLog(SelectMode mode);
    virtual int ReadMetaData(int mask);
    virtual int ExportCardCertificate(CardCertificateRecord* record, SelectMode mode);
    virtual int ExportCardPublicKey(CardPublicKeyRecord* record, SelectMode mode);
    virtual int ExportCardFileStorage(CardFileStorageRecord* record, SelectMode mode);
    virtual int SignRSA(CardPrivateKeyRecord* key, const unsigned char* hash, unsigned int hashLen, unsigned char* sig,
                        unsigned int* sigLen, SignatureScheme scheme);
    virtual int SignECC(CardPrivateKeyRecord* key, const unsigned char* hash, unsigned int hashLen, unsigned char* sig,
                        unsigned int* sigLen);
    // The key generation work is split twice, by application (this one and eSign) and by parameter
    // type (RSA and ECC), which gives four functions. Their argument lists match the public
    // GenerateKeyPair overloads, so arguments can be passed on unchanged.
    virtual int GenerateKeyPairQelApp(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                      CardPublicKeyRecord** pub, RsaParam* param);
    virtual int GenerateKeyPairEsign(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                     CardPublicKeyRecord** pub, RsaParam* param);
    virtual int GenerateKeyPairQelApp(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                      CardPublicKeyRecord** pub, const EccParam& param);
    virtual int GenerateKeyPairEsign(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                     CardPublicKeyRecord** pub, const EccParam& param);
    virtual int InsertMetaDataContainer(CardContainerRecord* record, SelectMode mode);
    virtual int UpdateMetaDataContainer(CardContainerRecord* record, SelectMode mode);
    virtual int DeleteMetaDataContainer(CardContainerRecord* record, SelectMode mode);
    virtual int InsertMetaDataCertificate(CardCertificateRecord* record, SelectMode mode);
    virtual int UpdateMetaDataCertificate(CardCertificateRecord* record, SelectMode mode);
    virtual int DeleteMetaDataCertificate(CardCertificateRecord* record, SelectMode mode);
    virtual int InsertMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode);
    virtual int UpdateMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode);
    virtual int DeleteMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode);
    virtual int InsertMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode);
    virtual int UpdateMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode);
    virtual int DeleteMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode);
    virtual int InsertMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode);
    virtual int UpdateMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode);
    virtual int DeleteMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode);
    virtual int DeleteKeyPairDf(unsigned int objectId);
    virtual int DeleteCertificate(CardCertificateRecord* record, bool keepContainer);
    // Takes ownership: the caller has to move the record in, and its own pointer is empty
    // afterwards even when the call returns an error.
    virtual int AppendAuditLogRecord(std::unique_ptr<AuditLog::AuditLogRecord> record);
    // Takes its record by value, unlike the audit log variant, so the caller keeps its own object.
    // The type is also the element type of m_pinHistory.
    virtual int AppendPINHistoryRecord(CardHashRecord record);
    virtual int LoginInternal(CardAuthId id, const unsigned char* pin, unsigned int len, bool flag, SelectMode mode,
                              bool cache);
    virtual int InitAuthCodeRegular(CardAuthId id, const unsigned char* code, unsigned int len);
    // Has no CardAuthId, unlike the regular variant, so the choice of the eSign code has to be
    // made before this call. The unblock and change pairs below are split the same way.
    virtual int InitAuthCodeEsign(const unsigned char* code, unsigned int len);
    virtual int UnblockAuthCodeRegular(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                       const unsigned char* newCode, unsigned int newLen, bool flag);
    virtual int UnblockAuthCodeEsign(const unsigned char* puk, unsigned int pukLen, const unsigned char* newCode,
                                     unsigned int newLen, bool flag);
    virtual int ChangeAuthCodeRegular(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                                      const unsigned char* newCode, unsigned int newLen);
    virtual int ChangeAuthCodeEsign(const unsigned char* oldCode, unsigned int oldLen, const unsigned char* newCode,
                                    unsigned int newLen);
    // The path is an array of file identifiers and `count` is its number of entries, not bytes: DF
    // 3F00/0604 is {0x3F00, 0x0604} with a count of 2.
    virtual int selectFile(const unsigned int* path, unsigned int count, SelectMode mode);
    virtual int selectDirectory(const unsigned int* path, unsigned int count, SelectMode mode);
    virtual int selectParentDF();
    virtual int updatePinInfo(CardAuthId id, unsigned char value);
    virtual int updateLogicalPinInfo();
    virtual int initPinInfo(CardAuthId id, unsigned char value, SelectMode mode);
    virtual int updatePinOperationStatus(CardPinOperation operation, CardPinOperationState state, SelectMode mode);
    virtual int updateLastPinChange(SelectMode mode);
    virtual int createFile(unsigned int fileId, const unsigned int* path, unsigned int count, const unsigned char* data,
                           unsigned int size, bool isPrivate, SelectMode mode);
    virtual int createCertificate(CardCertificate* cert, int flags, unsigned int containerId, unsigned int setId,
                                  CardCertificateRecord** out);
    virtual int readCardPinInfo();
    virtual int readCardPinOperationStatus();
    virtual int readCardClientInfo();
    // The answer comes back in `cardChanged` and the outcome of the reading in the return value,
    // so the flag means something only after the code has been checked. isBuiltInRootCert splits
    // its answer the same way.
    virtual int readAndCheckCardNumber32(bool& cardChanged);
    virtual int isBuiltInRootCert(bool& builtIn, CardCertificateRecord* record);
    virtual int getLowestAttemptCounterPin(CardAuthId& id, unsigned char& tries);
    // The identifier is a single byte, so values end at 255. There is one such search for each
    // record kind that has an InsertMetaData function.
    virtual int getFreeRecordIdMetaDataContainer(unsigned char& id, SelectMode mode);
    virtual int getFreeRecordIdMetaDataCertificate(unsigned char& id, SelectMode mode);
    virtual int getFreeRecordIdMetaDataPublicKey(unsigned char& id, SelectMode mode);
    virtual int getFreeRecordIdMetaDataPrivateKey(unsigned char& id, SelectMode mode);
    virtual int getFreeRecordIdMetaDataFileStorage(unsigned char& id, SelectMode mode);
    // Takes neither a mode nor a record kind, so the arguments do not tell it which list is meant.
    virtual int getFreeRecordId(unsigned char& id);
    virtual int readPublicKeyFile(CardPublicKeyRecord* record, unsigned char* out, unsigned int* outLen);
    // Writes into the caller's array, whose entries have the type that selectFile and
    // selectDirectory take. The overloads for public and private keys differ only in the record
    // type.
    virtual int getKeyPath(CardPublicKeyRecord* record, unsigned int* path, unsigned int* count);
    virtual int getKeyPath(CardPrivateKeyRecord* record, unsigned int* path, unsigned int* count);

    // The class's file system, built at load.
    static const CardFsSpec& FsSpec();
    // The card's PIN reference of `id`; 0 for an id the card does not have.
    static unsigned int getAuthCodeNumber(CardAuthId id);
    // The PIN information file, selected with `mode`.
    int selectPinFile(SelectMode mode);
    // The first free slot of the type's eSign list after reloading the key
    // lists from the card: 0, or 128 when every slot is taken.
    int getFreeEsignKeyPair(CardKeyType type, unsigned char& keyNumber, unsigned int& privateKeyFileId,
                            unsigned int& publicKeyFileId, CardAuthId& authId);

protected:
    // Not virtual, like applyPolicyLengths, so neither takes a slot and both can change without
    // moving the virtual functions that other modules call.
    void clearFinishedOperations();
    void applyPolicyLengths();

    // Kept under its full type so that Authenticate and CloseSecureMessagingSession can be reached
    // without a cast. Members are destroyed after the destructor body, so the layer still exists
    // while the destructor runs the open counter down.
    std::unique_ptr<CommandLayer> m_wsc;
    // Has no initialiser here, and neither do the flags below, so the constructor has to set them
    // before anything reads them.
    int32_t m_openCounter;
    bool m_pinOperationStatusValid;
    bool m_pinPolicyValid;
    std::vector<CardHashRecord> m_pinHistory;
    // Kept apart from the vector because an empty history does not show whether it was read and
    // found empty or not read at all. m_auditLogValid does the same for the audit log.
    bool m_pinHistoryValid;
    AuditLogRecordList m_auditLog;
    bool m_auditLogValid;
};

}  // namespace Cardloft::Core
