// Starcos35eSignCard: the metadata record files (lists, counters, record
// writes) and the lookups over the cached lists.
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "starcos/StarcosRecords.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos35eSignCard";
// Directory that holds the record files. Its element count is passed as the 3 in FilesOf, so the
// two have to change together.
const unsigned int kMetaDataDf[] = {0x3F00, 0x3F50, 0x3F10};

}  // namespace

// Gathers what the shared record functions need to work on this card. IsOpened() is evaluated here
// and stored as a plain value, so the bundle describes this moment: build a new one for each
// operation, as the methods below do, rather than keep one across an Open or Close.
static RecordFiles FilesOf(Starcos35eSignCard& card) {
    Wsc* wsc = card.GetWsc();
    return RecordFiles{kClass,
                       &card,
                       wsc,
                       card.GetReaderCardPair(),
                       card.IsOpened(),
                       kMetaDataDf,
                       3,
                       256,
                       false,
                       [&card](const unsigned int* path, unsigned int count, Card::SelectMode mode) {
                           // Selection goes through the card's own selectFile, so the shared
                           // functions follow this class's way of walking a path.
                           return card.selectFile(path, count, mode);
                       },
                       [wsc](Wsc::SearchMode mode, unsigned int first, const unsigned char* pattern,
                             unsigned int length, unsigned char* found, unsigned int& count) {
                           // Record searches are carried out by EmulatedSearch on top of the
                           // command layer. The lambda holds a copy of the wsc pointer, which must
                           // outlive the bundle.
                           return EmulatedSearch(*wsc, mode, first, pattern, length, found, count);
                       }};
}

// The cached getters share one pattern: CachedList gets the list, its valid flag and the read to
// run. That read fills the same list and flag, so a getter must not be paired with the reader of
// another list.
List<CardContainerRecord>* Starcos35eSignCard::GetCardContainerList(bool reload) {
    return CachedList(*this, m_containerList, m_containerListValid, reload,
                      [this] { return ReadContainerList(SelectPath); });
}

// Follows the container pattern with the root hash list and its own flag, so reloading one list
// leaves the other's flag alone.
List<CardHashRecord>* Starcos35eSignCard::GetCardRootHashList(bool reload) {
    return CachedList(*this, m_rootHashList, m_rootHashListValid, reload,
                      [this] { return ReadRootHashList(SelectPath); });
}

List<CardCertificateRecord>* Starcos35eSignCard::GetCardCertificateList(bool reload) {
    return CachedList(*this, m_certificateList, m_certificateListValid, reload,
                      [this] { return ReadCertificateList(SelectPath); });
}

List<CardPublicKeyRecord>* Starcos35eSignCard::GetCardPublicKeyList(bool reload) {
    return CachedList(*this, m_publicKeyList, m_publicKeyListValid, reload,
                      [this] { return ReadPublicKeyList(SelectPath); });
}

List<CardPrivateKeyRecord>* Starcos35eSignCard::GetCardPrivateKeyList(bool reload) {
    return CachedList(*this, m_privateKeyList, m_privateKeyListValid, reload,
                      [this] { return ReadPrivateKeyList(SelectPath); });
}

// Shorthand for callers outside the application directory: the file is then reached by its full
// path.
List<CardFileStorageRecord>* Starcos35eSignCard::GetCardFileStorageList(bool reload) {
    return GetCardFileStorageList(reload, SelectPath);
}

// The mode is captured by value and reaches ReadFileStorageList, which uses it to decide whether
// it must step back to the parent directory afterwards.
List<CardFileStorageRecord>* Starcos35eSignCard::GetCardFileStorageList(bool reload, SelectMode mode) {
    return CachedList(*this, m_fileStorageList, m_fileStorageListValid, reload,
                      [this, mode] { return ReadFileStorageList(mode); });
}

bool Starcos35eSignCard::GetMetaData(int mask, bool reload) {
    // The first member is true just when the five info parts are valid, and it is a snapshot. The
    // list flags go in as pointers instead, so they show later changes. Their order must match the
    // reads.lists indexes in ReadMetaData, or a part would be judged by the flag of another list.
    const MetaDataCache cache{
        m_pinInfoValid && m_clientInfoValid && m_fsInfoValid && m_pinOperationStatusValid && m_pinPolicyValid,
        {&m_containerListValid, &m_rootHashListValid, &m_certificateListValid, &m_publicKeyListValid,
         &m_privateKeyListValid, &m_fileStorageListValid}};
    return GetMetaDataParts(kClass, *this, mask, reload, cache, [this](int parts) { return ReadMetaData(parts); });
}

// Fills a table of readers and leaves it to ReadMetaDataParts to run those that mask asks for. The
// open state is passed along, so the caller has to open the card first.
int Starcos35eSignCard::ReadMetaData(int mask) {
    MetaDataReads reads;
    reads.info = [this] { return ReadCardInfo(); };
    // Index 0 is the container list, 1 root hashes, 2 certificates, 3 public keys, 4 private keys
    // and 5 file storages, the same order as the flags in GetMetaData.
    reads.lists[0] = [this](SelectMode mode) { return ReadContainerList(mode); };
    reads.lists[1] = [this](SelectMode mode) { return ReadRootHashList(mode); };
    reads.lists[2] = [this](SelectMode mode) { return ReadCertificateList(mode); };
    reads.lists[3] = [this](SelectMode mode) { return ReadPublicKeyList(mode); };
    reads.lists[4] = [this](SelectMode mode) { return ReadPrivateKeyList(mode); };
    reads.lists[5] = [this](SelectMode mode) { return ReadFileStorageList(mode); };
    return ReadMetaDataParts(kClass, IsOpened(), mask, reads);
}

// The list readers differ in three things: the operation name, the record file and the member they
// fill. A new list needs its own value for each, besides its own valid flag.
int Starcos35eSignCard::ReadContainerList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadContainerList", kContainerListEf, mode}, m_containerList,
                          m_containerListValid);
}

int Starcos35eSignCard::ReadRootHashList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadRootHashList", kRootHashListEf, mode}, m_rootHashList,
                          m_rootHashListValid);
}

int Starcos35eSignCard::ReadCertificateList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadCertificateList", kCertificateListEf, mode}, m_certificateList,
                          m_certificateListValid);
}

int Starcos35eSignCard::ReadPublicKeyList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadPublicKeyList", kPublicKeyListEf, mode}, m_publicKeyList,
                          m_publicKeyListValid);
}

int Starcos35eSignCard::ReadPrivateKeyList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadPrivateKeyList", kPrivateKeyListEf, mode}, m_privateKeyList,
                          m_privateKeyListValid);
}

int Starcos35eSignCard::ReadFileStorageList(SelectMode mode) {
    const int result = ReadRecordList(FilesOf(*this), {"ReadFileStorageList", kFileStorageListEf, mode},
                                      m_fileStorageList, m_fileStorageListValid);
    // Reached from the application DF, the read goes back there.
    if (result != OK || mode != SelectInApp)
        return result;
    // The result of this step is returned too: the call can fail although the list itself was read
    // successfully.
    return selectParentDF();
}

// Next object number, worked out from the record files by the shared code. The number goes to id,
// and the return value is a result code.
int Starcos35eSignCard::GetActualObjectId(unsigned int* id, SelectMode mode) {
    return NextObjectId(FilesOf(*this), id, mode);
}

// Set numbers tie a public key, a private key and a certificate together, and have a function of
// their own beside the object numbers.
int Starcos35eSignCard::GetActualSetId(unsigned int* id, SelectMode mode) {
    return NextSetId(FilesOf(*this), id, mode);
}

// The member pointer names the field of the record that holds the content, and the lambda is the
// export that fetches it from the card.
CardCertificate* Starcos35eSignCard::GetCardCertificate(CardCertificateRecord* record, bool reload) {
    return CachedContent(*this, record, &CardCertificateRecord::m_certificate, reload,
                         [this, record] { return ExportCardCertificate(record, SelectPath); });
}

CardPublicKey* Starcos35eSignCard::GetCardPublicKey(CardPublicKeyRecord* record, bool reload) {
    return CachedContent(*this, record, &CardPublicKeyRecord::m_publicKey, reload,
                         [this, record] { return ExportCardPublicKey(record, SelectPath); });
}

CardFileStorage* Starcos35eSignCard::GetCardFileStorage(CardFileStorageRecord* record, bool reload) {
    return CachedContent(*this, record, &CardFileStorageRecord::m_fileStorage, reload, [this, record] {
        // Private file storages live in the application DF.
        return ExportCardFileStorage(record, (record->m_attr.m_flags & 0x02) ? SelectInApp : SelectPath);
    });
}

// ---- Writes: the number comes from the free-record search first.

int Starcos35eSignCard::InsertMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    // The inserts for the five record kinds differ only in the record file they name. That
    // constant has to fit the record type, or the record would land in another list's file.
    return InsertRecord(FilesOf(*this), record, kContainerListEf, mode, false);
}

// Updates an existing record in place, so no free-record search is needed as it is for an insert.
int Starcos35eSignCard::UpdateMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kContainerListEf, mode);
}

// The container delete has a guard of its own: containers with a read-only object number are
// refused before a command is sent.
int Starcos35eSignCard::DeleteMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    // Tested first, so a closed card gives ERR_CARD_NOT_OPEN even for a read-only container.
    if (!IsOpened())
        return ERR_CARD_NOT_OPEN;
    // A null record skips this test and is left to DeleteRecord to deal with.
    if (record && isObjectReadOnly(record->m_attr.GetObjectId())) {
        GetCoreLog()->Error("%s::DeleteMetaDataContainer() => internal objectID 0x%X", kClass,
                            record->m_attr.GetObjectId());
        return ERR_OPERATION_NOT_ALLOWED;
    }
    return DeleteRecord(FilesOf(*this), record, kContainerListEf, mode);
}

int Starcos35eSignCard::InsertMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kCertificateListEf, mode, false);
}

int Starcos35eSignCard::UpdateMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kCertificateListEf, mode);
}

// Removes just the metadata record. The certificate's content file is not touched by this call.
int Starcos35eSignCard::DeleteMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kCertificateListEf, mode);
}

int Starcos35eSignCard::InsertMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kPublicKeyListEf, mode, false);
}

int Starcos35eSignCard::UpdateMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kPublicKeyListEf, mode);
}

// Does not look for the matching private key record; a caller that removes a whole pair has to
// delete both.
int Starcos35eSignCard::DeleteMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kPublicKeyListEf, mode);
}

int Starcos35eSignCard::InsertMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kPrivateKeyListEf, mode, false);
}

int Starcos35eSignCard::UpdateMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kPrivateKeyListEf, mode);
}

int Starcos35eSignCard::DeleteMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kPrivateKeyListEf, mode);
}

// The mode has to fit the directory the caller is in, as it does for the reads: SelectInApp from
// the application directory, SelectPath otherwise.
int Starcos35eSignCard::InsertMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kFileStorageListEf, mode, false);
}

int Starcos35eSignCard::UpdateMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kFileStorageListEf, mode);
}

int Starcos35eSignCard::DeleteMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kFileStorageListEf, mode);
}

// The number found goes to id, and the return value is a result code. It reserves nothing, so the
// record should be written before another search in the same file.
int Starcos35eSignCard::getFreeRecordIdMetaDataContainer(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kContainerListEf, id, mode);
}

int Starcos35eSignCard::getFreeRecordIdMetaDataCertificate(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kCertificateListEf, id, mode);
}

int Starcos35eSignCard::getFreeRecordIdMetaDataPublicKey(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kPublicKeyListEf, id, mode);
}

int Starcos35eSignCard::getFreeRecordIdMetaDataPrivateKey(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kPrivateKeyListEf, id, mode);
}

int Starcos35eSignCard::getFreeRecordIdMetaDataFileStorage(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kFileStorageListEf, id, mode);
}

// Takes neither a file nor a mode, so the record file to search must already be the selected one.
int Starcos35eSignCard::getFreeRecordId(unsigned char& id) {
    return FreeRecordId(FilesOf(*this), id);
}

// ---- Lookups: labels are compared in UTF-8.

CardContainerRecord* Starcos35eSignCard::FindCardContainerRecord(WString label, CardObjectType type) {
    // An empty label finds nothing, and the list is not even fetched for it.
    if (label.empty())
        return nullptr;
    return FindContainerByLabel(GetCardContainerList(false), label, type, false);
}

// The three lookups by record go from the record's container number to the container. They accept
// null and return null for it, and they pass reload false, so a valid cached list is enough.
CardContainerRecord* Starcos35eSignCard::FindCardContainerRecord(CardCertificateRecord* record) {
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

CardContainerRecord* Starcos35eSignCard::FindCardContainerRecord(CardPublicKeyRecord* record) {
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

CardContainerRecord* Starcos35eSignCard::FindCardContainerRecord(CardPrivateKeyRecord* record) {
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

// The two halves of a key pair carry the same set number, so the partner is found by that number
// and not by its label or container.
CardPublicKeyRecord* Starcos35eSignCard::FindCardPublicKeyRecord(CardPrivateKeyRecord* record) {
    return record ? FindBySetId(GetCardPublicKeyList(false), record->GetKeyPairCertificateSet()) : nullptr;
}

// Mirror of the lookup above, searching the private key list with the public key's set number.
CardPrivateKeyRecord* Starcos35eSignCard::FindCardPrivateKeyRecord(CardPublicKeyRecord* record) {
    return record ? FindBySetId(GetCardPrivateKeyList(false), record->GetKeyPairCertificateSet()) : nullptr;
}

// Shares FindKeyPair with the _CDBP form below; the last argument, false here and true there, is
// the sole difference.
int Starcos35eSignCard::FindCardKeyPair(CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                                        CardPrivateKeyRecord** priv) {
    return FindKeyPair(*this, container, usage, pub, priv, false);
}

int Starcos35eSignCard::FindCardKeyPair_CDBP(CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                                             CardPrivateKeyRecord** priv) {
    return FindKeyPair(*this, container, usage, pub, priv, true);
}

// Searches by container in the cached list. max has to match the room the caller provides at out.
int Starcos35eSignCard::FindCardPublicKeyRecord(CardContainerRecord* container, int max, CardPublicKeyRecord** out) {
    return FindMembers(GetCardPublicKeyList(false), container, max, out);
}

int Starcos35eSignCard::FindCardPrivateKeyRecord(CardContainerRecord* container, int max, CardPrivateKeyRecord** out) {
    return FindMembers(GetCardPrivateKeyList(false), container, max, out);
}

int Starcos35eSignCard::FindCardCertificateRecord(CardContainerRecord* container, int max,
                                                  CardCertificateRecord** out) {
    return FindMembers(GetCardCertificateList(false), container, max, out);
}

// Certificate requests are kept as file storages, so this searches that list and narrows it with
// CardFlagFileRequest.
int Starcos35eSignCard::FindCardCertificateRequestRecord(CardContainerRecord* container, int max,
                                                         CardFileStorageRecord** out) {
    return FindMembers(GetCardFileStorageList(false), container, max, out, CardFlagFileRequest);
}

// Searches the same list as the request lookup, but passes no flag to narrow the result.
int Starcos35eSignCard::FindCardFileStorageRecord(CardContainerRecord* container, int max,
                                                  CardFileStorageRecord** out) {
    return FindMembers(GetCardFileStorageList(false), container, max, out);
}

}  // namespace Cardloft::Core
