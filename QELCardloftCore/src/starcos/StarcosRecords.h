#pragma once
// The metadata record files of the four Starcos card classes: reading the
// six record lists into the card's cached lists, the object-id and set-id
// counters, writing, updating and emptying records, and the lookups over
// the cached lists. The classes differ only in what RecordFiles describes.
//
// On the card a used record is 01, a length byte L and L bytes; a record
// whose first byte is 00 is empty (a deleted record holds the single byte
// 00). Records are never removed from a file; an empty record is reused.
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>

#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/List.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Wsc.h"

namespace Cardloft::Core {
class ReaderCardPair;
}

namespace Cardloft::Core::starcos {

// The record files below the metadata DF.
constexpr unsigned int kCertificateListEf = 0x5630;
constexpr unsigned int kActualIdEf = 0x5640;
constexpr unsigned int kContainerListEf = 0x5650;
constexpr unsigned int kRootHashListEf = 0x5660;
constexpr unsigned int kFileStorageListEf = 0x5670;
constexpr unsigned int kPublicKeyListEf = 0x5680;
constexpr unsigned int kPrivateKeyListEf = 0x5690;

// A list read looks at records 1 to 32 only; record numbers are one byte.
constexpr unsigned int kListRecordLimit = 32;
// The host CA-certificate store could not be loaded (3.7 certificate list).
constexpr int kCaStoreNotLoaded = 135;
// The store's certificates stand in the 3.7 certificate list as records
// 100 + their index.
constexpr unsigned int kCaStoreFirstRecord = 100;

// What a card class tells the record operations about itself.
struct RecordFiles {
    const char* cls;  // class name in the log
    Card* card;
    Wsc* wsc;
    ReaderCardPair* pair;
    bool opened;
    // The metadata DF's path from the MF (2 ids on 3.0 and 3.5, 3 on the
    // eSign kinds); the record files are its children.
    const unsigned int* metaDataDf;
    unsigned int metaDataDfCount;
    // READ RECORD and TLV buffer: 128 bytes on 3.0, 256 on the others.
    unsigned int recordBuffer;
    // 3.0 converts the old 4-byte set-id record 02 02 02 00.
    bool convertsOldSetId;
    std::function<int(const unsigned int* path, unsigned int count, Card::SelectMode mode)> select;
    // The search the class uses (3.0: searchRecord; the others: the
    // emulation over 4-byte reads). `count` is the capacity in record
    // numbers on entry (status word included for a real SEARCH RECORD) and
    // the numbers found on return; 0, 1168 for none found, or the command
    // layer's code.
    std::function<int(Wsc::SearchMode mode, unsigned int first, const unsigned char* pattern,
                      unsigned int patternLength, unsigned char* found, unsigned int& count)>
        search;
};

// Selects the record file `ef` below the metadata DF with `mode`.
int SelectRecordFile(const RecordFiles& files, unsigned int ef, Card::SelectMode mode);

// The 3.5-and-later search: SEARCH RECORD emulated with READ RECORD of Le
// 04, at most `count` records from `first`.
int EmulatedSearch(Wsc& wsc, Wsc::SearchMode mode, unsigned int first, const unsigned char* pattern,
                   unsigned int patternLength, unsigned char* found, unsigned int& count);

// READ RECORD of `number` with Le 00 into `buffer` (capacity
// files.recordBuffer); 0, 102 for a failed command (logged), 117 for data
// shorter than 2 bytes or than the length byte + 2. `length` receives the
// bytes read.
int ReadUsedRecord(const RecordFiles& files, unsigned int number, unsigned char* buffer, unsigned int& length);

// The next object id (record 1 of the counter file) or set id (record 2),
// handed out before the stored counter is incremented. 0, 101, 116, the
// select's code, 102, 117 (a record shorter than its counter), 118 (the
// counter stands at FFFF; nothing written).
int NextObjectId(const RecordFiles& files, unsigned int* id, Card::SelectMode mode);
int NextSetId(const RecordFiles& files, unsigned int* id, Card::SelectMode mode);

// The first empty record of the selected file (3.5 and later): one empty
// record is appended when the file has none. 0, 120 when the card refuses
// the append or the first 32 records are all used, 102 otherwise.
int FreeRecordId(const RecordFiles& files, unsigned char& id);
// The same after selecting `ef` with `mode`; 116 on a closed card.
int FreeRecordIdOf(const RecordFiles& files, unsigned int ef, unsigned char& id, Card::SelectMode mode);

// Writes a built TLV: 3.0 into the first empty record or appended (the
// number found is returned in `number`); the others into `number`. 0, 120
// for a refused write (record limit, file space), 102, 117 (3.0: the
// appended record was not found again).
int InsertTlv30(const RecordFiles& files, const unsigned char* tlv, unsigned int length, uint8_t& number);
int InsertTlvAt(const RecordFiles& files, const unsigned char* tlv, unsigned int length, uint8_t number);

// The log's and the mask's view of a list read.
struct ListRead {
    const char* op;  // "ReadContainerList"
    unsigned int ef;
    Card::SelectMode mode;
};

// Steps beside the card's records; the 3.7 certificate list uses them for
// the CA store. `afterSelect` runs before any other command and may end the
// read with its code; the stale pass keeps the numbers from `keepFrom` to
// `keepTo`; `afterRecords` runs once the card's records are stored.
struct ListExtras {
    std::function<int()> afterSelect;
    unsigned int keepFrom = 1;
    unsigned int keepTo = 0;
    std::function<int()> afterRecords;
};

// Logs the debug records of StoreObjectToList.
void LogRecordUpdated(unsigned int number, const unsigned char* data, unsigned int length);
void LogRecordCreated(unsigned int number, bool updated);
// The exit record "<cls>::<op>() => %d", the last command-layer result to
// the pair; returns `result`.
int FinishListRead(const RecordFiles& files, const char* op, int result, int lastCommand);

template <class T>
T BlankRecord(CardType type) {
    return T(type);
}
template <>
inline CardHashRecord BlankRecord<CardHashRecord>(CardType) {
    return CardHashRecord();
}

// Puts one record read from the card into `list`: an `existing` entry with
// equal metadata stays as it is; otherwise the existing entry is cleared
// (it keeps its place and handle, record number 0) and the record is added
// at the end. 0, 101 for a null card or list, 100 when the list cannot
// grow.
template <class T>
int StoreObjectToList(Card* card, List<T>* list, T* existing, unsigned char number, const unsigned char* data,
                      unsigned int length) {
    if (!card || !list)
        return ERR_INVALID_PARAMETER;
    const CardType type = card->GetCardType();
    if (existing) {
        T stored = BlankRecord<T>(type);
        // The record holds what parses; a short record compares unequal.
        (void)stored.ParseTlv(data, length, nullptr);
        if (existing->CompareMetadata(&stored))
            return OK;
        LogRecordUpdated(number, data, length);
        existing->Clear();
    }
    T record = BlankRecord<T>(type);
    (void)record.ParseTlv(data, length, nullptr);
    record.m_recordNumber = number;
    try {
        if (list->Add(std::move(record)) == 0)
            return ERR_NO_MEMORY;
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
    LogRecordCreated(number, existing != nullptr);
    return OK;
}

// Reads one record file into `list`: finds the used records among the
// first 32, clears the entries of records that are gone, stores every used
// record (StoreObjectToList) and sets `valid` when all went in. A read that
// stops leaves `valid` clear and the list as far as it got.
template <class T>
int ReadRecordList(const RecordFiles& files, const ListRead& read, List<T>& list, uint8_t& valid,
                   const ListExtras* extras = nullptr) {
    GetCoreLog()->Info("%s::%s(%d)", files.cls, read.op, static_cast<int>(read.mode));
    if (!files.opened)
        return FinishListRead(files, read.op, ERR_CARD_NOT_OPEN, 0);
    valid = 0;
    int result = SelectRecordFile(files, read.ef, read.mode);
    if (result != OK)
        return FinishListRead(files, read.op, result, 0);
    if (extras && extras->afterSelect) {
        result = extras->afterSelect();
        if (result != OK)
            return FinishListRead(files, read.op, result, 0);
    }
    static const unsigned char kUsed[] = {0x04, 0x00, 0x02, 0x01};
    unsigned char found[kListRecordLimit];
    unsigned int count = kListRecordLimit;
    const int searched = files.search(Wsc::SearchFirstByte, 1, kUsed, sizeof kUsed, found, count);
    if (searched != 0 && searched != 1168) {
        GetCoreLog()->Error("Wsc::SearchRecord() => 0x%08lX", static_cast<unsigned long>(searched));
        return FinishListRead(files, read.op, ERR_SCARD_FCE_FAILED, searched);
    }
    if (searched != 0)
        count = 0;
    unsigned int handle = 0;
    for (T* entry = list.GetFirst(handle); entry; entry = list.GetNext(handle)) {
        const unsigned int number = entry->m_recordNumber;
        if (number == 0 || std::memchr(found, static_cast<int>(number), count) != nullptr)
            continue;
        if (extras && number >= extras->keepFrom && number <= extras->keepTo)
            continue;
        GetCoreLog()->Debug("Record #%02X deleted, empty object", number);
        entry->Clear();
    }
    unsigned char data[256];
    for (unsigned int i = 0; i < count; ++i) {
        unsigned int length = 0;
        result = ReadUsedRecord(files, found[i], data, length);
        if (result != OK)
            return FinishListRead(files, read.op, result, 0);
        T* existing = nullptr;
        for (int index = 0, total = list.GetCount(); index < total && !existing; ++index) {
            T* entry = list.FindObject(index);
            if (entry && entry->m_recordNumber == found[i])
                existing = entry;
        }
        result = StoreObjectToList(files.card, &list, existing, found[i], data, length);
        if (result != OK)
            return FinishListRead(files, read.op, result, 0);
    }
    if (extras && extras->afterRecords) {
        result = extras->afterRecords();
        if (result != OK)
            return FinishListRead(files, read.op, result, 0);
    }
    valid = 1;
    return FinishListRead(files, read.op, OK, searched);
}

// The list when it is cached and no reload is asked; otherwise opens the
// card, reads it with `read` and closes the card: null when that fails.
template <class T>
List<T>* CachedList(Card& card, List<T>& list, uint8_t valid, bool reload, const std::function<int()>& read) {
    if (valid && !reload)
        return &list;
    if (card.Open() != OK)
        return nullptr;
    const int result = read();
    card.Close();
    return result == OK ? &list : nullptr;
}

// The parts of ReadMetaData in mask order: card information, containers,
// root hashes (null on 3.7), certificates, public keys, private keys, file
// storages.
struct MetaDataReads {
    std::function<int()> info;
    std::function<int(Card::SelectMode)> lists[6];
};
int ReadMetaDataParts(const char* cls, bool opened, int mask, const MetaDataReads& reads);
// The cache state GetMetaData narrows the mask by.
struct MetaDataCache {
    bool info;                // every card-information part read
    const uint8_t* lists[6];  // the valid flags in mask order (null: never kept, 3.7 root hashes)
};
bool GetMetaDataParts(const char* cls, Card& card, int mask, bool reload, const MetaDataCache& cache,
                      const std::function<int(int)>& readMetaData);

// Updates a used record with a built TLV after checking that the record on
// the card still holds `objectId`. 0, 116, the select's code, 102, 117.
int UpdateTlv(const RecordFiles& files, unsigned int ef, Card::SelectMode mode, uint8_t number, unsigned int objectId,
              const std::function<unsigned int(const unsigned char*, unsigned int)>& storedId, const unsigned char* tlv,
              unsigned int length);
// Empties a used record (the single byte 00) after the same check.
int ClearRecordOnCard(const RecordFiles& files, unsigned int ef, Card::SelectMode mode, uint8_t number,
                      unsigned int objectId,
                      const std::function<unsigned int(const unsigned char*, unsigned int)>& storedId);

// The object id a stored record of this class holds.
template <class T>
unsigned int StoredObjectId(CardType type, const unsigned char* data, unsigned int length) {
    T stored(type);
    (void)stored.ParseTlv(data, length, nullptr);
    return stored.m_attr.GetObjectId();
}

// Insert, update and delete of one record class in the file `ef`.
template <class T>
int InsertRecord(const RecordFiles& files, T* record, unsigned int ef, Card::SelectMode mode, bool findsNumber) {
    if (!record)
        return ERR_INVALID_PARAMETER;
    if (!files.opened)
        return ERR_CARD_NOT_OPEN;
    // Without a number from the free-record search the card would write its
    // current record.
    if (!findsNumber && record->m_recordNumber == 0)
        return ERR_INVALID_PARAMETER;
    int result = SelectRecordFile(files, ef, mode);
    if (result != OK)
        return result;
    unsigned char tlv[256];
    unsigned int length = 0;
    if (!record->BuildTlv(tlv, files.recordBuffer, &length))
        return ERR_INVALID_PARAMETER;
    if (!findsNumber)
        return InsertTlvAt(files, tlv, length, record->m_recordNumber);
    record->m_recordNumber = 0;
    return InsertTlv30(files, tlv, length, record->m_recordNumber);
}

template <class T>
int UpdateRecord(const RecordFiles& files, T* record, unsigned int ef, Card::SelectMode mode) {
    if (!record || record->m_recordNumber == 0)
        return ERR_INVALID_PARAMETER;
    if (!files.opened)
        return ERR_CARD_NOT_OPEN;
    unsigned char tlv[256];
    unsigned int length = 0;
    if (!record->BuildTlv(tlv, files.recordBuffer, &length))
        return ERR_INVALID_PARAMETER;
    const CardType type = files.card->GetCardType();
    return UpdateTlv(
        files, ef, mode, record->m_recordNumber, record->m_attr.GetObjectId(),
        [type](const unsigned char* data, unsigned int size) { return StoredObjectId<T>(type, data, size); }, tlv,
        length);
}

template <class T>
int DeleteRecord(const RecordFiles& files, T* record, unsigned int ef, Card::SelectMode mode) {
    if (!record || record->m_recordNumber == 0)
        return ERR_INVALID_PARAMETER;
    if (!files.opened)
        return ERR_CARD_NOT_OPEN;
    const CardType type = files.card->GetCardType();
    return ClearRecordOnCard(
        files, ef, mode, record->m_recordNumber, record->m_attr.GetObjectId(),
        [type](const unsigned char* data, unsigned int size) { return StoredObjectId<T>(type, data, size); });
}

// Content of an entry (certificate, public key, file): cached unless a
// reload is asked, else exported with the card opened around it.
template <class R, class V>
V* CachedContent(Card& card, R* record, std::unique_ptr<V> R::*member, bool reload,
                 const std::function<int()>& exportContent) {
    if (!record)
        return nullptr;
    if ((record->*member) && !reload)
        return (record->*member).get();
    if (card.Open() != OK)
        return nullptr;
    const int result = exportContent();
    card.Close();
    return result == OK ? (record->*member).get() : nullptr;
}

// ---- Lookups over the cached lists. They send no command of their own
// (a list that is not cached is read by its getter), skip entries with
// record number 0, and return pointers into the lists.

// The first container of `type` whose stored label equals `label`
// (converted to the class's code page; a label that does not convert or
// exceed 80 bytes is the empty text) byte for byte.
CardContainerRecord* FindContainerByLabel(List<CardContainerRecord>* list, const qelstd::QELBasicString<wchar_t>& label,
                                          CardObjectType type, bool cp1250);

// The container whose object id is `containerId`.
CardContainerRecord* FindContainerById(List<CardContainerRecord>* list, unsigned int containerId);

// The first entry of `list` with the set id `setId`.
template <class T>
T* FindBySetId(List<T>* list, unsigned int setId) {
    if (!list)
        return nullptr;
    unsigned int handle = 0;
    for (T* entry = list->GetFirst(handle); entry; entry = list->GetNext(handle))
        if (entry->m_recordNumber != 0 && entry->GetKeyPairCertificateSet() == setId)
            return entry;
    return nullptr;
}

// The members of a container in list order, at most `max` stored in `out`:
// the count (null `out`), max + 1 when a further member follows, -1
// without a list or container. `flags` is a flag bit every member must carry (0: none).
template <class T>
int FindMembers(List<T>* list, const CardContainerRecord* container, int max, T** out, uint32_t flags = 0) {
    if (!list || !container)
        return -1;
    const unsigned int containerId = container->m_attr.GetObjectId();
    int stored = 0;
    unsigned int handle = 0;
    for (T* entry = list->GetFirst(handle); entry; entry = list->GetNext(handle)) {
        if (entry->m_recordNumber == 0 || entry->m_attr.GetContainerId() != containerId)
            continue;
        if (flags != 0 && (entry->m_attr.m_flags & flags) == 0)
            continue;
        if (out) {
            if (stored >= max)
                return max + 1;
            out[stored] = entry;
        }
        ++stored;
    }
    return stored;
}

// The key pair of a container: with one public and one private key, a
// pair when the set ids are equal and (unless `anyUsage`) both carry the
// usage bit; with two of each, the first with the first or the second with
// the second under the same test. 0, 101, 119.
int FindKeyPair(Card& card, CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                CardPrivateKeyRecord** priv, bool cdbp);

}  // namespace Cardloft::Core::starcos
