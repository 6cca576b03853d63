// Starcos35Card: the metadata record files (lists, counters, record
// writes) and the lookups over the cached lists.
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "starcos/StarcosRecords.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos35Card";
// Only the array itself is defined here; its length is written out separately in FilesOf, so a
// longer or shorter path means changing both places.
const unsigned int kMetaDataDf[] = {0x3F00, 0x3F10};

}  // namespace

// Bundles what the shared record helpers need to work on this card: the command layer, the reader
// pair, the open state, the directory path and two callables. Callers build a new bundle for each
// operation and do not store it, because the open state is sampled at this moment and would not
// follow a later Open or Close. The 2 after kMetaDataDf is the number of ids in that array.
static RecordFiles FilesOf(Starcos35Card& card) {
    Wsc* wsc = card.GetWsc();
    return RecordFiles{kClass,
                       &card,
                       wsc,
                       card.GetReaderCardPair(),
                       card.IsOpened(),
                       kMetaDataDf,
                       2,
                       256,
                       false,
                       [&card](const unsigned int* path, unsigned int count, Card::SelectMode mode) {
                           // Selection goes back through the card's own selectFile, so the helpers
                           // follow the same path walk as the rest of the class. The card is
                           // captured by reference, so the bundle must not outlive it.
                           return card.selectFile(path, count, mode);
                       },
                       [wsc](Wsc::SearchMode mode, unsigned int first, const unsigned char* pattern,
                             unsigned int length, unsigned char* found, unsigned int& count) {
                           // The wsc pointer is captured by value because the local variable is
                           // gone once FilesOf returns; a reference capture would dangle on the
                           // first search.
                           return EmulatedSearch(*wsc, mode, first, pattern, length, found, count);
                       }};
}

// Hands the list, its validity flag and a way to read it to CachedList, which gives the five
// getters below the same reload handling. The read is passed as a callable so that it runs only if
// the helper asks for it, and ReadContainerList fills the same list and flag that are passed here.
List<CardContainerRecord>* Starcos35Card::GetCardContainerList(bool reload) {
    return CachedList(*this, m_containerList, m_containerListValid, reload,
                      [this] { return ReadContainerList(SelectPath); });
}

List<CardHashRecord>* Starcos35Card::GetCardRootHashList(bool reload) {
    return CachedList(*this, m_rootHashList, m_rootHashListValid, reload,
                      [this] { return ReadRootHashList(SelectPath); });
}

List<CardCertificateRecord>* Starcos35Card::GetCardCertificateList(bool reload) {
    return CachedList(*this, m_certificateList, m_certificateListValid, reload,
                      [this] { return ReadCertificateList(SelectPath); });
}

List<CardPublicKeyRecord>* Starcos35Card::GetCardPublicKeyList(bool reload) {
    return CachedList(*this, m_publicKeyList, m_publicKeyListValid, reload,
                      [this] { return ReadPublicKeyList(SelectPath); });
}

List<CardPrivateKeyRecord>* Starcos35Card::GetCardPrivateKeyList(bool reload) {
    return CachedList(*this, m_privateKeyList, m_privateKeyListValid, reload,
                      [this] { return ReadPrivateKeyList(SelectPath); });
}

// This list serves two lookups: plain stored files and, through a flag filter, certificate
// requests. A reload asked for here therefore affects both.
List<CardFileStorageRecord>* Starcos35Card::GetCardFileStorageList(bool reload) {
    return CachedList(*this, m_fileStorageList, m_fileStorageListValid, reload,
                      [this] { return ReadFileStorageList(SelectPath); });
}

// Loads the parts chosen by mask, or uses what is cached. This method only describes the cache
// state; the deciding is left to GetMetaDataParts, which calls back into ReadMetaData with the
// parts it wants.
bool Starcos35Card::GetMetaData(int mask, bool reload) {
    // The card information counts as cached only when the PIN, client and file system flags are
    // all set; one missing flag makes the whole part stale. The list flags go in as pointers, so
    // their current values can be seen even after a read has changed them. Their order must match
    // the indexes of reads.lists in ReadMetaData: container is 0 and file storage is 5.
    const MetaDataCache cache{m_pinInfoValid && m_clientInfoValid && m_fsInfoValid,
                              {&m_containerListValid, &m_rootHashListValid, &m_certificateListValid,
                               &m_publicKeyListValid, &m_privateKeyListValid, &m_fileStorageListValid}};
    return GetMetaDataParts(kClass, *this, mask, reload, cache, [this](int parts) { return ReadMetaData(parts); });
}

// Supplies one reader for the card information and one for each list, then lets ReadMetaDataParts
// choose by mask which to run. Nothing is read while the table is being filled.
int Starcos35Card::ReadMetaData(int mask) {
    MetaDataReads reads;
    reads.info = [this] { return ReadCardInfo(); };
    // Unlike the cached getters, which ask for SelectPath, these callables pass on the mode chosen
    // by ReadMetaDataParts. A list moved to another index must also move in the flag array of
    // GetMetaData.
    reads.lists[0] = [this](SelectMode mode) { return ReadContainerList(mode); };
    reads.lists[1] = [this](SelectMode mode) { return ReadRootHashList(mode); };
    reads.lists[2] = [this](SelectMode mode) { return ReadCertificateList(mode); };
    reads.lists[3] = [this](SelectMode mode) { return ReadPublicKeyList(mode); };
    reads.lists[4] = [this](SelectMode mode) { return ReadPrivateKeyList(mode); };
    reads.lists[5] = [this](SelectMode mode) { return ReadFileStorageList(mode); };
    return ReadMetaDataParts(kClass, IsOpened(), mask, reads);
}

// Reads one record file into its cached list. The file id, the list and the flag form a set here
// and in the five methods below: pairing a list with another list's flag would mark the wrong data
// as loaded. The quoted name travels along as text only, so it must be kept in step by hand when a
// method is renamed.
int Starcos35Card::ReadContainerList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadContainerList", kContainerListEf, mode}, m_containerList,
                          m_containerListValid);
}

int Starcos35Card::ReadRootHashList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadRootHashList", kRootHashListEf, mode}, m_rootHashList,
                          m_rootHashListValid);
}

int Starcos35Card::ReadCertificateList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadCertificateList", kCertificateListEf, mode}, m_certificateList,
                          m_certificateListValid);
}

int Starcos35Card::ReadPublicKeyList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadPublicKeyList", kPublicKeyListEf, mode}, m_publicKeyList,
                          m_publicKeyListValid);
}

int Starcos35Card::ReadPrivateKeyList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadPrivateKeyList", kPrivateKeyListEf, mode}, m_privateKeyList,
                          m_privateKeyListValid);
}

int Starcos35Card::ReadFileStorageList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadFileStorageList", kFileStorageListEf, mode}, m_fileStorageList,
                          m_fileStorageListValid);
}

// The value comes from NextObjectId and is delivered through id; the return value is the result
// code. GetActualSetId works the same way with NextSetId, and the two numbers are obtained
// separately.
int Starcos35Card::GetActualObjectId(unsigned int* id, SelectMode mode) {
    return NextObjectId(FilesOf(*this), id, mode);
}

int Starcos35Card::GetActualSetId(unsigned int* id, SelectMode mode) {
    return NextSetId(FilesOf(*this), id, mode);
}

// Content is cached per record, not per card: the member pointer tells CachedContent which field
// of the record holds the loaded certificate. The export callable keeps the bare record pointer,
// so the record must stay alive for the whole call. The public key and file storage getters differ
// only in that field and in the export they call.
CardCertificate* Starcos35Card::GetCardCertificate(CardCertificateRecord* record, bool reload) {
    return CachedContent(*this, record, &CardCertificateRecord::m_certificate, reload,
                         [this, record] { return ExportCardCertificate(record, SelectPath); });
}

CardPublicKey* Starcos35Card::GetCardPublicKey(CardPublicKeyRecord* record, bool reload) {
    return CachedContent(*this, record, &CardPublicKeyRecord::m_publicKey, reload,
                         [this, record] { return ExportCardPublicKey(record, SelectPath); });
}

CardFileStorage* Starcos35Card::GetCardFileStorage(CardFileStorageRecord* record, bool reload) {
    return CachedContent(*this, record, &CardFileStorageRecord::m_fileStorage, reload,
                         [this, record] { return ExportCardFileStorage(record, SelectPath); });
}

// ---- Writes: the number comes from the free-record search first.

int Starcos35Card::InsertMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    // Passes the record and the container list file to the shared insert, whose result code is
    // returned unchanged. The cached m_containerList is not touched by this method itself.
    return InsertRecord(FilesOf(*this), record, kContainerListEf, mode, false);
}

int Starcos35Card::UpdateMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kContainerListEf, mode);
}

// The container delete is the only delete here with its own guard: a container whose object id is
// read-only is refused before any record is written. The other delete methods go straight to
// DeleteRecord.
int Starcos35Card::DeleteMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    // Testing the open state first means a closed card reports ERR_CARD_NOT_OPEN even for a
    // read-only container.
    if (!IsOpened())
        return ERR_CARD_NOT_OPEN;
    // A null record skips the guard, since it has no object id to test, and is left for
    // DeleteRecord to deal with.
    if (record && isObjectReadOnly(record->m_attr.GetObjectId())) {
        GetCoreLog()->Error("%s::DeleteMetaDataContainer() => internal objectID 0x%X", kClass,
                            record->m_attr.GetObjectId());
        return ERR_OPERATION_NOT_ALLOWED;
    }
    return DeleteRecord(FilesOf(*this), record, kContainerListEf, mode);
}

// Certificates, keys and stored files follow the container pattern, each with its own list file
// id. The record type and the id must fit together, because the compiler accepts any of these ids
// with any record type that the helper takes.
int Starcos35Card::InsertMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kCertificateListEf, mode, false);
}

int Starcos35Card::UpdateMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kCertificateListEf, mode);
}

int Starcos35Card::DeleteMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kCertificateListEf, mode);
}

int Starcos35Card::InsertMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kPublicKeyListEf, mode, false);
}

int Starcos35Card::UpdateMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kPublicKeyListEf, mode);
}

int Starcos35Card::DeleteMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kPublicKeyListEf, mode);
}

int Starcos35Card::InsertMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kPrivateKeyListEf, mode, false);
}

int Starcos35Card::UpdateMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kPrivateKeyListEf, mode);
}

int Starcos35Card::DeleteMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kPrivateKeyListEf, mode);
}

// Certificate requests are looked up in this same list by a flag, so a request record belongs in
// this file and not in the certificate list.
int Starcos35Card::InsertMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kFileStorageListEf, mode, false);
}

int Starcos35Card::UpdateMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kFileStorageListEf, mode);
}

int Starcos35Card::DeleteMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kFileStorageListEf, mode);
}

// Searches one list file for a free record number and returns it through id; the result code tells
// whether id may be used. The four methods below do the same for the other list files.
int Starcos35Card::getFreeRecordIdMetaDataContainer(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kContainerListEf, id, mode);
}

int Starcos35Card::getFreeRecordIdMetaDataCertificate(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kCertificateListEf, id, mode);
}

int Starcos35Card::getFreeRecordIdMetaDataPublicKey(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kPublicKeyListEf, id, mode);
}

int Starcos35Card::getFreeRecordIdMetaDataPrivateKey(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kPrivateKeyListEf, id, mode);
}

int Starcos35Card::getFreeRecordIdMetaDataFileStorage(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kFileStorageListEf, id, mode);
}

// This variant names neither a list file nor a selection mode, unlike the methods above. Use one
// of those when the number is meant for a particular list.
int Starcos35Card::getFreeRecordId(unsigned char& id) {
    return FreeRecordId(FilesOf(*this), id);
}

// ---- Lookups: labels are compared in UTF-8.

CardContainerRecord* Starcos35Card::FindCardContainerRecord(WString label, CardObjectType type) {
    // An empty label ends the search before the list is fetched, so it can neither match an
    // unnamed container nor cause a card read.
    if (label.empty())
        return nullptr;
    return FindContainerByLabel(GetCardContainerList(false), label, type, false);
}

// Goes from a member record to its container by the container id stored in the record's
// attributes. The null test comes before the list is fetched, so a null record costs no card
// access. The key overloads below work alike.
CardContainerRecord* Starcos35Card::FindCardContainerRecord(CardCertificateRecord* record) {
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

CardContainerRecord* Starcos35Card::FindCardContainerRecord(CardPublicKeyRecord* record) {
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

CardContainerRecord* Starcos35Card::FindCardContainerRecord(CardPrivateKeyRecord* record) {
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

// The two halves of a key pair are joined by their set id, not by record number or container. This
// method and the next one are mirror images: each takes the set id from one half and searches the
// list of the other.
CardPublicKeyRecord* Starcos35Card::FindCardPublicKeyRecord(CardPrivateKeyRecord* record) {
    return record ? FindBySetId(GetCardPublicKeyList(false), record->GetKeyPairCertificateSet()) : nullptr;
}

CardPrivateKeyRecord* Starcos35Card::FindCardPrivateKeyRecord(CardPublicKeyRecord* record) {
    return record ? FindBySetId(GetCardPrivateKeyList(false), record->GetKeyPairCertificateSet()) : nullptr;
}

// Differs from FindCardKeyPair_CDBP only in the last argument, so a change to the pairing rules in
// FindKeyPair reaches both.
int Starcos35Card::FindCardKeyPair(CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                                   CardPrivateKeyRecord** priv) {
    return FindKeyPair(*this, container, usage, pub, priv, false);
}

int Starcos35Card::FindCardKeyPair_CDBP(CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                                        CardPrivateKeyRecord** priv) {
    return FindKeyPair(*this, container, usage, pub, priv, true);
}

// Collects keys by container, while the overload taking a private key record finds a single key by
// set id. The number and order of results come from FindMembers, whose return value is passed on
// unchanged.
int Starcos35Card::FindCardPublicKeyRecord(CardContainerRecord* container, int max, CardPublicKeyRecord** out) {
    return FindMembers(GetCardPublicKeyList(false), container, max, out);
}

int Starcos35Card::FindCardPrivateKeyRecord(CardContainerRecord* container, int max, CardPrivateKeyRecord** out) {
    return FindMembers(GetCardPrivateKeyList(false), container, max, out);
}

int Starcos35Card::FindCardCertificateRecord(CardContainerRecord* container, int max, CardCertificateRecord** out) {
    return FindMembers(GetCardCertificateList(false), container, max, out);
}

// Requests share the file storage list, and CardFlagFileRequest narrows the search to them.
// FindCardFileStorageRecord searches the same list without naming a flag.
int Starcos35Card::FindCardCertificateRequestRecord(CardContainerRecord* container, int max,
                                                    CardFileStorageRecord** out) {
    return FindMembers(GetCardFileStorageList(false), container, max, out, CardFlagFileRequest);
}

int Starcos35Card::FindCardFileStorageRecord(CardContainerRecord* container, int max, CardFileStorageRecord** out) {
    return FindMembers(GetCardFileStorageList(false), container, max, out);
}

}  // namespace Cardloft::Core
