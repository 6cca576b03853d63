// requires: QELCardloftCore tolvane_testing
// GetMetaData(0x7E, reload) of a Starcos 3.5 card holding 10 containers,
// 10 certificates, 10 public and 10 private keys and 5 file storages: the
// card opened, every list searched and read into its cache, the card
// closed. Against the same command APDUs sent with SCardTransmit inside a
// connection and transaction of their own (what the reads cannot do with
// less). Both on one private
// pcscd with the software card behind vpcd (needs CAP_SYS_ADMIN).
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "AgainstPeer.h"
#include "PcscPeer.h"
#include "QELCardloftCore/CardConnection.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "tolvane_testing/IsoCard.h"
#include "tolvane_testing/PcscRig.h"
#include "tolvane_testing/StarcosProfile.h"

namespace {

using namespace Cardloft::Core;
using tolvane_testing::Bytes;

constexpr unsigned short kPort = 0x9D81;
const tolvane_testing::VpcdReader kReader{"Tolvane Bench Records", kPort};

// The records come from the record classes themselves: the benchmark
// measures the reads, the tests check the layout.
template <class T>
Bytes Built(T& record) {
    unsigned char tlv[256];
    unsigned int length = 0;
    if (!record.BuildTlv(tlv, sizeof tlv, &length))
        throw std::runtime_error("record does not build");
    return Bytes(tlv, tlv + length);
}

template <class T>
std::vector<Bytes> Records(int count, unsigned int firstId) {
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
        T record(CardTypeStarcos35);
        record.m_attr.SetObjectId(firstId + static_cast<unsigned int>(i));
        record.m_attr.SetContainerId(0x100 + static_cast<unsigned int>(i % 10));
        record.m_attr.SetLabelDirect("Benchmark record");
        out.push_back(Built(record));
    }
    return out;
}

struct Rig {
    tolvane_testing::PcscRig rig;
    tolvane_testing::IsoCard card{tolvane_testing::IsoCard::T1, true};
    tolvane_testing::VpcdCard vpcd{rig, kPort, card};
    Rig() {
        tolvane_testing::LayOutStarcos(card, tolvane_testing::StarcosKind::Starcos35);
        tolvane_testing::PersonaliseStarcos(card, tolvane_testing::StarcosInfo{});
        card.SetRecords(0x5650, Records<CardContainerRecord>(10, 0x100));
        card.SetRecords(0x5630, Records<CardCertificateRecord>(10, 0x200));
        card.SetRecords(0x5680, Records<CardPublicKeyRecord>(10, 0x300));
        card.SetRecords(0x5690, Records<CardPrivateKeyRecord>(10, 0x400));
        card.SetRecords(0x5670, Records<CardFileStorageRecord>(5, 0x500));
        rig.Start({kReader});
        vpcd.Insert();
        if (!rig.WaitForCard(kReader.Slot(0), true))
            throw std::runtime_error("no card");
    }
};

void BM_GetMetaDataReload(benchmark::State& state) {
    std::string why;
    if (!tolvane_testing::CanRunPrivatePcscd(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    static Rig rig;
    const std::string name = kReader.Slot(0);
    ReaderCardPair pair;
    pair.SetReader(std::make_unique<Reader>(&pair, name.c_str(), false, false), ReaderTypeStandard);
    auto owned = std::make_unique<Starcos35Card>(
        &pair, std::make_unique<Wsc>(std::make_unique<CardConnectionManagerReaderName>(name.c_str()), true));
    Starcos35Card& card = *owned;
    pair.SetCard(std::move(owned), CardTypeStarcos35);

    // The commands one reload sends, recorded from the card.
    rig.card.ClearLog();
    if (!card.GetMetaData(0x7E, true)) {
        state.SkipWithError("GetMetaData failed");
        return;
    }
    const std::vector<Bytes> commands = rig.card.Commands();
    bool failed = false;
    bench::AgainstPeer(
        state, 5, [&] { failed = failed || !card.GetMetaData(0x7E, true); },
        [&] { failed = !bench::TransmitInTransaction(name, commands) || failed; });
    rig.card.ClearLog();
    card.GetMetaData(0x7E, true);
    state.counters["commands_again"] = static_cast<double>(rig.card.Commands().size());
    state.counters["commands"] = static_cast<double>(commands.size());
    if (failed)
        state.SkipWithError("a reload or a command failed");
}

}  // namespace

BENCHMARK(BM_GetMetaDataReload)->UseManualTime();
