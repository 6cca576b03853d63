// Starcos30Card: the metadata record files (lists, counters, record
// writes) and the lookups over the cached lists.
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "starcos/StarcosRecords.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos30Card";
// The path from the master file down to the metadata directory. FilesOf passes its length as a
// literal 2, so a longer path here needs that number changed with it.
const unsigned int kMetaDataDf[] = {0x3F00, 0x3F10};

}  // namespace

// Packs what the shared record helpers need into one bundle: the card, its command layer, the
// directory path and two callbacks. IsOpened() is evaluated here, so the bundle holds the open
// state of this moment, and the callbacks capture the card by reference. For both reasons the
// methods below build a new bundle for each call instead of keeping one; it must not outlive the
// card.
static RecordFiles FilesOf(Starcos30Card& card) {
    Wsc* wsc = card.GetWsc();
    return RecordFiles{kClass,
                       &card,
                       wsc,
                       card.GetReaderCardPair(),
                       card.IsOpened(),
                       kMetaDataDf,
                       2,
                       128,
                       true,
                       [&card](const unsigned int* path, unsigned int count, Card::SelectMode mode) {
                           // Selection goes back through the class's own selectFile, so the shared
                           // helpers follow the same path handling as the rest of the card.
                           return card.selectFile(path, count, mode);
                       },
                       [&card](Wsc::SearchMode mode, unsigned int first, const unsigned char* pattern,
                               unsigned int length, unsigned char* found, unsigned int& count) {
                           // Searches go through searchRecord below, not straight to the command
                           // layer, so that the choice between the real command and the emulation
                           // holds for the shared helpers too.
                           return card.searchRecord(mode, first, pattern, length, found, count);
                       }};
}

// Picks the search by the protocol in use and reports the size of the answer in count. On entry
// count is the room in found; on return from the real command it is the length of the data, or 0
// on failure. The emulation gets count unchanged and handles it itself.
int Starcos30Card::searchRecord(Wsc::SearchMode mode, unsigned int first, const unsigned char* pattern,
                                unsigned int patternLength, unsigned char* found, unsigned int& count) {
    // The real command only over a protocol the card was connected for;
    // readers held to T=0 get the emulation over whole records.
    if ((m_wsc->GetActiveProtocol() & getSCardProtocol()) == 0)
        return m_wsc->SearchRecordEmulation(mode, first, pattern, patternLength, found, count, true);
    // The answer's buffer holds the status word too.
    unsigned int length = count > 2 ? count - 2 : 0;
    // With count 10, length goes in as 8, which leaves two bytes for the status word. A count of 2
    // or less gives 0, since the unsigned subtraction would otherwise wrap to a huge length.
    const int result = m_wsc->SearchRecord(mode, first, pattern, patternLength, found, length);
    // A failed search must report nothing found, so the capacity passed in by the caller is
    // replaced by 0 and cannot be taken for a result length.
    count = result == 0 ? length : 0;
    return result;
}

// Pairs the list with its own valid flag and with the reader that fills both. The other list
// getters follow the same pattern; a list combined with another list's flag would be served while
// stale.
List<CardContainerRecord>* Starcos30Card::GetCardContainerList(bool reload) {
    return CachedList(*this, m_containerList, m_containerListValid, reload,
                      [this] { return ReadContainerList(SelectPath); });
}

List<CardHashRecord>* Starcos30Card::GetCardRootHashList(bool reload) {
    return CachedList(*this, m_rootHashList, m_rootHashListValid, reload,
                      [this] { return ReadRootHashList(SelectPath); });
}

List<CardCertificateRecord>* Starcos30Card::GetCardCertificateList(bool reload) {
    return CachedList(*this, m_certificateList, m_certificateListValid, reload,
                      [this] { return ReadCertificateList(SelectPath); });
}

List<CardPublicKeyRecord>* Starcos30Card::GetCardPublicKeyList(bool reload) {
    return CachedList(*this, m_publicKeyList, m_publicKeyListValid, reload,
                      [this] { return ReadPublicKeyList(SelectPath); });
}

List<CardPrivateKeyRecord>* Starcos30Card::GetCardPrivateKeyList(bool reload) {
    return CachedList(*this, m_privateKeyList, m_privateKeyListValid, reload,
                      [this] { return ReadPrivateKeyList(SelectPath); });
}

List<CardFileStorageRecord>* Starcos30Card::GetCardFileStorageList(bool reload) {
    return CachedList(*this, m_fileStorageList, m_fileStorageListValid, reload,
                      [this] { return ReadFileStorageList(SelectPath); });
}

// The card information counts as cached only when the PIN, client and file system parts are all
// valid; one false flag makes the whole part missing. That value is computed once here, while the
// list flags go in as pointers and so show changes made during the read. Their order must match
// the reader slots in ReadMetaData.
bool Starcos30Card::GetMetaData(int mask, bool reload) {
    const MetaDataCache cache{m_pinInfoValid && m_clientInfoValid && m_fsInfoValid,
                              {&m_containerListValid, &m_rootHashListValid, &m_certificateListValid,
                               &m_publicKeyListValid, &m_privateKeyListValid, &m_fileStorageListValid}};
    return GetMetaDataParts(kClass, *this, mask, reload, cache, [this](int parts) { return ReadMetaData(parts); });
}

// Supplies one reader for each part and leaves the choice by mask to ReadMetaDataParts. The select
// mode of each list comes from that helper, so it can differ from the SelectPath the single
// getters use.
int Starcos30Card::ReadMetaData(int mask) {
    MetaDataReads reads;
    reads.info = [this] { return ReadCardInfo(); };
    // The slot number ties a reader to its flag in GetMetaData: 0 containers, 1 root hashes, 2
    // certificates, 3 public keys, 4 private keys, 5 file storage. Swapping two slots on one side
    // only would test one list and read another.
    reads.lists[0] = [this](SelectMode mode) { return ReadContainerList(mode); };
    reads.lists[1] = [this](SelectMode mode) { return ReadRootHashList(mode); };
    reads.lists[2] = [this](SelectMode mode) { return ReadCertificateList(mode); };
    reads.lists[3] = [this](SelectMode mode) { return ReadPublicKeyList(mode); };
    reads.lists[4] = [this](SelectMode mode) { return ReadPrivateKeyList(mode); };
    reads.lists[5] = [this](SelectMode mode) { return ReadFileStorageList(mode); };
    return ReadMetaDataParts(kClass, IsOpened(), mask, reads);
}

// Hands over the member list together with its flag, the same pair that GetCardContainerList
// checks, so a read started from either side serves the same cache.
int Starcos30Card::ReadContainerList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadContainerList", kContainerListEf, mode}, m_containerList,
                          m_containerListValid);
}

int Starcos30Card::ReadRootHashList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadRootHashList", kRootHashListEf, mode}, m_rootHashList,
                          m_rootHashListValid);
}

int Starcos30Card::ReadCertificateList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadCertificateList", kCertificateListEf, mode}, m_certificateList,
                          m_certificateListValid);
}

int Starcos30Card::ReadPublicKeyList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadPublicKeyList", kPublicKeyListEf, mode}, m_publicKeyList,
                          m_publicKeyListValid);
}

int Starcos30Card::ReadPrivateKeyList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadPrivateKeyList", kPrivateKeyListEf, mode}, m_privateKeyList,
                          m_privateKeyListValid);
}

int Starcos30Card::ReadFileStorageList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadFileStorageList", kFileStorageListEf, mode}, m_fileStorageList,
                          m_fileStorageListValid);
}

// The number comes back through id, and the return value is only a result code, so test the code
// before using id.
int Starcos30Card::GetActualObjectId(unsigned int* id, SelectMode mode) {
    return NextObjectId(FilesOf(*this), id, mode);
}

int Starcos30Card::GetActualSetId(unsigned int* id, SelectMode mode) {
    return NextSetId(FilesOf(*this), id, mode);
}

// The certificate is cached in the record itself, through the pointer to member, and not in the
// card. ExportCardCertificate is the loader, and the public key and file storage getters below
// work the same way with their own members.
CardCertificate* Starcos30Card::GetCardCertificate(CardCertificateRecord* record, bool reload) {
    return CachedContent(*this, record, &CardCertificateRecord::m_certificate, reload,
                         [this, record] { return ExportCardCertificate(record, SelectPath); });
}

CardPublicKey* Starcos30Card::GetCardPublicKey(CardPublicKeyRecord* record, bool reload) {
    return CachedContent(*this, record, &CardPublicKeyRecord::m_publicKey, reload,
                         [this, record] { return ExportCardPublicKey(record, SelectPath); });
}

CardFileStorage* Starcos30Card::GetCardFileStorage(CardFileStorageRecord* record, bool reload) {
    return CachedContent(*this, record, &CardFileStorageRecord::m_fileStorage, reload,
                         [this, record] { return ExportCardFileStorage(record, SelectPath); });
}

// ---- Writes: the insert finds the record number itself.

int Starcos30Card::InsertMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    // Unlike the list readers, the writes pass neither the cached list nor its valid flag, only
    // the record and the file identifier. The identifier must be the one the matching reader uses,
    // or the record ends up in another list.
    return InsertRecord(FilesOf(*this), record, kContainerListEf, mode, true);
}

int Starcos30Card::UpdateMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kContainerListEf, mode);
}

// Checks the state of the card before the record, so a closed card gives ERR_CARD_NOT_OPEN even
// for a read-only container.
int Starcos30Card::DeleteMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    if (!IsOpened())
        return ERR_CARD_NOT_OPEN;
    // Read-only containers are refused before any command is sent for the delete. A null record
    // skips this test, which has to read its attributes, and is left to DeleteRecord.
    if (record && isObjectReadOnly(record->m_attr.GetObjectId())) {
        GetCoreLog()->Error("%s::DeleteMetaDataContainer() => internal objectID 0x%X", kClass,
                            record->m_attr.GetObjectId());
        return ERR_OPERATION_NOT_ALLOWED;
    }
    return DeleteRecord(FilesOf(*this), record, kContainerListEf, mode);
}

int Starcos30Card::InsertMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kCertificateListEf, mode, true);
}

int Starcos30Card::UpdateMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kCertificateListEf, mode);
}

// Goes straight to DeleteRecord; the read-only test on the object identifier is made here for
// containers only.
int Starcos30Card::DeleteMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kCertificateListEf, mode);
}

int Starcos30Card::InsertMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kPublicKeyListEf, mode, true);
}

int Starcos30Card::UpdateMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kPublicKeyListEf, mode);
}

int Starcos30Card::DeleteMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kPublicKeyListEf, mode);
}

int Starcos30Card::InsertMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kPrivateKeyListEf, mode, true);
}

int Starcos30Card::UpdateMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kPrivateKeyListEf, mode);
}

int Starcos30Card::DeleteMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kPrivateKeyListEf, mode);
}

int Starcos30Card::InsertMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kFileStorageListEf, mode, true);
}

int Starcos30Card::UpdateMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kFileStorageListEf, mode);
}

int Starcos30Card::DeleteMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kFileStorageListEf, mode);
}

// ---- Lookups: labels are compared in CP1250.

CardContainerRecord* Starcos30Card::FindCardContainerRecord(WString label, CardObjectType type) {
    // An empty label ends the search before the list is requested, so it cannot cause a read from
    // the card.
    if (label.empty())
        return nullptr;
    return FindContainerByLabel(GetCardContainerList(false), label, type, true);
}

// Follows the container identifier stored in the record's attributes; the key overloads below use
// the same link. Passing false accepts a cached list.
CardContainerRecord* Starcos30Card::FindCardContainerRecord(CardCertificateRecord* record) {
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

CardContainerRecord* Starcos30Card::FindCardContainerRecord(CardPublicKeyRecord* record) {
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

CardContainerRecord* Starcos30Card::FindCardContainerRecord(CardPrivateKeyRecord* record) {
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

// The two halves of a key pair are matched by the set identifier they share, not by label or
// container. The reverse lookup below uses the same number against the private key list.
CardPublicKeyRecord* Starcos30Card::FindCardPublicKeyRecord(CardPrivateKeyRecord* record) {
    return record ? FindBySetId(GetCardPublicKeyList(false), record->GetKeyPairCertificateSet()) : nullptr;
}

CardPrivateKeyRecord* Starcos30Card::FindCardPrivateKeyRecord(CardPublicKeyRecord* record) {
    return record ? FindBySetId(GetCardPrivateKeyList(false), record->GetKeyPairCertificateSet()) : nullptr;
}

int Starcos30Card::FindCardKeyPair(CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                                   CardPrivateKeyRecord** priv) {
    return FindKeyPair(*this, container, usage, pub, priv, false);
}

// Differs from FindCardKeyPair only in the last argument, so a change to the shared search affects
// both.
int Starcos30Card::FindCardKeyPair_CDBP(CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                                        CardPrivateKeyRecord** priv) {
    return FindKeyPair(*this, container, usage, pub, priv, true);
}

int Starcos30Card::FindCardPublicKeyRecord(CardContainerRecord* container, int max, CardPublicKeyRecord** out) {
    return FindMembers(GetCardPublicKeyList(false), container, max, out);
}

int Starcos30Card::FindCardPrivateKeyRecord(CardContainerRecord* container, int max, CardPrivateKeyRecord** out) {
    return FindMembers(GetCardPrivateKeyList(false), container, max, out);
}

int Starcos30Card::FindCardCertificateRecord(CardContainerRecord* container, int max, CardCertificateRecord** out) {
    return FindMembers(GetCardCertificateList(false), container, max, out);
}

// Certificate requests have no list of their own: they are file storage records, picked out by
// CardFlagFileRequest. FindCardFileStorageRecord searches the same list without naming that flag.
int Starcos30Card::FindCardCertificateRequestRecord(CardContainerRecord* container, int max,
                                                    CardFileStorageRecord** out) {
    return FindMembers(GetCardFileStorageList(false), container, max, out, CardFlagFileRequest);
}

int Starcos30Card::FindCardFileStorageRecord(CardContainerRecord* container, int max, CardFileStorageRecord** out) {
    return FindMembers(GetCardFileStorageList(false), container, max, out);
}

}  // namespace Cardloft::Core
