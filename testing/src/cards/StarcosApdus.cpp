/*
 * Builds, as upper-case hex strings, the command sequences expected when a Starcos card's
 * information is read. Small builders give single SELECT and READ commands, and the walk functions
 * chain them from the MF down to the metadata folder or one of its files. ReadCardInfo joins these
 * walks with record reads into the whole sequence for a first or a cached read. Nothing is sent
 * and no state is kept.
 */
#include "tolvane_testing/cards/StarcosApdus.h"

#include <cstdio>

namespace tolvane_testing {
namespace starcos_apdu {
namespace {

constexpr uint16_t kMf = 0x3F00;
constexpr uint16_t kApplicationDf = 0x3F50;
constexpr uint16_t kMetaDataDf = 0x3F10;
constexpr uint16_t kFsInfo = 0x5600;
constexpr uint16_t kClientInfo = 0x5610;

bool Esign(StarcosKind kind) {
    return kind == StarcosKind::Starcos35eSign || kind == StarcosKind::Starcos37;
}

std::string Select(unsigned int p1, uint16_t id) {
    // The text is 14 digits long and needs a 15th place for the terminating zero.
    char text[16];
    std::snprintf(text, sizeof text, "00A4%02X0C02%04X", p1, id);
    return text;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

void Records(std::vector<std::string>& to, unsigned int count) {
    for (unsigned int n = 1; n <= count; ++n)
        to.push_back(ReadRecord(n));
}

}  // namespace

std::string SelectMf() {
    return Select(0x00, kMf);
}

std::string SelectDf(uint16_t id) {
    return Select(0x01, id);
}

std::string SelectEf(uint16_t id) {
    return Select(0x02, id);
}

std::string SelectParent() {
    return "00A4030C";
}

std::string SelectMfWithFcp() {
    return "00A40004023F0000";
}

std::string ReadRecord(unsigned int n) {
    char text[16];
    // P2 04 makes P1 the record number. The mask holds it to two digits, so the text keeps its
    // length.
    std::snprintf(text, sizeof text, "00B2%02X0400", n & 0xFF);
    return text;
}

std::string ReadSnIcc() {
    // P1 82 is the short identifier 2 with the high bit set, read from offset 0 without selecting
    // the file first.
    return "00B0820000";
}

std::vector<std::string> WalkToMetaDataDf(StarcosKind kind) {
    std::vector<std::string> walk{SelectMf()};
    // The eSign kinds keep the metadata folder one level deeper: 3F00, 3F50, 3F10 in place of
    // 3F00, 3F10.
    if (Esign(kind))
        walk.push_back(SelectDf(kApplicationDf));
    walk.push_back(SelectDf(kMetaDataDf));
    return walk;
}

std::vector<std::string> WalkToMetaDataFile(StarcosKind kind, uint16_t id) {
    std::vector<std::string> walk = WalkToMetaDataDf(kind);
    walk.push_back(SelectEf(id));
    return walk;
}

std::vector<std::string> ReadCardInfo(StarcosKind kind, bool cached) {
    std::vector<std::string> apdus{SelectMfWithFcp()};
    // A cached read needs just record 4 of 5600. A full one takes three records of 5610 and seven
    // of 5600.
    if (cached) {
        Append(apdus, WalkToMetaDataFile(kind, kFsInfo));
        apdus.push_back(ReadRecord(4));
    } else {
        Append(apdus, WalkToMetaDataFile(kind, kClientInfo));
        Records(apdus, 3);
        if (Esign(kind)) {
            // A short identifier is looked up in the current folder, so the MF must be selected
            // again before the serial is read.
            apdus.push_back(SelectMf());
            apdus.push_back(ReadSnIcc());
        }
        Append(apdus, WalkToMetaDataFile(kind, kFsInfo));
        Records(apdus, 7);
    }
    // Both variants finish with the metadata folder selected.
    Append(apdus, WalkToMetaDataDf(kind));
    return apdus;
}

}  // namespace starcos_apdu
}  // namespace tolvane_testing
