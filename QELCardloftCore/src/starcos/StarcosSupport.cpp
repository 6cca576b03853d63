/*
 * Shared helpers for working with a STARCOS card through Wsc: tables of command data, file
 * selection, reference-counted opening, record reading, text conversion and card info defaults.
 * The functions keep no state of their own; the connection, the open counter and the last error
 * belong to the caller and are passed in. A caller opens the connection, selects a file and then
 * reads its records. Raw Wsc codes go to the log or the ReaderCardPair, while callers get the
 * library's own result codes.
 */
#include "starcos/StarcosSupport.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/TextConversion.h"
#include "QELCardloftCore/Wsc.h"

namespace Cardloft::Core {

// The first number in an entry counts the bytes in use. Entries 0, 1 and 7 have length 0, so they
// contribute no bytes. Indexes 2 to 6 end in the same byte here as in the signing tables below, so
// the order must stay aligned.
const struct_CMD_SE g_SE_HASH[8] = {
    {0, {}},
    {0, {}},
    {4, {0x89, 0x02, 0x14, 0x10}},
    {4, {0x89, 0x02, 0x14, 0x60}},
    {4, {0x89, 0x02, 0x14, 0x30}},
    {4, {0x89, 0x02, 0x14, 0x40}},
    {4, {0x89, 0x02, 0x14, 0x50}},
    {0, {}},
};

const struct_CMD_SE g_SE_SIGN_KEY1_RSA_PKCS1[8] = {
    {5, {0x84, 0x03, 0x80, 0x01, 0x00}},
    {5, {0x84, 0x03, 0x80, 0x01, 0x00}},
    {10, {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x23, 0x10}},
    {10, {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x23, 0x60}},
    {10, {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x23, 0x30}},
    {10, {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x23, 0x40}},
    {10, {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x23, 0x50}},
    {5, {0x84, 0x03, 0x80, 0x01, 0x00}},
};

// Only keys 2 to 6 exist, unlike the eight-entry arrays, so a lookup has to handle a missing key.
const std::unordered_map<int, struct_CMD_SE> g_SE_SIGN_KEY1_RSA_PSS{
    {2, {10, {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x33, 0x10}}},
    {3, {10, {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x33, 0x60}}},
    {4, {10, {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x33, 0x30}}},
    {5, {10, {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x33, 0x40}}},
    {6, {10, {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x33, 0x50}}},
};

// Offsets 3 and 8 hold 0xFF in every entry, whether its length is 9 or 10.
const struct_CMD_SE g_SE_SIGN[8] = {
    {9, {0x84, 0x03, 0x80, 0xFF, 0x00, 0x89, 0x02, 0x13, 0xFF}},
    {9, {0x84, 0x03, 0x80, 0xFF, 0x00, 0x89, 0x02, 0x13, 0xFF}},
    {10, {0x84, 0x03, 0x80, 0xFF, 0x00, 0x89, 0x03, 0x13, 0xFF, 0x10}},
    {10, {0x84, 0x03, 0x80, 0xFF, 0x00, 0x89, 0x03, 0x13, 0xFF, 0x60}},
    {10, {0x84, 0x03, 0x80, 0xFF, 0x00, 0x89, 0x03, 0x13, 0xFF, 0x30}},
    {10, {0x84, 0x03, 0x80, 0xFF, 0x00, 0x89, 0x03, 0x13, 0xFF, 0x40}},
    {10, {0x84, 0x03, 0x80, 0xFF, 0x00, 0x89, 0x03, 0x13, 0xFF, 0x50}},
    {9, {0x84, 0x03, 0x80, 0xFF, 0x00, 0x89, 0x02, 0x13, 0xFF}},
};

namespace {
const unsigned char kSecp384r1Oid[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
const EF_PARAM_Entry g_EF_PARAM_List_Data[] = {
    {1, 0xEA04, qelstd::QELArray<unsigned char>(kSecp384r1Oid, sizeof kSecp384r1Oid)}};
}  // namespace

// The count must match the number of entries in the array above. Keeping this definition after the
// array in the same file ensures that the entries are constructed first.
const EF_PARAM_List g_EF_PARAM_LIST{g_EF_PARAM_List_Data, 1};

}  // namespace Cardloft::Core

namespace Cardloft::Core::starcos {
namespace {

constexpr unsigned int kInfoRecordSize = 64;
constexpr unsigned int kFileNotFoundResult = 2;  // the command layer's 6A82

void SetError(ReaderCardPair* pair, int result) {
    if (pair)
        pair->SetLastSCardError(result);
}

}  // namespace

// Selects the path one component at a time, stopping at the first failure without undoing earlier
// selections. SelectInApp skips the first two components if the walk knows that mode, and
// SelectLast sends only the final one unless directories are being selected. Other cases walk the
// whole path.
int SelectWalk(Wsc& wsc, ReaderCardPair* pair, const unsigned int* path, unsigned int count, Card::SelectMode mode,
               const Walk& walk) {
    if (mode == Card::SelectNone)
        return OK;
    unsigned int first = 0;
    if (mode == Card::SelectInApp && walk.knowsInApp) {
        // The two skipped components are never sent to the card, so the path must really begin
        // with them. A path of just these two succeeds without any command.
        if (count < 2 || path[0] != kMf || path[1] != kApplicationDf)
            return ERR_INVALID_PARAMETER;
        first = 2;
    } else if (mode == Card::SelectLast && !walk.directories) {
        if (count == 0)
            return OK;
        first = count - 1;
    }
    for (unsigned int i = first; i < count; ++i) {
        const bool last = i + 1 == count;
        Wsc::SelCtrl control = Wsc::SelChildDf;
        // For a full path {kMf, A, B}, the controls are master file, child DF and EF; when the
        // walk selects directories, B is a child DF too.
        if (path[i] == kMf && (walk.directories || !last))
            control = Wsc::SelMasterFile;
        else if (last && !walk.directories)
            control = Wsc::SelEf;
        unsigned char none[4];
        unsigned int length = sizeof none;
        const int rc = wsc.SelectFile(path[i], control, Wsc::SelNoResponse, none, length);
        if (rc != 0) {
            LogWscError(rc, "Wsc::SelectFile");
            // Stored only on failure, so a successful walk leaves the pair's previous error in
            // place.
            SetError(pair, rc);
            if (walk.notFoundCodes && rc == static_cast<int>(kFileNotFoundResult))
                return last ? kFileNotFound : kDirectoryNotFound;
            return ERR_SCARD_FCE_FAILED;
        }
    }
    return OK;
}

// Unlike SelectWalk, this stores the code on success too, replacing an earlier error with 0.
int SelectParent(Wsc& wsc, ReaderCardPair* pair) {
    unsigned char none[4];
    unsigned int length = sizeof none;
    const int rc = wsc.SelectFile(0, Wsc::SelParentDf, Wsc::SelNoResponse, none, length);
    LogWscError(rc, "Wsc::SelectFile(parent)");
    SetError(pair, rc);
    return rc == 0 ? OK : ERR_SCARD_FCE_FAILED;
}

// Only the first open connects; nested calls just increase the counter, and their protocols
// argument has no effect. A failed connection leaves the counter unchanged, so it needs no
// matching close.
int OpenCounted(const char* cls, Wsc& wsc, ReaderCardPair* pair, int32_t& counter, unsigned int protocols) {
    GetCoreLog()->Info("%s::Open()", cls);
    int wscResult = 0;
    int result = OK;
    if (counter < 1) {
        const Reader* reader = pair ? pair->GetReader() : nullptr;
        GetCoreLog()->Info("PC/SC [%s]", reader ? reader->GetReaderName() : "");
        wscResult = wsc.Open(GetConfigCore()->GetConnectTimeout(), protocols);
        if (wscResult == 0)
            counter = 1;
        else
            result = ERR_SCARD_FCE_FAILED;
    } else {
        ++counter;
    }
    SetError(pair, wscResult);
    GetCoreLog()->Write(GetLogLevel(result), "%s::Open() => %d, prot=%u, openCounter=%d", cls, result,
                        wsc.GetActiveProtocol(), counter);
    return result;
}

// Disconnects only when the last user leaves: with a counter of 2, the first call lowers it to 1
// and the second closes the connection. Surplus calls at 0 do nothing but log.
void CloseCounted(const char* cls, Wsc& wsc, int32_t& counter) {
    if (counter > 0) {
        if (counter == 1)
            wsc.Close();
        --counter;
    }
    GetCoreLog()->Info("%s::Close(), openCounter=%d", cls, counter);
}

// Reads records 1 to count and passes each value to store without its two header bytes. Records
// stored before a failure stay stored. The pointer given to store refers to a local buffer, so the
// callback must copy what it wants to keep.
int ReadInfoRecords(Wsc& wsc, ReaderCardPair* pair, unsigned int count,
                    const std::function<void(unsigned int, const unsigned char*, size_t)>& store) {
    for (unsigned int record = 1; record <= count; ++record) {
        unsigned char buffer[kInfoRecordSize];
        unsigned int length = sizeof buffer;
        const int rc = wsc.ReadRecord(record, 0, buffer, length);
        SetError(pair, rc);
        if (rc != 0) {
            LogWscError(rc, "Wsc::ReadRecord");
            return ERR_SCARD_FCE_FAILED;
        }
        // The first test ensures that buffer[1] was actually filled. A value length of 10 then
        // needs at least 12 bytes read, which also limits a value to 62 bytes.
        if (length < 2 || length < static_cast<unsigned int>(buffer[1]) + 2)
            return ERR_CARD_DATA_INVALID;
        store(record, buffer + 2, buffer[1]);
    }
    return OK;
}

// Truncates to fit and always terminates. Capacity must be at least 1, since capacity - 1 would
// wrap around at 0.
void CopyText(char* field, size_t capacity, const unsigned char* value, size_t length) {
    const size_t n = std::min(length, capacity - 1);
    if (n > 0)
        std::memcpy(field, value, n);
    field[n] = '\0';
}

void Cp1250ToUtf8Text(char* field, size_t capacity, const unsigned char* value, size_t length) {
    // A CP1250 character takes at most 3 UTF-8 bytes.
    std::vector<char> utf8(length * 3 + 1);
    if (!AnsiToUtf8("CP1250", reinterpret_cast<const char*>(value), static_cast<int>(length), utf8.data(),
                    static_cast<int>(utf8.size()))) {
        field[0] = '\0';
        return;
    }
    size_t n = std::min(std::strlen(utf8.data()), capacity - 1);
    // Never end inside a character: drop continuation bytes of a cut one.
    if (n < std::strlen(utf8.data())) {
        // utf8[n] is the first byte left out. If it continues a character, n moves back to that
        // character's lead byte, which is then left out as well. With bytes 61 C3 A9 and capacity
        // 3, n goes from 2 to 1 and only 61 remains.
        while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(field, utf8.data(), n);
    field[n] = '\0';
}

// Compares exactly 32 bytes, treating a shorter loaded number as zero-padded. For a 10-byte
// number, cached bytes 10 to 31 must therefore be zero to match. The cached buffer must have 32
// readable bytes, and loaded bytes beyond 32 are ignored.
bool CardNumberDiffers(const char* cached, const unsigned char* loaded, size_t length) {
    for (size_t i = 0; i < 32; ++i) {
        const unsigned char theirs = i < length ? loaded[i] : 0;
        if (static_cast<unsigned char>(cached[i]) != theirs)
            return true;
    }
    return false;
}

// Restores the fixed properties of the card type; the PIN 2 limits come from the PUK constants.
// Fields not assigned here keep their values.
void ResetCardInfo(CardInfo& info, const InfoConstants& constants) {
    info.m_cardFlags = 0;
    info.m_totalMemory = 0;
    info.m_freeMemory = 0;
    std::copy(constants.maxTries, constants.maxTries + 3, info.m_maxTries);
    info.m_pin1MaxLength = constants.pinMax;
    info.m_pin1MinLength = constants.pinMin;
    info.m_pin2MaxLength = constants.pukMax;
    info.m_pin2MinLength = constants.pukMin;
    CopyText(info.m_cardName, sizeof info.m_cardName, reinterpret_cast<const unsigned char*>(constants.name),
             std::strlen(constants.name));
    info.m_totalMemory = constants.totalSpace;
}

// PIN slots 0, 1 and 2 map to 0x02, 0x04 and 0x08, and the record flag to 0x01. Slots 0 and 2 in
// use plus the flag give 0x0B. Only a value of exactly 1 counts as set.
uint32_t PinMask(const CardInfo& info) {
    uint32_t mask = 0;
    for (int i = 0; i < 3; ++i) {
        if (info.m_pinInfo.m_inUse[i] == 1)
            mask |= 0x02u << i;
    }
    if (info.m_fsRecord3 == 1)
        mask |= 0x01;
    return mask;
}

// Without a pair there is nothing to compare, so the check passes. A detected type of 0 is
// accepted when unknownIsSame is set; otherwise it must equal the expected type.
int CheckCardType(ReaderCardPair* pair, bool unknownIsSame) {
    if (!pair)
        return OK;
    Reader* reader = pair->GetReader();
    const CardType present = ReaderCardPair::DetectCardTypeInternal(reader ? reader->GetReaderState(true) : nullptr);
    const CardType expected = pair->GetCardType();
    if (present == expected || (unknownIsSame && present == 0))
        return OK;
    GetCoreLog()->Error("Changing the type of card: %s => %s", CardTypeToString(expected), CardTypeToString(present));
    return ERR_OPERATION_FAILED;
}

// Returns the result unchanged, so a caller can log and return in one statement.
int LogExit(const char* cls, const char* op, int result) {
    GetCoreLog()->Write(GetLogLevel(result), "%s::%s() => %d", cls, op, result);
    return result;
}

// Takes the outcome of the preceding file selection and passes a failure straight through without
// reading. Index 0 of the result holds the number, index 1 an error code.
CardNumberResult ReadCardNumber(Wsc& wsc, ReaderCardPair* pair, int selectResult, bool storeError) {
    if (selectResult != OK)
        return CardNumberResult(std::in_place_index<1>, selectResult);
    unsigned char buffer[kInfoRecordSize];
    unsigned int length = sizeof buffer;
    const int rc = wsc.ReadRecord(4, 0, buffer, length);
    // With storeError false, the pair's last error stays as it was, even if the read fails.
    if (storeError)
        SetError(pair, rc);
    if (rc != 0)
        return CardNumberResult(std::in_place_index<1>, static_cast<int>(ERR_SCARD_FCE_FAILED));
    if (length < 2 || length < static_cast<unsigned int>(buffer[1]) + 2)
        return CardNumberResult(std::in_place_index<1>, static_cast<int>(ERR_CARD_DATA_INVALID));
    return CardNumberResult(std::in_place_index<0>, qelstd::QELArray<unsigned char>(buffer + 2, buffer[1]));
}

}  // namespace Cardloft::Core::starcos
