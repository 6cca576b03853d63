// requires: QELCardloftCore tolvane_testing
// GetMetaData(0x7E, reload) of a Starcos 3.5 card holding 10 containers,
// 10 certificates, 10 public and 10 private keys and 5 file storages: the
// card opened, every list searched and read into its cache, the card
// closed. Against the same command APDUs sent with SCardTransmit inside a
// connection and transaction of their own (what the reads cannot do with
// less). Both on one private
// pcscd with the software card behind vpcd (root or a user namespace).
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "StarcosBench.h"

namespace {

using namespace Cardloft::Core;
using tolvane_testing::Bytes;

constexpr unsigned short kPort = 0x9D81;
const tolvane_testing::VpcdReader kReader{"Tolvane Bench Records", kPort};

template <class T>
std::vector<Bytes> Records(int count, unsigned int firstId) {
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
        T record(CardTypeStarcos35);
        record.m_attr.SetObjectId(firstId + static_cast<unsigned int>(i));
        record.m_attr.SetContainerId(0x100 + static_cast<unsigned int>(i % 10));
        record.m_attr.SetLabelDirect("Benchmark record");
        out.push_back(starcos_bench::RecordBytes(record));
    }
    return out;
}

struct Rig {
    tolvane_testing::PcscRig rig;
    tolvane_testing::IsoCard card{tolvane_testing::IsoCard::T1, true};
    tolvane_testing::VpcdCard vpcd{rig, kPort, card};
    Rig() {
        starcos_bench::PersonalisedStarcos(card, tolvane_testing::StarcosKind::Starcos35);
        card.SetRecords(0x5650, Records<CardContainerRecord>(10, 0x100));
        card.SetRecords(0x5630, Records<CardCertificateRecord>(10, 0x200));
        card.SetRecords(0x5680, Records<CardPublicKeyRecord>(10, 0x300));
        card.SetRecords(0x5690, Records<CardPrivateKeyRecord>(10, 0x400));
        card.SetRecords(0x5670, Records<CardFileStorageRecord>(5, 0x500));
        starcos_bench::StartWithCards(rig, kReader, {{&vpcd, 0}});
    }
};

void BM_GetMetaDataReload(benchmark::State& state) {
    Rig* rig = starcos_bench::TheRig<Rig>(state);
    if (!rig)
        return;
    const std::string name = kReader.Slot(0);
    starcos_bench::CardOnReader<Starcos35Card> on(name, CardTypeStarcos35);
    Starcos35Card& card = *on.card;
    const auto reload = [&card] { return card.GetMetaData(0x7E, true); };
    if (!starcos_bench::AgainstItsCommands(state, rig->card, name, reload, "GetMetaData failed",
                                           "a reload or a command failed"))
        return;
    rig->card.ClearLog();
    reload();
    state.counters["commands_again"] = static_cast<double>(rig->card.Commands().size());
}

}  // namespace

BENCHMARK(BM_GetMetaDataReload)->UseManualTime();
