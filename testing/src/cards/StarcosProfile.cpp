/*
 * Sets up an `IsoCard` as an empty or personalised STARCOS card of a given kind. LayOutStarcos()
 * resets the card and creates folders, PINs, access rules and key slots; PersonaliseStarcos() then
 * fills the information and PIN records, and DeliverStarcosPin() can put a single PIN back to its
 * delivery state. They have to run in that order, as the later steps write to files the layout
 * creates. StarcosPinReferences() is the common source for the PIN numbers, with 0 for a PIN the
 * kind does not have.
 */
#include "tolvane_testing/cards/StarcosProfile.h"

#include "tolvane_testing/cards/StarcosKeys.h"

namespace tolvane_testing {
namespace {

// Room of every record file: more than any test writes.
constexpr size_t kRecordRoom = 32;

// The folders and files of the layouts.
constexpr uint16_t kMetaDataDf = 0x3F10;
constexpr uint16_t kDataDf = 0x3F20;
constexpr uint16_t kApplicationDf = 0x3F50;
constexpr uint16_t kEsignDf = 0x0604;
constexpr uint16_t kPinInfo = 0x5620;
constexpr uint16_t kPinOperationStatus = 0x56A0;
constexpr uint16_t kPinPolicy = 0x56B0;
constexpr uint16_t kPinHistory = 0x56C0;
constexpr uint16_t kAuditLog = 0x56D0;
constexpr uint16_t kKeyDescription = 0x0013;
// File-system and client information, certificates, the id counters,
// containers, root hashes, file storages, public and private keys.
constexpr uint16_t kMetaDataFiles[] = {0x5600, 0x5610, 0x5630, 0x5640, 0x5650, 0x5660, 0x5670, 0x5680, 0x5690};
constexpr uint16_t kRootHashList = 0x5660;

bool Esign(StarcosKind kind) {
    return kind == StarcosKind::Starcos35eSign || kind == StarcosKind::Starcos37;
}

void AddRecords(IsoCard& card, uint16_t parent, uint16_t id) {
    card.AddRecordFile(parent, id, {}, kRecordRoom);
}

// Parents are created before their children, since each call names its parent by id. Which files
// exist matters beyond the layout: StarcosLayoutKind() tells the kind from 56C0 and 56A0.
void LayOutFiles(IsoCard& card, StarcosKind kind) {
    const bool esign = Esign(kind);
    // 3.0 and 3.5 keep the application in the MF, the eSign kinds in 3F50.
    const uint16_t application = esign ? kApplicationDf : IsoCard::kMasterFile;
    if (esign)
        card.AddDf(IsoCard::kMasterFile, kApplicationDf, {});
    card.AddDf(application, kMetaDataDf, {});
    card.AddDf(application, kDataDf, {});
    for (uint16_t id : kMetaDataFiles) {
        // 3.7 keeps no root hashes.
        if (id == kRootHashList && kind == StarcosKind::Starcos37)
            continue;
        AddRecords(card, kMetaDataDf, id);
    }
    AddRecords(card, application, kPinInfo);
    // 3.0 and 3.5 end here; the PIN status and policy files, the MF's key descriptions and DF 0604
    // belong to the eSign kinds.
    if (!esign)
        return;
    AddRecords(card, kApplicationDf, kPinOperationStatus);
    // The policy file lies in 3F50 for 3.7 but in the data DF 3F20 for 3.5 eSign.
    AddRecords(card, kind == StarcosKind::Starcos37 ? kApplicationDf : kDataDf, kPinPolicy);
    if (kind == StarcosKind::Starcos37) {
        AddRecords(card, kApplicationDf, kPinHistory);
        AddRecords(card, kMetaDataDf, kAuditLog);
    }
    AddRecords(card, IsoCard::kMasterFile, kKeyDescription);
    card.AddDf(IsoCard::kMasterFile, kEsignDf, {});
    // These calls refer to files by id, so they come after all of them have been added.
    if (kind == StarcosKind::Starcos37) {
        card.MakeCyclic(kPinHistory);
        card.MakeCyclic(kAuditLog);
        for (uint16_t id : {kPinInfo, kPinOperationStatus, kPinPolicy, kPinHistory, kAuditLog})
            card.RequireSecureWrites(id);
    }
}

// The key-description record that carries the PUK's counter.
unsigned char PukRecord(StarcosKind kind) {
    return kind == StarcosKind::Starcos37 ? 0x02 : 0x12;
}

}  // namespace

// The same numbers are used for the PINs, the key slots and the terminal, so a change here reaches
// all of them. Callers skip the zeros, which stand for references the kind lacks.
StarcosReferences StarcosPinReferences(StarcosKind kind) {
    switch (kind) {
    case StarcosKind::Starcos30:
    case StarcosKind::Starcos35:
        return {0x01, 0x02, 0x03, 0, 0};
    case StarcosKind::Starcos35eSign:
        return {0x06, 0x07, 0x83, 0x81, 0x86};
    case StarcosKind::Starcos37:
        return {0x06, 0x07, 0x83, 0x81, 0};
    }
    return {0, 0, 0, 0, 0};
}

// Builds the card from scratch: whatever it held is dropped by Reset() first, and ClearLog() comes
// last so that a test starts with an empty log.
void LayOutStarcos(IsoCard& card, StarcosKind kind, const StarcosPins& pins) {
    card.Reset();
    // The room the card's own accounting reports in the MF's FCP.
    card.SetFreeSpace(kind == StarcosKind::Starcos37 ? 129909 : 57789);
    card.ReportFreeSpace(true);
    if (kind == StarcosKind::Starcos30)
        card.SetResetStyle(IsoCard::ResetStyle::TransportFirst);
    else if (Esign(kind))
        card.SetResetStyle(IsoCard::ResetStyle::ResetUnblocked);
    card.SetTransportPin(pins.transport);
    LayOutFiles(card, kind);
    const StarcosReferences references = StarcosPinReferences(kind);
    // The PUK is added first, as the PINs after it name its reference.
    card.AddPin(references.puk, pins.puk, pins.maxTries);
    card.AddPin(references.pin, pins.pin, pins.maxTries, references.puk);
    card.AddPin(references.further, pins.further, pins.maxTries, references.puk);
    // The logical user PIN of the eSign kinds: physical copies of one value.
    for (int esign : {references.esign1, references.esign2}) {
        // Both copies start with the value and try count of the user PIN. 3.0 and 3.5 have neither
        // of them and 3.7 has one.
        if (esign != 0)
            card.AddPin(esign, pins.pin, pins.maxTries, references.puk);
    }
    // The files the card classes create in their data directory: access
    // rule 2 readable always, 3 only after the further PIN.
    const uint16_t dataDirectory = Esign(kind) ? kApplicationDf : kDataDf;
    card.SetAccessRule(dataDirectory, 2, IsoCard::kNoPin);
    card.SetAccessRule(dataDirectory, 3, references.further);
    if (Esign(kind)) {
        // Filler records before the PUK's own, which mirrors its counter.
        std::vector<Bytes> records;
        // The PUK's record is number 2 in 3.7 and 18 (0x12) in 3.5 eSign, so 1 or 17 fillers come
        // before it. At this point 0013 is the MF's file alone; LayOutStarcosKeySlots() adds
        // another one below 0604 for 3.5 eSign.
        for (unsigned char number = 1; number < PukRecord(kind); ++number)
            records.push_back({0x83, 0x01, number});
        card.SetRecords(kKeyDescription, records);
        card.MirrorPin(kKeyDescription, PukRecord(kind), references.puk);
    }
    LayOutStarcosKeySlots(card, kind);
    card.ClearLog();
}

// Tag 80 and a one-byte length, so a value may have 255 bytes at most.
Bytes StarcosInfoRecord(const Bytes& value) {
    Bytes record{0x80, static_cast<unsigned char>(value.size())};
    record.insert(record.end(), value.begin(), value.end());
    return record;
}

// Needs a card that LayOutStarcos() has prepared. The kind is not passed in but read back from the
// files present.
void PersonaliseStarcos(IsoCard& card, const StarcosInfo& info) {
    const auto text = [](const std::string& value) { return StarcosInfoRecord(Bytes(value.begin(), value.end())); };
    // The first two entries of `kMetaDataFiles`, 5600 and 5610, are picked by position, so the
    // order of that array matters here.
    card.SetRecords(kMetaDataFiles[0],
                    {StarcosInfoRecord({info.major}), StarcosInfoRecord({info.minor}), StarcosInfoRecord({info.value3}),
                     text(info.cardNumber), text(info.text5), text(info.text6), text(info.text7)});
    std::vector<Bytes> client;
    for (const Bytes& value : info.clientTexts)
        client.push_back(StarcosInfoRecord(value));
    card.SetRecords(kMetaDataFiles[1], client);
    PersonaliseStarcosPins(card, StarcosLayoutKind(card), StarcosPinFiles{});
}

Bytes StarcosPinRecord(unsigned char tag, const Bytes& value) {
    Bytes record{tag, static_cast<unsigned char>(value.size())};
    record.insert(record.end(), value.begin(), value.end());
    return record;
}

// Packs two decimal digits into each byte: "1234" becomes 12 34. The digits are not checked, and a
// last digit without a partner is dropped.
Bytes StarcosBcd(const std::string& digits) {
    Bytes bcd;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bcd.push_back(static_cast<unsigned char>((digits[i] - '0') << 4 | (digits[i + 1] - '0')));
    return bcd;
}

// Gives PIN `id` (1 user PIN, 2 PUK, 3 further PIN) the transport value with 15 tries. For the
// user PIN this covers all its physical copies, so that they stay equal.
void DeliverStarcosPin(IsoCard& card, StarcosKind kind, int id, const Bytes& transport) {
    const StarcosReferences references = StarcosPinReferences(kind);
    std::vector<int> physical;
    if (id == 1)
        physical = {references.pin, references.esign1, references.esign2};
    else
        physical = {id == 2 ? references.puk : references.further};
    for (int reference : physical) {
        if (reference == 0)
            continue;
        card.SetPinValue(reference, transport);
        card.SetTries(reference, 15);
    }
    std::vector<Bytes> info = card.Records(kPinInfo);
    // Marks the PIN as not initialised, e.g. 02 01 00 for the PUK. The record has to exist
    // already, so PersonaliseStarcosPins() must have run; at() throws otherwise.
    info.at(static_cast<size_t>(id) - 1) = StarcosPinRecord(static_cast<unsigned char>(id), {0});
    card.SetRecords(kPinInfo, info);
}

// Maps the logical PIN ids 1 to 3 to the card's references. The user PIN has one on 3.0 and 3.5,
// two on 3.7 and three on 3.5 eSign.
std::map<int, std::vector<int>> StarcosTerminalReferences(StarcosKind kind) {
    const StarcosReferences r = StarcosPinReferences(kind);
    std::vector<int> user{r.pin};
    for (int esign : {r.esign1, r.esign2})
        if (esign != 0)
            user.push_back(esign);
    return {{1, user}, {2, {r.puk}}, {3, {r.further}}};
}

// 56C0 exists on 3.7 alone, 56A0 on both eSign kinds, so 56C0 has to be tested first. A 3.0 card
// is reported as 3.5, which makes no difference to PersonaliseStarcosPins(), as it treats the two
// alike.
StarcosKind StarcosLayoutKind(const IsoCard& card) {
    if (card.Exists(kPinHistory))
        return StarcosKind::Starcos37;
    if (card.Exists(kPinOperationStatus))
        return StarcosKind::Starcos35eSign;
    return StarcosKind::Starcos35;
}

void PersonaliseStarcosPins(IsoCard& card, StarcosKind kind, const StarcosPinFiles& files) {
    const auto one = [](unsigned char tag, unsigned char value) { return StarcosPinRecord(tag, {value}); };
    std::vector<Bytes> info;
    // The tag of each record equals its position in the file, which DeliverStarcosPin() relies on
    // when it replaces one by index.
    for (unsigned char i = 0; i < 3; ++i)
        info.push_back(one(static_cast<unsigned char>(i + 1), files.initialised[i] ? 1 : 0));
    // 3.0 and 3.5 keep everything in one file of nine records: 1 to 3 initialised, 4 to 6 blocked,
    // 7 to 9 tries.
    if (!Esign(kind)) {
        for (unsigned char i = 0; i < 3; ++i)
            info.push_back(one(static_cast<unsigned char>(i + 4), files.blocked[i]));
        for (unsigned char i = 0; i < 3; ++i)
            info.push_back(one(static_cast<unsigned char>(i + 7), files.tries[i]));
        card.SetRecords(kPinInfo, info);
        return;
    }
    // The eSign kinds have four records here, and 3.7 adds the last change in BCD as a fifth.
    // Their operation status goes to a file of its own.
    info.push_back(one(4, files.record4));
    if (kind == StarcosKind::Starcos37)
        info.push_back(StarcosPinRecord(5, StarcosBcd(files.lastChange)));
    card.SetRecords(kPinInfo, info);
    std::vector<Bytes> status;
    for (unsigned char i = 0; i < 3; ++i)
        status.push_back(one(static_cast<unsigned char>(i + 1), files.operationStatus[i]));
    card.SetRecords(kPinOperationStatus, status);
    // 3.7 stores one policy record each for PIN and PUK, 3.5 eSign one single-byte record per
    // entry of `esignPolicy`.
    if (kind == StarcosKind::Starcos37) {
        card.SetRecords(kPinPolicy, {StarcosPinRecord(1, files.pinPolicy), StarcosPinRecord(2, files.pukPolicy)});
    } else if (card.Exists(kPinPolicy)) {
        std::vector<Bytes> policy;
        for (size_t i = 0; i < files.esignPolicy.size(); ++i)
            policy.push_back(one(static_cast<unsigned char>(i + 1), files.esignPolicy[i]));
        card.SetRecords(kPinPolicy, policy);
    }
}

}  // namespace tolvane_testing
