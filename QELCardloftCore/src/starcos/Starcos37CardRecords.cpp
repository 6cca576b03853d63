// Starcos37Card: the metadata record files (lists, counters, record
// writes) and the lookups over the cached lists.
#include <cstring>
#include <exception>

#include "QELCardloftCore/CACertStorage.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "starcos/StarcosRecords.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

// Goes into each RecordFiles bundle, so the shared record steps can log under this class's name.
constexpr const char* kClass = "Starcos37Card";
// The path from the master file 0x3F00 down to the directory with the record files. FilesOf passes
// its length as a separate 3, so both must change together.
const unsigned int kMetaDataDf[] = {0x3F00, 0x3F50, 0x3F10};

}  // namespace

// Puts the store's certificates into the list as records 100 + index: an
// entry holding the same DER stays, one that differs is cleared and the
// certificate added at the end. 0, or 100 when an entry could not be made
// (the others are still made).
static int AddStoreCertificates(Starcos37Card& card, List<CardCertificateRecord>& list,
                                const CACertStorage::CACertStorage& store) {
    // Keeps the last failure: a later certificate that is added successfully does not set it back
    // to OK.
    int result = OK;
    for (size_t index = 0; index < store.Size(); ++index) {
        // Record numbers are one byte.
        const unsigned int number = kCaStoreFirstRecord + static_cast<unsigned int>(index);
        // With the first number at 100, index 155 gives 255, the last that fits. Index 156 would
        // give 256, so the loop ends there and the rest of the store is left out without changing
        // the result.
        if (number > 0xFF)
            break;
        // Looks for an entry that already carries this number. The search stops at the first hit,
        // and null afterwards means that the certificate is new to the list.
        CardCertificateRecord* existing = nullptr;
        for (int at = 0, total = list.GetCount(); at < total && !existing; ++at) {
            CardCertificateRecord* entry = list.FindObject(at);
            if (entry && entry->m_recordNumber == number)
                existing = entry;
        }
        // Building the record can throw. Catching inside the loop limits the failure to this
        // certificate, and the next index is still tried.
        try {
            CardCertificateRecord record(card, *store.GetCACert(index), static_cast<unsigned char>(number));
            // The number names the entry whatever the certificate's flags.
            record.m_recordNumber = static_cast<uint8_t>(number);
            // The sizes are compared before the bytes, so memcmp never reads past the shorter
            // certificate. If either side holds no certificate, the two count as different and the
            // entry is replaced.
            if (existing) {
                const CardCertificate* held = existing->m_certificate.get();
                const CardCertificate* now = record.m_certificate.get();
                if (held && now && held->GetCertificateDataSize() == now->GetCertificateDataSize() &&
                    std::memcmp(held->GetCertificateData(), now->GetCertificateData(), now->GetCertificateDataSize()) ==
                        0)
                    continue;
                GetCoreLog()->Debug("Record #%02X updated, empty object", number);
                // The old entry is cleared but not removed from the list; the replacement is added
                // as a separate entry below. The pointer stays non-null, which the log call relies
                // on to tell an update from a new record.
                existing->Clear();
            }
            // A return of 0 from Add is a failure; the loop then goes on with the next
            // certificate.
            if (list.Add(record) == 0) {
                result = ERR_NO_MEMORY;
                continue;
            }
            LogRecordCreated(number, existing != nullptr);
        } catch (const std::exception&) {
            result = ERR_NO_MEMORY;
        }
    }
    return result;
}

static RecordFiles FilesOf(Starcos37Card& card) {
    // Fetched once and captured by value in the search lambda, so the bundle and its searches use
    // the same Wsc.
    Wsc* wsc = card.GetWsc();
    // Collects what the shared record steps need to reach this card. The open state is copied
    // here, so a bundle describes the card at the time of the call; the methods below build a new
    // one for each operation instead of keeping one.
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
                           // The card is captured by reference, so the bundle must not outlive it.
                           // Selection goes back through the card's own selectFile.
                           return card.selectFile(path, count, mode);
                       },
                       [wsc](Wsc::SearchMode mode, unsigned int first, const unsigned char* pattern,
                             unsigned int length, unsigned char* found, unsigned int& count) {
                           // Record searches go to EmulatedSearch over the captured Wsc, and found
                           // and count are filled through the arguments.
                           return EmulatedSearch(*wsc, mode, first, pattern, length, found, count);
                       }};
}

List<CardContainerRecord>* Starcos37Card::GetCardContainerList(bool reload) {
    // The list and valid flag named here must be the same pair that ReadContainerList fills. With
    // a different flag, the cache would test one state while the read updates another. The same
    // holds for the other list getters.
    return CachedList(*this, m_containerList, m_containerListValid, reload,
                      [this] { return ReadContainerList(SelectPath); });
}

// The card keeps no root hashes: the list stays empty.
List<CardHashRecord>* Starcos37Card::GetCardRootHashList(bool) {
    // The reload argument is ignored, and the result is never null, so callers can walk the empty
    // list without a special case.
    return &m_rootHashList;
}

List<CardCertificateRecord>* Starcos37Card::GetCardCertificateList(bool reload) {
    // The cached list holds the card's records and the host store's certificates together, because
    // ReadCertificateList merges them.
    return CachedList(*this, m_certificateList, m_certificateListValid, reload,
                      [this] { return ReadCertificateList(SelectPath); });
}

List<CardPublicKeyRecord>* Starcos37Card::GetCardPublicKeyList(bool reload) {
    return CachedList(*this, m_publicKeyList, m_publicKeyListValid, reload,
                      [this] { return ReadPublicKeyList(SelectPath); });
}

List<CardPrivateKeyRecord>* Starcos37Card::GetCardPrivateKeyList(bool reload) {
    return CachedList(*this, m_privateKeyList, m_privateKeyListValid, reload,
                      [this] { return ReadPrivateKeyList(SelectPath); });
}

List<CardFileStorageRecord>* Starcos37Card::GetCardFileStorageList(bool reload) {
    // Without a mode the file is reached by its full path. Callers that are already in the
    // application can use the other overload with SelectInApp.
    return GetCardFileStorageList(reload, SelectPath);
}

List<CardFileStorageRecord>* Starcos37Card::GetCardFileStorageList(bool reload, SelectMode mode) {
    // The mode matters only if the list is actually read; a list served from the cache is the same
    // whichever mode is passed.
    return CachedList(*this, m_fileStorageList, m_fileStorageListValid, reload,
                      [this, mode] { return ReadFileStorageList(mode); });
}

bool Starcos37Card::GetMetaData(int mask, bool reload) {
    // The card information counts as cached only when all five flags are set, so one missing part
    // makes the whole group count as missing. The positions in the array match those in
    // ReadMetaData: 0 containers, 2 certificates, 3 public keys, 4 private keys, 5 file storages.
    // Position 1 is null because no root hashes are read on this card.
    const MetaDataCache cache{
        m_pinInfoValid && m_clientInfoValid && m_fsInfoValid && m_pinOperationStatusValid && m_pinPolicyValid,
        {&m_containerListValid, nullptr, &m_certificateListValid, &m_publicKeyListValid, &m_privateKeyListValid,
         &m_fileStorageListValid}};
    // The mask is evaluated in the shared step, which calls back into ReadMetaData with the parts
    // to be read.
    return GetMetaDataParts(kClass, *this, mask, reload, cache, [this](int parts) { return ReadMetaData(parts); });
}

int Starcos37Card::ReadMetaData(int mask) {
    // Entry 1 of lists is deliberately not assigned, in line with the null in GetMetaData. Adding
    // a list means filling the same position in both methods.
    MetaDataReads reads;
    reads.info = [this] { return ReadCardInfo(); };
    reads.lists[0] = [this](SelectMode mode) { return ReadContainerList(mode); };
    reads.lists[2] = [this](SelectMode mode) { return ReadCertificateList(mode); };
    reads.lists[3] = [this](SelectMode mode) { return ReadPublicKeyList(mode); };
    reads.lists[4] = [this](SelectMode mode) { return ReadPrivateKeyList(mode); };
    reads.lists[5] = [this](SelectMode mode) { return ReadFileStorageList(mode); };
    return ReadMetaDataParts(kClass, IsOpened(), mask, reads);
}

int Starcos37Card::ReadContainerList(SelectMode mode) {
    // Writes straight into the cached member list and its flag, so a direct call also refreshes
    // what GetCardContainerList returns.
    return ReadRecordList(FilesOf(*this), {"ReadContainerList", kContainerListEf, mode}, m_containerList,
                          m_containerListValid);
}

// The card's certificate records, then the host CA store's certificates
// as records 100 + their index.
int Starcos37Card::ReadCertificateList(SelectMode mode) {
    CACertStorage::CACertStorage* store = GetCACertStorage();
    // Lives on this stack frame while both callbacks refer to it. That holds because
    // ReadRecordList is called before the method returns.
    ListExtras extras;
    // Runs once the file is selected and reloads the host store, so the range below is computed
    // from its current size. A store that cannot be loaded makes the callback return
    // kCaStoreNotLoaded.
    extras.afterSelect = [store, &extras] {
        store->Reload();
        if (store->GetLastError() != CACertStorage::kErrorNone)
            return kCaStoreNotLoaded;
        // The range covers the numbers the store's certificates take: three certificates give 100
        // to 102. An empty store gives 100 to 99, a range that holds no number.
        extras.keepFrom = kCaStoreFirstRecord;
        extras.keepTo = kCaStoreFirstRecord + static_cast<unsigned int>(store->Size()) - 1;
        return static_cast<int>(OK);
    };
    // Merges the store after the card's records have been handled. It works on the same store
    // object that afterSelect reloaded, so the numbers agree with the keep range.
    extras.afterRecords = [this, store] { return AddStoreCertificates(*this, m_certificateList, *store); };
    return ReadRecordList(FilesOf(*this), {"ReadCertificateList", kCertificateListEf, mode}, m_certificateList,
                          m_certificateListValid, &extras);
}

int Starcos37Card::ReadPublicKeyList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadPublicKeyList", kPublicKeyListEf, mode}, m_publicKeyList,
                          m_publicKeyListValid);
}

int Starcos37Card::ReadPrivateKeyList(SelectMode mode) {
    return ReadRecordList(FilesOf(*this), {"ReadPrivateKeyList", kPrivateKeyListEf, mode}, m_privateKeyList,
                          m_privateKeyListValid);
}

int Starcos37Card::ReadFileStorageList(SelectMode mode) {
    // The result is held back instead of returned directly, because a successful read may still
    // need a change of directory afterwards.
    const int result = ReadRecordList(FilesOf(*this), {"ReadFileStorageList", kFileStorageListEf, mode},
                                      m_fileStorageList, m_fileStorageListValid);
    // Reached from the application DF, the read goes back there.
    if (result != OK || mode != SelectInApp)
        return result;
    // Its result replaces that of the read: if the way back fails, the caller gets an error
    // although the list has been filled. A failed read returns earlier, without this selection.
    return selectParentDF();
}

int Starcos37Card::GetActualObjectId(unsigned int* id, SelectMode mode) {
    // The next object id is worked out from the record files by the shared step and returned
    // through id; this class keeps no counter of its own.
    return NextObjectId(FilesOf(*this), id, mode);
}

int Starcos37Card::GetActualSetId(unsigned int* id, SelectMode mode) {
    // Same pattern as GetActualObjectId, but for the set id that ties the two halves of a key pair
    // together.
    return NextSetId(FilesOf(*this), id, mode);
}

CardCertificate* Starcos37Card::GetCardCertificate(CardCertificateRecord* record, bool reload) {
    // The member pointer tells the shared step which field of the record holds the content, and
    // the lambda exports that content from the card. The result belongs to the record, so callers
    // must not free it.
    return CachedContent(*this, record, &CardCertificateRecord::m_certificate, reload,
                         [this, record] { return ExportCardCertificate(record, SelectPath); });
}

CardPublicKey* Starcos37Card::GetCardPublicKey(CardPublicKeyRecord* record, bool reload) {
    return CachedContent(*this, record, &CardPublicKeyRecord::m_publicKey, reload,
                         [this, record] { return ExportCardPublicKey(record, SelectPath); });
}

CardFileStorage* Starcos37Card::GetCardFileStorage(CardFileStorageRecord* record, bool reload) {
    return CachedContent(*this, record, &CardFileStorageRecord::m_fileStorage, reload, [this, record] {
        // Private file storages live in the application DF.
        return ExportCardFileStorage(record, (record->m_attr.m_flags & 0x02) ? SelectInApp : SelectPath);
    });
}

// ---- Writes: the number comes from the free-record search first.

int Starcos37Card::InsertMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    // Insert, update, delete and the free-number search for one kind of record must name the same
    // list file. A mismatch would take a number from one file and write the record to another.
    return InsertRecord(FilesOf(*this), record, kContainerListEf, mode, false);
}

int Starcos37Card::UpdateMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kContainerListEf, mode);
}

int Starcos37Card::DeleteMetaDataContainer(CardContainerRecord* record, SelectMode mode) {
    // Tested before the read-only check, so a closed card gives ERR_CARD_NOT_OPEN whatever the
    // container is.
    if (!IsOpened())
        return ERR_CARD_NOT_OPEN;
    // Containers whose object id is read-only are refused before any write. A null record skips
    // this test and is handed to DeleteRecord. The other delete methods here have no such check.
    if (record && isObjectReadOnly(record->m_attr.GetObjectId())) {
        GetCoreLog()->Error("%s::DeleteMetaDataContainer() => internal objectID 0x%X", kClass,
                            record->m_attr.GetObjectId());
        return ERR_OPERATION_NOT_ALLOWED;
    }
    return DeleteRecord(FilesOf(*this), record, kContainerListEf, mode);
}

int Starcos37Card::InsertMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kCertificateListEf, mode, false);
}

int Starcos37Card::UpdateMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kCertificateListEf, mode);
}

int Starcos37Card::DeleteMetaDataCertificate(CardCertificateRecord* record, SelectMode mode) {
    // Works on the record file of the card. Certificates from the host store share the cached list
    // but have no record in this file.
    return DeleteRecord(FilesOf(*this), record, kCertificateListEf, mode);
}

int Starcos37Card::InsertMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kPublicKeyListEf, mode, false);
}

int Starcos37Card::UpdateMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kPublicKeyListEf, mode);
}

int Starcos37Card::DeleteMetaDataPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kPublicKeyListEf, mode);
}

int Starcos37Card::InsertMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kPrivateKeyListEf, mode, false);
}

int Starcos37Card::UpdateMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kPrivateKeyListEf, mode);
}

int Starcos37Card::DeleteMetaDataPrivateKey(CardPrivateKeyRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kPrivateKeyListEf, mode);
}

int Starcos37Card::InsertMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return InsertRecord(FilesOf(*this), record, kFileStorageListEf, mode, false);
}

int Starcos37Card::UpdateMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return UpdateRecord(FilesOf(*this), record, kFileStorageListEf, mode);
}

int Starcos37Card::DeleteMetaDataFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return DeleteRecord(FilesOf(*this), record, kFileStorageListEf, mode);
}

int Starcos37Card::getFreeRecordIdMetaDataContainer(unsigned char& id, SelectMode mode) {
    // The number found is returned through id. Here it is only looked up, not reserved, so another
    // insert in between can take the same one.
    return FreeRecordIdOf(FilesOf(*this), kContainerListEf, id, mode);
}

int Starcos37Card::getFreeRecordIdMetaDataCertificate(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kCertificateListEf, id, mode);
}

int Starcos37Card::getFreeRecordIdMetaDataPublicKey(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kPublicKeyListEf, id, mode);
}

int Starcos37Card::getFreeRecordIdMetaDataPrivateKey(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kPrivateKeyListEf, id, mode);
}

int Starcos37Card::getFreeRecordIdMetaDataFileStorage(unsigned char& id, SelectMode mode) {
    return FreeRecordIdOf(FilesOf(*this), kFileStorageListEf, id, mode);
}

int Starcos37Card::getFreeRecordId(unsigned char& id) {
    // Unlike the five methods above, this one names neither a list file nor a select mode.
    return FreeRecordId(FilesOf(*this), id);
}

// ---- Lookups: labels are compared in UTF-8.

CardContainerRecord* Starcos37Card::FindCardContainerRecord(WString label, CardObjectType type) {
    // An empty label is turned away before the container list is requested, so it can cause no
    // card access.
    if (label.empty())
        return nullptr;
    return FindContainerByLabel(GetCardContainerList(false), label, type, false);
}

CardContainerRecord* Starcos37Card::FindCardContainerRecord(CardCertificateRecord* record) {
    // A certificate or key record stores the id of its container, and the lookup goes by that id,
    // not by a label. A null record gives null without requesting the list.
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

CardContainerRecord* Starcos37Card::FindCardContainerRecord(CardPublicKeyRecord* record) {
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

CardContainerRecord* Starcos37Card::FindCardContainerRecord(CardPrivateKeyRecord* record) {
    return record ? FindContainerById(GetCardContainerList(false), record->m_attr.GetContainerId()) : nullptr;
}

CardPublicKeyRecord* Starcos37Card::FindCardPublicKeyRecord(CardPrivateKeyRecord* record) {
    // The two halves of a key pair carry the same set id, so the private key's value is searched
    // for among the public keys. FindCardPrivateKeyRecord does the reverse.
    return record ? FindBySetId(GetCardPublicKeyList(false), record->GetKeyPairCertificateSet()) : nullptr;
}

CardPrivateKeyRecord* Starcos37Card::FindCardPrivateKeyRecord(CardPublicKeyRecord* record) {
    return record ? FindBySetId(GetCardPrivateKeyList(false), record->GetKeyPairCertificateSet()) : nullptr;
}

int Starcos37Card::FindCardKeyPair(CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                                   CardPrivateKeyRecord** priv) {
    // Differs from FindCardKeyPair_CDBP only in the last argument, so a change to the shared
    // search affects both.
    return FindKeyPair(*this, container, usage, pub, priv, false);
}

int Starcos37Card::FindCardKeyPair_CDBP(CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                                        CardPrivateKeyRecord** priv) {
    return FindKeyPair(*this, container, usage, pub, priv, true);
}

int Starcos37Card::FindCardPublicKeyRecord(CardContainerRecord* container, int max, CardPublicKeyRecord** out) {
    // The caller supplies the array out and its capacity max. The entries found are records of the
    // cached list, so a reload of that list can make them stale.
    return FindMembers(GetCardPublicKeyList(false), container, max, out);
}

int Starcos37Card::FindCardPrivateKeyRecord(CardContainerRecord* container, int max, CardPrivateKeyRecord** out) {
    return FindMembers(GetCardPrivateKeyList(false), container, max, out);
}

int Starcos37Card::FindCardCertificateRecord(CardContainerRecord* container, int max, CardCertificateRecord** out) {
    return FindMembers(GetCardCertificateList(false), container, max, out);
}

int Starcos37Card::FindCardCertificateRequestRecord(CardContainerRecord* container, int max,
                                                    CardFileStorageRecord** out) {
    // Certificate requests are kept among the file storages, so the same list is searched with
    // CardFlagFileRequest as an extra condition.
    return FindMembers(GetCardFileStorageList(false), container, max, out, CardFlagFileRequest);
}

int Starcos37Card::FindCardFileStorageRecord(CardContainerRecord* container, int max, CardFileStorageRecord** out) {
    return FindMembers(GetCardFileStorageList(false), container, max, out);
}

}  // namespace Cardloft::Core
