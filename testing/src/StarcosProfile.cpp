#include "tolvane_testing/StarcosProfile.h"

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
    if (!esign)
        return;
    AddRecords(card, kApplicationDf, kPinOperationStatus);
    AddRecords(card, kind == StarcosKind::Starcos37 ? kApplicationDf : kDataDf, kPinPolicy);
    if (kind == StarcosKind::Starcos37) {
        AddRecords(card, kApplicationDf, kPinHistory);
        AddRecords(card, kMetaDataDf, kAuditLog);
    }
    AddRecords(card, IsoCard::kMasterFile, kKeyDescription);
    card.AddDf(IsoCard::kMasterFile, kEsignDf, {});
}

}  // namespace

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

void LayOutStarcos(IsoCard& card, StarcosKind kind, const StarcosPins& pins) {
    card.Reset();
    // The room the card's own accounting reports in the MF's FCP.
    card.SetFreeSpace(kind == StarcosKind::Starcos37 ? 129909 : 57789);
    card.ReportFreeSpace(true);
    LayOutFiles(card, kind);
    const StarcosReferences references = StarcosPinReferences(kind);
    card.AddPin(references.puk, pins.puk, pins.maxTries);
    card.AddPin(references.pin, pins.pin, pins.maxTries, references.puk);
    card.AddPin(references.further, pins.further, pins.maxTries, references.puk);
    // The logical user PIN of the eSign kinds: physical copies of one value.
    for (int esign : {references.esign1, references.esign2}) {
        if (esign != 0)
            card.AddPin(esign, pins.pin, pins.maxTries, references.puk);
    }
    card.ClearLog();
}

Bytes StarcosInfoRecord(const Bytes& value) {
    Bytes record{0x80, static_cast<unsigned char>(value.size())};
    record.insert(record.end(), value.begin(), value.end());
    return record;
}

void PersonaliseStarcos(IsoCard& card, const StarcosInfo& info) {
    const auto text = [](const std::string& value) { return StarcosInfoRecord(Bytes(value.begin(), value.end())); };
    card.SetRecords(kMetaDataFiles[0],
                    {StarcosInfoRecord({info.major}), StarcosInfoRecord({info.minor}), StarcosInfoRecord({info.value3}),
                     text(info.cardNumber), text(info.text5), text(info.text6), text(info.text7)});
    std::vector<Bytes> client;
    for (const Bytes& value : info.clientTexts)
        client.push_back(StarcosInfoRecord(value));
    card.SetRecords(kMetaDataFiles[1], client);
}

}  // namespace tolvane_testing
