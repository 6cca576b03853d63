// requires: QELCardloftCore tolvane_testing
// Login of the user PIN on the Starcos 3.5 profile of the software card
// (the card information read once beforehand) against the same VERIFY sent
// with SCardTransmit directly, on the same handle, pcscd and software card
// (T=1, behind vpcd; root or a user namespace).
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "AgainstPeer.h"
#include "PcscPeer.h"
#include "QELCardloftCore/CardConnection.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "StarcosBench.h"

namespace {

using namespace Cardloft::Core;

// The reader definition and the software card's VpcdCard both take this port, so the two must stay
// equal.
constexpr unsigned short kPort = 0x9D45;
const tolvane_testing::VpcdReader kReader{"Tolvane Bench Starcos", kPort};

// Members are built in declaration order, and vpcd takes references to rig and card, so it has to
// come after both. The constructor then personalises the card before the reader starts with it in
// slot 0.
struct Rig {
    tolvane_testing::PcscRig rig;
    tolvane_testing::IsoCard card{tolvane_testing::IsoCard::T1, true};
    tolvane_testing::VpcdCard vpcd{rig, kPort, card};
    Rig() {
        starcos_bench::PersonalisedStarcos(card, tolvane_testing::StarcosKind::Starcos35);
        starcos_bench::StartWithCards(rig, kReader, {{&vpcd, 0}});
    }
};

void BM_Starcos35LoginUserPin(benchmark::State& state) {
    if (!starcos_bench::TheRig<Rig>(state))
        return;
    const std::string name = kReader.Slot(0);
    const bench::PeerConnection peer(name);
    if (!peer.Connected()) {
        state.SkipWithError("connect failed");
        return;
    }
    const SCARDHANDLE handle = peer.Handle();
    const std::vector<unsigned char> pin = tolvane_testing::StarcosPins{}.pin;
    {
        ReaderCardPair pair;
        // The card works over the peer's context and handle instead of connecting by itself, so
        // both sides of the comparison share one connection. As pair is declared after peer, it is
        // destroyed first, while that handle is still open.
        auto owned = std::make_unique<Starcos35Card>(
            &pair, std::make_unique<Wsc>(
                       std::make_unique<CardConnectionManagerExistingConnection>(
                           static_cast<int>(peer.Context()), static_cast<int>(handle), false, Pcsc::LeaveCard),
                       false));
        // Taken before the move, which leaves owned empty; the pointer is valid only as long as
        // pair keeps the card.
        Starcos35Card* card = owned.get();
        pair.SetCard(std::move(owned), CardTypeStarcos35);
        if (card->Open() != 0 || card->GetCardInfo(true) == nullptr) {
            state.SkipWithError("the card information was not read");
            return;
        }
        // Header 00 20 00 01, then the one-byte length and the PIN itself: a six-byte PIN would
        // give length 06 and an 11-byte command.
        std::vector<unsigned char> verify{0x00, 0x20, 0x00, 0x01, static_cast<unsigned char>(pin.size())};
        verify.insert(verify.end(), pin.begin(), pin.end());
        // Shared by both sides and never cleared: after the first failure the short-circuit stops
        // either side from sending another VERIFY.
        bool failed = false;
        bench::AgainstPeer(
            state, 20,
            [&] {
                failed =
                    failed || card->Login(CardAuthPin, pin.data(), static_cast<unsigned int>(pin.size()), false) != 0;
            },
            [&] {
                unsigned char answer[16];
                // SCardTransmit overwrites length with the size received, so it is set anew for
                // each call. VERIFY returns no data, hence exactly two status bytes.
                DWORD length = sizeof answer;
                failed = failed ||
                         SCardTransmit(handle, SCARD_PCI_T1, verify.data(), verify.size(), nullptr, answer, &length) !=
                             SCARD_S_SUCCESS ||
                         length != 2 || answer[0] != 0x90;
            });
        if (failed)
            state.SkipWithError("a login failed");
        card->Close();
    }
}

}  // namespace

// With manual time the reported figure is what is passed to SetIterationTime, not the clock around
// the whole loop.
BENCHMARK(BM_Starcos35LoginUserPin)->UseManualTime();
