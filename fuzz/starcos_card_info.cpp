// requires: QELCardloftCore tolvane_testing
// The card information of the four Starcos card classes read from a
// software card in-process (testing/: StarcosInProcess) whose information
// comes from the input: the FS-info and client-info records, EF.SN.ICC,
// the MF's FCP and answers to SELECT commands.
//
// Input: byte 0 picks the profile (bits 0-1), a card that runs T=0 only
// (bit 2), a second read after the card number changed (bit 3) and a pull
// of the card at a command (bit 4, the command number in byte 1). Then
// chunks of a length byte and that many bytes (cut where the input ends):
// FS-info records 1 to 7, client-info records 1 to 3, EF.SN.ICC, the MF's
// answer to SELECT with FCP (data and status word; empty: the card's own),
// the card number of the second read, then SELECT answers: the first byte
// of each picks the command, the rest is the answer.
//
// Checked on every input: every text of the card information ends within
// its field, the connection is closed and no PC/SC handle stays open
// after each read, and a read that succeeded over the card's own
// selection gives the card number the card holds (cut to its field).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QELCardloftCore/CardInfo.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "tolvane_testing/cards/StarcosApdus.h"
#include "tolvane_testing/cards/StarcosInProcess.h"

namespace {

using fuzz_input::Input;
using tolvane_testing::Bytes;
using tolvane_testing::StarcosKind;

using fuzz_check::Check;

template <size_t N>
bool Terminated(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr;
}

void CheckInfo(const Cardloft::Core::CardInfo& info) {
    Check(Terminated(info.m_cardNumber));
    Check(Terminated(info.m_fsRecord5));
    Check(Terminated(info.m_fsRecord6));
    Check(Terminated(info.m_fsRecord7));
    for (const auto& text : info.m_clientInfo)
        Check(Terminated(text));
    Check(Terminated(info.m_cardName));
}

// The SELECT commands of the classes' walks that an answer can replace
// (the MF's with FCP by its prefix, which its T=0 and T=1 forms share).
std::vector<std::string> Selects() {
    namespace apdu = tolvane_testing::starcos_apdu;
    return {
        apdu::SelectMf(),       apdu::SelectDf(0x3F10), apdu::SelectDf(0x3F50), apdu::SelectDf(0x3F20),
        apdu::SelectEf(0x5600), apdu::SelectEf(0x5610), apdu::SelectParent(),   apdu::SelectMfWithFcp().substr(0, 10),
        apdu::SelectEf(0x0030)};
}

Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The value of an information record as the card stores it; a record the
// input leaves empty is stored empty (too short for the classes).
std::vector<Bytes> Records(Input& input, size_t count) {
    std::vector<Bytes> records;
    for (size_t i = 0; i < count; ++i)
        records.push_back(input.ShortChunk());
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    Input input(data, size);
    const uint8_t flags = input.Byte();
    const uint8_t pullAt = input.Byte();
    const auto kind = static_cast<StarcosKind>(flags & 0x03);
    tolvane_testing::StarcosInProcessOptions options;
    options.personalise = false;
    if (flags & 0x04)
        options.cardProtocols = tolvane_testing::InProcessPcsc::kT0;
    tolvane_testing::StarcosInProcess rig(kind, options);

    tolvane_testing::LayOutStarcos(rig.card, kind);
    const std::vector<Bytes> fsInfo = Records(input, 7);
    const std::vector<Bytes> clientInfo = Records(input, 3);
    rig.card.SetRecords(0x5600, fsInfo);
    rig.card.SetRecords(0x5610, clientInfo);
    const Bytes snIcc = input.ShortChunk();
    if (kind == StarcosKind::Starcos35eSign || kind == StarcosKind::Starcos37)
        rig.card.AddTransparent(tolvane_testing::IsoCard::kMasterFile, tolvane_testing::kStarcosSnIccFile, snIcc,
                                tolvane_testing::IsoCard::kNoPin, 2);
    const Bytes mfFcp = input.ShortChunk();
    if (!mfFcp.empty())
        rig.card.Answer(FromHex(tolvane_testing::starcos_apdu::SelectMfWithFcp().substr(0, 14)), mfFcp);
    const Bytes secondNumber = input.ShortChunk();
    bool scripted = false;  // a SELECT answered from the input selects nothing
    while (!input.Empty()) {
        const Bytes answer = input.ShortChunk();
        if (answer.empty())
            continue;
        scripted = true;
        static const std::vector<std::string> selects = Selects();
        rig.card.Answer(FromHex(selects[answer[0] % selects.size()]), Bytes(answer.begin() + 1, answer.end()));
    }
    if (flags & 0x10)
        rig.card.InjectRemoval(1 + pullAt % 48);

    Cardloft::Core::Card& card = rig.Object();
    const auto read = [&] {
        const Cardloft::Core::CardInfo* info = card.GetCardInfo(true);
        Check(!card.IsOpened());
        Check(rig.pcsc.OpenHandles() == 0);
        if (info)
            CheckInfo(*info);
        return info;
    };
    const Cardloft::Core::CardInfo* first = read();
    if (first && !scripted && fsInfo[3].size() >= 2) {
        // The value of record 4, cut to the field: what the class keeps.
        const size_t length = std::min<size_t>(fsInfo[3][1], fsInfo[3].size() - 2);
        std::string number(reinterpret_cast<const char*>(fsInfo[3].data() + 2), std::min<size_t>(length, 32));
        number = number.substr(0, number.find('\0'));
        Check(number == first->m_cardNumber);
    }
    if (flags & 0x08) {
        std::vector<Bytes> changed = fsInfo;
        changed[3] = secondNumber;
        rig.card.SetRecords(0x5600, changed);
        read();
    }
    // The card back in its reader after a pull; a plain request reads what
    // is missing.
    rig.card.ClearInjections();
    if (!rig.pcsc.HasCard(rig.ReaderName()))
        rig.Insert();
    const Cardloft::Core::CardInfo* last = card.GetCardInfo(false);
    Check(!card.IsOpened());
    if (last)
        CheckInfo(*last);
    return 0;
}
