// requires: QELCardloftCore tolvane_testing
// A card connection by reader name, opened and closed (context, connect on
// a worker, transaction on a worker, end, disconnect with reset, release),
// against the same PC/SC calls made directly: establish, connect, begin and
// end transaction, disconnect with reset, release. Both on one private
// pcscd with a software card behind vpcd (root or a user namespace).
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>

#include <memory>

#include "AgainstPeer.h"
#include "QELCardloftCore/CardConnection.h"
#include "tolvane_testing/pcscd/PcscRig.h"

namespace {

using namespace Cardloft::Core;

constexpr unsigned short kPort = 0x9D31;
const tolvane_testing::VpcdReader kReader{"Tolvane Bench", kPort};

struct Rig {
    tolvane_testing::PcscRig rig;
    tolvane_testing::SoftCard card{{0x3B, 0x80, 0x80, 0x01, 0x01}};
    tolvane_testing::VpcdCard vpcd{rig, kPort, card};
    Rig() {
        rig.Start({kReader});
        vpcd.Insert();
        if (!rig.WaitForCard(kReader.Slot(0), true))
            throw std::runtime_error("no card");
    }
};

void BM_OpenByNameAndClose(benchmark::State& state) {
    std::string why;
    if (!tolvane_testing::CanRunPrivatePcscd(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    static Rig rig;  // one pcscd for the process (its socket path is read once)
    const std::string name = kReader.Slot(0);
    CardConnectionManagerReaderName manager(name.c_str());
    bool failed = false;
    bench::AgainstPeer(
        state, 20,
        [&] {
            CardConnectionResult result = manager.Open(15000, Pcsc::ProtocolT0 | Pcsc::ProtocolT1);
            failed = failed || result.index() != 0;
        },
        [&] {
            SCARDCONTEXT context = 0;
            SCARDHANDLE handle = 0;
            DWORD protocol = 0;
            LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
            rv |= SCardConnect(context, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                               &handle, &protocol);
            rv |= SCardBeginTransaction(handle);
            rv |= SCardEndTransaction(handle, SCARD_LEAVE_CARD);
            rv |= SCardDisconnect(handle, SCARD_RESET_CARD);
            rv |= SCardReleaseContext(context);
            failed = failed || rv != SCARD_S_SUCCESS;
        });
    if (failed)
        state.SkipWithError("a PC/SC call failed");
    (void)rig.card;
}

}  // namespace

BENCHMARK(BM_OpenByNameAndClose)->UseManualTime();
