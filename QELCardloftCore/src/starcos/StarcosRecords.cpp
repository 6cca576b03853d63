/*
 * Reads and writes the record files in which the cards keep their metadata, and searches the lists
 * loaded from them. A write selects its file, finds or checks a record number and then sends the
 * update, so the helpers that do not select rely on the right file being current. A record is a
 * tag byte, a length byte and that many value bytes, while one that begins with 00 counts as free.
 * Command failures are logged, their raw code is stored in the reader pair and the caller gets a
 * general result code. The lookups at the end work on list entries and return pointers into those
 * lists.
 */
#include "starcos/StarcosRecords.h"

#include <cstdint>
#include <cstring>

#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/TextConversion.h"

namespace Cardloft::Core::starcos {
namespace {

// The command layer's "no room": record limit (6981) or file space (6A84).
constexpr int kNoRoom = 8;
// A search ending with this code is an ordinary outcome, which leads to an append, and not a
// failed command.
constexpr int kNotFound = 1168;
// The counter file's records are at most 8 bytes.
constexpr unsigned int kCounterBuffer = 8;
// The first record that begins with 00.
const unsigned char kFreePattern[] = {0x04, 0x00, 0x0A, 0x00};

// Keeps the raw command code beside the general result that the caller returns; the pair may be
// null, and then nothing is stored.
void StoreError(const RecordFiles& files, int result) {
    if (files.pair)
        files.pair->SetLastSCardError(result);
}

// A failed write: 120 for "no room" where the caller may say so, else 102.
int WriteFailure(const RecordFiles& files, int wscResult, const char* command, bool noRoomIs120) {
    // Call this only for a nonzero code, because the result is an error in either case.
    LogWscError(wscResult, command);
    StoreError(files, wscResult);
    return noRoomIs120 && wscResult == kNoRoom ? ERR_CARD_NO_MEMORY : ERR_SCARD_FCE_FAILED;
}

// Hands out the stored counter value and writes the value plus one back, so the record holds the
// next id to give. The object counter is record 1 and the set counter record 2 of the same file.
// The id is set before the write, so a caller may use it only when the result is OK.
int NextCounter(const RecordFiles& files, unsigned int* id, Card::SelectMode mode, bool setId) {
    const char* op = setId ? "GetActualSetId" : "GetActualObjectId";
    const char* out = setId ? "setId" : "objectId";
    GetCoreLog()->Info("%s::%s(0x%X, %d)", files.cls, op, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(id)),
                       static_cast<int>(mode));
    const auto finish = [&](int result) {
        GetCoreLog()->Write(GetLogLevel(result), "%s::%s() => %d, *%s=0x%X", files.cls, op, result, out, id ? *id : 0u);
        return result;
    };
    if (!id)
        return finish(ERR_INVALID_PARAMETER);
    if (!files.opened)
        return finish(ERR_CARD_NOT_OPEN);
    int result = SelectRecordFile(files, kActualIdEf, mode);
    if (result != OK)
        return finish(result);
    const unsigned int number = setId ? 2 : 1;
    unsigned char record[kCounterBuffer];
    unsigned int length = sizeof record;
    const int read = files.wsc->ReadRecord(number, 0, record, length);
    if (read != 0) {
        LogWscError(read, "Wsc::ReadRecord()");
        StoreError(files, read);
        return finish(ERR_SCARD_FCE_FAILED);
    }
    // The first test guards the second: record[1] is looked at only when the card returned it. A
    // length byte of 04 therefore needs at least 6 bytes.
    if (length < 2 || length < static_cast<unsigned int>(record[1]) + 2)
        return finish(ERR_CARD_DATA_INVALID);
    if (setId && files.convertsOldSetId && length == 4 && record[0] == 0x02 && record[1] == 0x02 && record[2] == 0x02 &&
        record[3] == 0x00) {
        // The old form: tag 02, length 02, counter 0200. It becomes the
        // 4-byte set id 00000200.
        const unsigned char converted[6] = {0x02, 0x04, 0x00, 0x00, 0x02, 0x00};
        // Only the buffer changes here. The common path below then returns 0x00000200 and writes
        // 02 04 00 00 02 01, so the card holds the new form from that update on.
        std::memcpy(record, converted, sizeof converted);
        length = sizeof converted;
    }
    // A record without its whole counter would hand out bytes that were
    // never stored.
    if (setId ? length != 6 : length < 4)
        return finish(ERR_CARD_DATA_INVALID);
    if (setId) {
        // Only the low two bytes count; the upper two are passed on unchanged. With value bytes 00
        // 01 00 FF the id is 0x000100FF, and 00 01 01 00 is written back.
        const unsigned int counter = static_cast<unsigned int>(record[4]) << 8 | record[5];
        // Refused before the write, so the counter does not wrap to 0 and hand out old ids again.
        // The last value given is 0xFFFE, which leaves FFFF stored.
        if (counter == 0xFFFF)
            return finish(ERR_CARD_OBJECT_ID_OVERFLOW);
        *id = static_cast<unsigned int>(record[2]) << 24 | static_cast<unsigned int>(record[3]) << 16 | counter;
        record[4] = static_cast<unsigned char>((counter + 1) >> 8);
        record[5] = static_cast<unsigned char>(counter + 1);
    } else {
        // An object id is just the 16-bit counter: value bytes 01 FF give 0x01FF, and 02 00 is
        // stored.
        const unsigned int counter = static_cast<unsigned int>(record[2]) << 8 | record[3];
        if (counter == 0xFFFF)
            return finish(ERR_CARD_OBJECT_ID_OVERFLOW);
        *id = counter;
        record[2] = static_cast<unsigned char>((counter + 1) >> 8);
        record[3] = static_cast<unsigned char>(counter + 1);
    }
    // Writes back the length that was read, or the 6 bytes of a converted set record, so bytes
    // after the counter are kept.
    const int written = files.wsc->UpdateRecord(number, record, length);
    if (written != 0)
        return finish(WriteFailure(files, written, "Wsc::UpdateRecord()", false));
    return finish(OK);
}

// READ RECORD of a record to update or empty, and the object id it holds
// compared with the caller's.
int CheckStoredObject(const RecordFiles& files, uint8_t number, unsigned int objectId,
                      const std::function<unsigned int(const unsigned char*, unsigned int)>& storedId) {
    // ReadUsedRecord takes its limit from files.recordBuffer, which must therefore not exceed
    // these 256 bytes.
    unsigned char data[256];
    unsigned int length = 0;
    const int result = ReadUsedRecord(files, number, data, length);
    if (result != OK)
        return result;
    // A record number from an outdated list may meanwhile belong to another object; the mismatch
    // stops the caller before it overwrites that one.
    return storedId(data, length) == objectId ? OK : static_cast<int>(ERR_CARD_DATA_INVALID);
}

}  // namespace

// Builds the path from the metadata DF and the file id and leaves the selecting to the caller's
// callback. The file selected here is the one that the record commands after it act on.
int SelectRecordFile(const RecordFiles& files, unsigned int ef, Card::SelectMode mode) {
    unsigned int path[4] = {};
    // The path has four places, so the DF part may take up to three; the check must come before
    // the copy.
    const unsigned int count = files.metaDataDfCount + 1;
    if (count > 4)
        return ERR_INVALID_PARAMETER;
    std::memcpy(path, files.metaDataDf, files.metaDataDfCount * sizeof path[0]);
    path[files.metaDataDfCount] = ef;
    return files.select(path, count, mode);
}

// The count goes in as the capacity of the found array and comes back as the number of hits, which
// the callers test along with the result.
int EmulatedSearch(Wsc& wsc, Wsc::SearchMode mode, unsigned int first, const unsigned char* pattern,
                   unsigned int patternLength, unsigned char* found, unsigned int& count) {
    return wsc.SearchRecordEmulation(mode, first, pattern, patternLength, found, count, false);
}

// Reads one record of the current file and accepts it only if its length byte fits: a record
// starting 01 05 needs 7 bytes. One read as the single byte 00 is rejected as invalid data, so an
// emptied record does not pass as a used one. The buffer must hold files.recordBuffer bytes.
int ReadUsedRecord(const RecordFiles& files, unsigned int number, unsigned char* buffer, unsigned int& length) {
    length = files.recordBuffer;
    const int read = files.wsc->ReadRecord(number, 0, buffer, length);
    if (read != 0) {
        LogWscError(read, "Wsc::ReadRecord()");
        StoreError(files, read);
        length = 0;
        return ERR_SCARD_FCE_FAILED;
    }
    if (length < 2 || length < static_cast<unsigned int>(buffer[1]) + 2)
        return ERR_CARD_DATA_INVALID;
    return OK;
}

int NextObjectId(const RecordFiles& files, unsigned int* id, Card::SelectMode mode) {
    return NextCounter(files, id, mode, false);
}

int NextSetId(const RecordFiles& files, unsigned int* id, Card::SelectMode mode) {
    return NextCounter(files, id, mode, true);
}

// Finds a free record in the current file, which the caller must have selected, as FreeRecordIdOf
// does. The id is changed only on success.
int FreeRecordId(const RecordFiles& files, unsigned char& id) {
    GetCoreLog()->Info("%s::getFreeRecordId(%d)", files.cls, static_cast<int>(id));
    const auto finish = [&](int result, int wscResult) {
        if (wscResult != 0)
            StoreError(files, wscResult);
        GetCoreLog()->Write(GetLogLevel(result), "%s::getFreeRecordId() => %d, recordId = %d", files.cls, result,
                            static_cast<int>(id));
        return result;
    };
    // One append makes an empty record at the end, which the next search
    // meets; a card that still shows none answers inconsistently.
    for (int round = 0; round < 2; ++round) {
        unsigned char found[kListRecordLimit];
        unsigned int count = kListRecordLimit;
        const int searched =
            EmulatedSearch(*files.wsc, Wsc::SearchFirstByte, 1, kFreePattern, sizeof kFreePattern, found, count);
        if (searched == 0 && count > 0) {
            // Takes the first hit and nothing is reserved: the record stays free on the card until
            // the caller writes to it.
            id = found[0];
            return finish(OK, 0);
        }
        // The first 32 records all used: appending would make a record no
        // list read looks at.
        if (searched == 0)
            return finish(ERR_CARD_NO_MEMORY, 0);
        if (searched != kNotFound) {
            LogWscError(searched, "Wsc::SearchRecord()");
            return finish(ERR_SCARD_FCE_FAILED, searched);
        }
        const unsigned char empty = 0x00;
        // The single byte 00 is what the search pattern looks for, so the next round can find this
        // record.
        const int appended = files.wsc->AppendRecord(&empty, 1);
        if (appended != 0) {
            LogWscError(appended, "Wsc::AppendRecord()");
            return finish(appended == kNoRoom ? ERR_CARD_NO_MEMORY : ERR_SCARD_FCE_FAILED, appended);
        }
    }
    GetCoreLog()->Error("%s::getFreeRecordId(): the appended record is not found", files.cls);
    return finish(ERR_SCARD_FCE_FAILED, 0);
}

int FreeRecordIdOf(const RecordFiles& files, unsigned int ef, unsigned char& id, Card::SelectMode mode) {
    if (!files.opened)
        return ERR_CARD_NOT_OPEN;
    const int result = SelectRecordFile(files, ef, mode);
    return result != OK ? result : FreeRecordId(files, id);
}

// Stores the TLV in the first free record of the current file, or in a new one at the end, and
// reports where it went. The number is 0 until the write, and after an append also the search, has
// succeeded.
int InsertTlv30(const RecordFiles& files, const unsigned char* tlv, unsigned int length, uint8_t& number) {
    number = 0;
    unsigned char found[128];
    unsigned int count = sizeof found;
    const int searched = files.search(Wsc::SearchFirstByte, 1, kFreePattern, sizeof kFreePattern, found, count);
    if (searched != 0 && searched != kNotFound) {
        LogWscError(searched, "Wsc::SearchRecord()");
        StoreError(files, searched);
        return ERR_SCARD_FCE_FAILED;
    }
    // A search that ends at its record limit without an empty record finds
    // none: the record is appended.
    if (searched == 0 && count > 0) {
        const int written = files.wsc->UpdateRecord(found[0], tlv, length);
        if (written != 0)
            return WriteFailure(files, written, "Wsc::UpdateRecord()", true);
        number = found[0];
        return OK;
    }
    const int appended = files.wsc->AppendRecord(tlv, length);
    if (appended != 0)
        return WriteFailure(files, appended, "Wsc::AppendRecord()", true);
    count = sizeof found;
    // The append does not tell its record number, so the file is searched for the bytes just
    // written. The first hit counts, so the number is right only if no earlier record contains the
    // same bytes.
    const int again = files.search(Wsc::SearchAnywhere, 1, tlv, length, found, count);
    if (again != 0 && again != kNotFound) {
        LogWscError(again, "Wsc::SearchRecord()");
        StoreError(files, again);
        return ERR_SCARD_FCE_FAILED;
    }
    if (again != 0 || count == 0)
        return ERR_CARD_DATA_INVALID;
    number = found[0];
    return OK;
}

// Overwrites the given record without looking at its content, unlike UpdateTlv; the number should
// come from a search for a free record in the file that is still current.
int InsertTlvAt(const RecordFiles& files, const unsigned char* tlv, unsigned int length, uint8_t number) {
    const int written = files.wsc->UpdateRecord(number, tlv, length);
    return written == 0 ? OK : WriteFailure(files, written, "Wsc::UpdateRecord()", true);
}

// Replaces a record only after reading it back and matching its object id through storedId, which
// picks the id out of that file's record layout. Selection comes first, because both the read and
// the write use the current file.
int UpdateTlv(const RecordFiles& files, unsigned int ef, Card::SelectMode mode, uint8_t number, unsigned int objectId,
              const std::function<unsigned int(const unsigned char*, unsigned int)>& storedId, const unsigned char* tlv,
              unsigned int length) {
    int result = SelectRecordFile(files, ef, mode);
    if (result == OK)
        result = CheckStoredObject(files, number, objectId, storedId);
    if (result != OK)
        return result;
    const int written = files.wsc->UpdateRecord(number, tlv, length);
    // A lack of room is not reported separately here; it comes back as 102 like other write
    // failures.
    return written == 0 ? OK : WriteFailure(files, written, "Wsc::UpdateRecord()", false);
}

// The record is emptied, not removed, so the other records keep their numbers and FreeRecordId or
// InsertTlv30 can use it again. Clearing it needs the matching object id, as an update does.
int ClearRecordOnCard(const RecordFiles& files, unsigned int ef, Card::SelectMode mode, uint8_t number,
                      unsigned int objectId,
                      const std::function<unsigned int(const unsigned char*, unsigned int)>& storedId) {
    static const unsigned char kEmpty[] = {0x00};
    return UpdateTlv(files, ef, mode, number, objectId, storedId, kEmpty, sizeof kEmpty);
}

void LogRecordUpdated(unsigned int number, const unsigned char* data, unsigned int length) {
    GetCoreLog()->DebugData(data, static_cast<uint16_t>(length), "Record #%02X updated, empty object", number);
}

void LogRecordCreated(unsigned int number, bool updated) {
    GetCoreLog()->Debug("Record #%02X %s, create object", number, updated ? "updated" : "inserted");
}

int FinishListRead(const RecordFiles& files, const char* op, int result, int lastCommand) {
    // Zero is not stored, so an earlier error in the pair is not erased by a read without one.
    if (lastCommand != 0)
        StoreError(files, lastCommand);
    GetCoreLog()->Write(GetLogLevel(result), "%s::%s() => %d", files.cls, op, result);
    return result;
}

// Reads the parts named in the mask through the callbacks, the card information first, and stops
// at the first failure. Parts read before that failure are not undone.
int ReadMetaDataParts(const char* cls, bool opened, int mask, const MetaDataReads& reads) {
    GetCoreLog()->Info("%s::ReadMetaData(0x%X)", cls, static_cast<unsigned int>(mask));
    int result = opened ? OK : static_cast<int>(ERR_CARD_NOT_OPEN);
    Card::SelectMode mode = Card::SelectPath;
    if (result == OK && (mask & CardMetaInfo)) {
        result = reads.info();
        // Reading the information has already selected the metadata DF, so the first list need not
        // use the full path.
        mode = Card::SelectLast;
    }
    // The order must match that of reads.lists, since the same index serves both; GetMetaDataParts
    // uses the same order for its cache.
    static const int kListBits[6] = {CardMetaContainers, CardMetaRootHashes,  CardMetaCertificates,
                                     CardMetaPublicKeys, CardMetaPrivateKeys, CardMetaFileStorages};
    for (int i = 0; i < 6 && result == OK; ++i) {
        // A list without a callback is skipped silently, so asking for it is not an error. The
        // mode stays as it was, and the first list actually read still selects by path.
        if (!(mask & kListBits[i]) || !reads.lists[i])
            continue;
        result = reads.lists[i](mode);
        // The metadata DF is current now: only the next EF is selected.
        mode = Card::SelectLast;
    }
    GetCoreLog()->Write(GetLogLevel(result), "%s::ReadMetaData() => %d", cls, result);
    return result;
}

// Makes sure that the wanted parts are loaded, reading only those still lacking unless a reload is
// asked for. If containers and public keys are wanted and the containers are cached, only the
// public keys are read.
bool GetMetaDataParts(const char* cls, Card& card, int mask, bool reload, const MetaDataCache& cache,
                      const std::function<int(int)>& readMetaData) {
    GetCoreLog()->Info("%s::GetMetaData(0x%X, %d)", cls, static_cast<unsigned int>(mask), reload ? 1 : 0);
    static const int kListBits[6] = {CardMetaContainers, CardMetaRootHashes,  CardMetaCertificates,
                                     CardMetaPublicKeys, CardMetaPrivateKeys, CardMetaFileStorages};
    if (!reload) {
        if (cache.info)
            mask &= ~CardMetaInfo;
        // A null cache entry drops the bit as well as a list that is already loaded; only an entry
        // pointing to a null list is still to be read.
        for (int i = 0; i < 6; ++i)
            if (!cache.lists[i] || *cache.lists[i])
                mask &= ~kListBits[i];
    }
    bool result = true;
    // With nothing left to read the result is true and the card is not opened.
    if (mask != 0) {
        result = card.Open() == OK;
        if (result) {
            result = readMetaData(mask) == OK;
            // Balances the successful Open above, also when the read failed; after a failed Open
            // there is no Close.
            card.Close();
        }
    }
    GetCoreLog()->Write(result ? LogInfo : LogError, "%s::GetMetaData() => %s", cls, result ? "true" : "false");
    return result;
}

// Compares labels in the 8-bit form in which the records hold them, so the caller must say which
// encoding the card uses. The first entry of the wanted type with that label wins.
CardContainerRecord* FindContainerByLabel(List<CardContainerRecord>* list, const qelstd::QELBasicString<wchar_t>& label,
                                          CardObjectType type, bool cp1250) {
    if (label.empty() || !list)
        return nullptr;
    // Room for 80 characters and the terminator.
    char converted[81] = {};
    const bool ok = cp1250 ? UnicodeToAnsi(label.c_str(), converted, sizeof converted)
                           : UnicodeToUtf8(label.c_str(), converted, sizeof converted);
    if (!ok || std::strlen(converted) > 80)
        converted[0] = '\0';
    unsigned int handle = 0;
    for (CardContainerRecord* entry = list->GetFirst(handle); entry; entry = list->GetNext(handle)) {
        // Record number 0 means no record, the same value InsertTlv30 gives when it stored
        // nothing.
        if (entry->m_recordNumber == 0 || entry->m_objectType != type)
            continue;
        // The comparison is bounded by the field, so a label that fills it without a terminator is
        // not read past its end.
        if (std::strncmp(entry->m_attr.m_label, converted, sizeof entry->m_attr.m_label) == 0)
            return entry;
    }
    return nullptr;
}

CardContainerRecord* FindContainerById(List<CardContainerRecord>* list, unsigned int containerId) {
    if (!list)
        return nullptr;
    unsigned int handle = 0;
    for (CardContainerRecord* entry = list->GetFirst(handle); entry; entry = list->GetNext(handle))
        if (entry->m_recordNumber != 0 && entry->m_attr.GetObjectId() == containerId)
            return entry;
    return nullptr;
}

// Finds the public and private key of a container that belong together for the wanted usage. The
// output pointers are set only on success and point to entries of the card's own lists.
int FindKeyPair(Card& card, CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                CardPrivateKeyRecord** priv, bool cdbp) {
    if (!container || !pub || !priv)
        return ERR_INVALID_PARAMETER;
    // The flag bit that both keys of a pair must carry for the wanted usage.
    const uint32_t mask = usage ? 0x10 : 0x08;
    CardPublicKeyRecord* publicKeys[2] = {};
    CardPrivateKeyRecord* privateKeys[2] = {};
    const int publicCount = FindMembers(card.GetCardPublicKeyList(false), container, 2, publicKeys);
    const int privateCount = FindMembers(card.GetCardPrivateKeyList(false), container, 2, privateKeys);
    const auto pairs = [mask](const CardPublicKeyRecord* p, const CardPrivateKeyRecord* k, bool anyUsage) {
        // Keys from different certificate sets are not a pair, even where the usage flags are
        // waived.
        if (p->GetKeyPairCertificateSet() != k->GetKeyPairCertificateSet())
            return false;
        return anyUsage || ((p->m_attr.m_flags & mask) != 0 && (k->m_attr.m_flags & mask) != 0);
    };
    int chosen = -1;
    // With a single pair, cdbp waives the usage flags. Unequal counts, such as one public and two
    // private keys, match neither branch and end as not found.
    if (publicCount == 1 && privateCount == 1) {
        if (pairs(publicKeys[0], privateKeys[0], cdbp))
            chosen = 0;
    } else if (publicCount == 2 && privateCount == 2) {
        // Never crosswise: the n-th public key goes with the n-th private key.
        for (int i = 0; i < 2 && chosen < 0; ++i)
            if (pairs(publicKeys[i], privateKeys[i], false))
                chosen = i;
    }
    if (chosen < 0)
        return ERR_CARD_OBJECT_NOT_FOUND;
    *pub = publicKeys[chosen];
    *priv = privateKeys[chosen];
    return OK;
}

}  // namespace Cardloft::Core::starcos
