// requires: QELCardloftCore tolvane_testing
// Every certificate of a Starcos 3.5 card holding ten, read again with
// GetCardCertificate(record, reload): the card opened, each certificate
// file selected and read whole into the record's cache, the card closed.
// Against the same command APDUs sent with SCardTransmit inside a
// connection and transaction of their own (what the reads cannot do with
// less). Both on one private pcscd with the software card behind vpcd
// (root or a user namespace).
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "StarcosBench.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;
using tolvane_testing::Bytes;

constexpr unsigned short kPort = 0x9D83;
const tolvane_testing::VpcdReader kReader{"Tolvane Bench Certificates", kPort};
constexpr int kCertificates = 10;
constexpr unsigned int kFirstId = 0x0200;

Bytes Record(unsigned int objectId, unsigned int size) {
    CardCertificateRecord record(CardTypeStarcos35);
    record.m_attr.SetObjectId(objectId);
    record.m_attr.SetContainerId(0x100);
    record.m_attr.m_flags = 0x20;
    record.m_attr.SetLabelDirect("Benchmark certificate");
    const unsigned char path[4] = {0x3F, 0x20, static_cast<unsigned char>(objectId >> 8),
                                   static_cast<unsigned char>(objectId)};
    std::copy(path, path + 4, record.m_path);
    record.m_size = size;
    return starcos_bench::RecordBytes(record);
}

struct Rig {
    tolvane_testing::PcscRig rig;
    tolvane_testing::IsoCard card{tolvane_testing::IsoCard::T1, true};
    tolvane_testing::VpcdCard vpcd{rig, kPort, card};
    Rig() {
        starcos_bench::PersonalisedStarcos(card, tolvane_testing::StarcosKind::Starcos35);
        tolvane_testing::TempDir dir;
        std::vector<Bytes> records;
        for (int i = 0; i < kCertificates; ++i) {
            const std::string stem = "cert" + std::to_string(i);
            const tolvane_testing::OpensslCert made =
                tolvane_testing::MakeSelfSignedCert(dir.Path(), stem, "/CN=Benchmark " + std::to_string(i));
            const unsigned int objectId = kFirstId + static_cast<unsigned int>(i);
            card.AddTransparent(0x3F20, static_cast<uint16_t>(objectId), Bytes(made.der.begin(), made.der.end()));
            records.push_back(Record(objectId, static_cast<unsigned int>(made.der.size())));
        }
        card.SetRecords(0x5630, records);
        starcos_bench::StartWithCards(rig, kReader, {{&vpcd, 0}});
    }
};

void BM_GetCardCertificateReload(benchmark::State& state) {
    Rig* rig = starcos_bench::TheRig<Rig>(state);
    if (!rig)
        return;
    const std::string name = kReader.Slot(0);
    starcos_bench::CardOnReader<Starcos35Card> on(name, CardTypeStarcos35);
    Starcos35Card& card = *on.card;
    List<CardCertificateRecord>* list = card.GetCardCertificateList(true);
    std::vector<CardCertificateRecord*> records;
    unsigned int handle = 0;
    for (CardCertificateRecord* entry = list ? list->GetFirst(handle) : nullptr; entry; entry = list->GetNext(handle))
        records.push_back(entry);
    if (records.size() != kCertificates) {
        state.SkipWithError("the certificate list did not read");
        return;
    }
    const auto readAll = [&card, &records] {
        bool ok = card.Open() == OK;
        for (CardCertificateRecord* record : records)
            ok = ok && card.GetCardCertificate(record, true) != nullptr;
        card.Close();
        return ok;
    };
    starcos_bench::AgainstItsCommands(state, rig->card, name, readAll, "GetCardCertificate failed",
                                      "a read or a command failed");
}

}  // namespace

BENCHMARK(BM_GetCardCertificateReload)->UseManualTime();
