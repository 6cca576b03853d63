#pragma once
// Shared by the benchmarks over the software Starcos cards: the process's
// one private pcscd (libpcsclite reads its socket path once) with the
// cards behind vpcd, the cards personalised as the profiles leave them, the
// 3.7 card's device authentication, and the card classes on a reader.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "PcscPeer.h"
#include "QELCardloftCore/CardConnection.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/pcscd/PcscRig.h"
#include "tolvane_testing/cards/StarcosProfile.h"

namespace starcos_bench {

using tolvane_testing::Bytes;

inline Bytes FromHex(const std::string& hex) {
    const std::string raw = tolvane_testing::FromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

// The benchmark's rig, built on first use and kept for the process; null
// (the benchmark skipped) where no private pcscd can run.
template <class Rig>
Rig* TheRig(benchmark::State& state) {
    std::string why;
    if (!tolvane_testing::CanRunPrivatePcscd(&why)) {
        state.SkipWithError(why.c_str());
        return nullptr;
    }
    static Rig rig;
    return &rig;
}

// A card of `kind` laid out and personalised with the profile's defaults.
inline void PersonalisedStarcos(tolvane_testing::IsoCard& card, tolvane_testing::StarcosKind kind) {
    tolvane_testing::LayOutStarcos(card, kind);
    tolvane_testing::PersonaliseStarcos(card, tolvane_testing::StarcosInfo{});
}

// Device authentication of a benchmark's 3.7 card, in hex: its own keys,
// the card's serial (EF.SN.ICC) and the terminal's.
struct DeviceAuth {
    const char* macKey;
    const char* encKey;
    const char* snIcc;
    const char* snIfd;

    static constexpr uint16_t kSnIccFile = 0xD003;
    static constexpr unsigned char kSnIccShortId = 2;

    // The card core's system settings (org.tolvane.Cardloft.ini) that hold
    // them.
    std::string Settings() const {
        return std::string("[DeviceAuth]\nSC37MacKey = ") + macKey + "\nSC37EncKey = " + encKey + "\nSnIfd = " + snIfd +
               "\n";
    }
    // The card takes them and answers with the 3.7 ATR.
    void Enable(tolvane_testing::IsoCard& card) const {
        card.AddTransparent(tolvane_testing::IsoCard::kMasterFile, kSnIccFile, FromHex(snIcc),
                            tolvane_testing::IsoCard::kNoPin, kSnIccShortId);
        card.EnableDeviceAuthentication(FromHex(macKey), FromHex(encKey));
        const Cardloft::Core::ATR& atr = Cardloft::Core::ATR_GD_Starcos_37;
        card.SetAtr(Bytes(atr.atr, atr.atr + atr.length));
    }
};

// A card behind vpcd and the slot of the benchmark's reader it sits in.
struct InSlot {
    tolvane_testing::VpcdCard* card;
    int slot;
};

// Starts the pcscd with `reader`, puts the cards into their slots and waits
// until the slots hold them.
inline void StartWithCards(tolvane_testing::PcscRig& rig, const tolvane_testing::VpcdReader& reader,
                           const std::vector<InSlot>& cards) {
    rig.Start({reader});
    for (const InSlot& in : cards)
        in.card->Insert();
    for (const InSlot& in : cards)
        if (!rig.WaitForCard(reader.Slot(in.slot), true))
            throw std::runtime_error("no card");
}

// The card class C on the PC/SC reader `name`, opened by the reader's name
// with extended lengths, as the card core's reader list sets it up.
template <class C>
struct CardOnReader {
    Cardloft::Core::ReaderCardPair pair;
    C* card = nullptr;

    CardOnReader(const std::string& name, Cardloft::Core::CardType type) {
        using namespace Cardloft::Core;
        pair.SetReader(std::make_unique<Reader>(&pair, name.c_str(), false, false), ReaderTypeStandard);
        auto owned =
            std::make_unique<C>(&pair, std::make_unique<typename C::CommandLayer>(
                                           std::make_unique<CardConnectionManagerReaderName>(name.c_str()), true));
        card = owned.get();
        pair.SetCard(std::move(owned), type);
    }
};

// The stored bytes of a metadata record, built by the record class itself:
// the benchmarks measure the reads, the tests check the layout.
template <class T>
Bytes RecordBytes(T& record) {
    unsigned char tlv[256];
    unsigned int length = 0;
    if (!record.BuildTlv(tlv, sizeof tlv, &length))
        throw std::runtime_error("record does not build");
    return Bytes(tlv, tlv + length);
}

// Measures `pass` (true when it worked) against the command APDUs it
// sends, recorded from `card` in a first pass and sent again by
// bench::TransmitInTransaction on `reader`; counts them in "commands".
// Skips with `firstFailed` and answers false when the first pass fails;
// skips with `laterFailed` when a measured pass or command fails.
template <class Pass>
bool AgainstItsCommands(benchmark::State& state, tolvane_testing::IsoCard& card, const std::string& reader, Pass pass,
                        const char* firstFailed, const char* laterFailed) {
    card.ClearLog();
    if (!pass()) {
        state.SkipWithError(firstFailed);
        return false;
    }
    const std::vector<Bytes> commands = card.Commands();
    bool failed = false;
    bench::AgainstPeer(
        state, 5, [&] { failed = failed || !pass(); },
        [&] { failed = !bench::TransmitInTransaction(reader, commands) || failed; });
    state.counters["commands"] = static_cast<double>(commands.size());
    if (failed)
        state.SkipWithError(laterFailed);
    return true;
}

}  // namespace starcos_bench
