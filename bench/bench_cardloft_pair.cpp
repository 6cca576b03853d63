// requires: QELCardloftCore tolvane_testing
// A checked forwarder of the reader/card pair (GetCardCertificateList(false)
// with a change detector: one change check, then the card's slot) against
// the card's slot called directly, in the same run, on an in-memory card
// whose list is cached. Runs in a private /dev/shm, like the tests.
#include <benchmark/benchmark.h>

#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "tolvane_testing/common/PrivateDevShm.h"
#include "tolvane_testing/cards/TestCard.h"

namespace {

using namespace Cardloft::Core;
using tolvane_testing::TestCard;

const bool kPrivateShm = tolvane_testing::EnterPrivateDevShm();

// A locked pair with a type-4 test card whose certificate list is read.
struct Fixture {
    ReaderCardPair pair;
    TestCard* card = nullptr;
    Fixture() {
        auto owned = std::make_unique<TestCard>(CardTypeStarcos37, &pair);
        owned->Store()->cardNumber = "4711000000000000000000000000BE4C";
        owned->SetRecording(false);
        card = owned.get();
        pair.SetCard(std::move(owned), CardTypeStarcos37);
        pair.Lock();
        pair.GetCardInfo(false);
        pair.GetCardCertificateList(false);
    }
    ~Fixture() { pair.Unlock(); }
};

void BM_PairCheckedCertificateList(benchmark::State& state) {
    if (!kPrivateShm) {
        state.SkipWithError(tolvane_testing::PrivateDevShmProblem().c_str());
        return;
    }
    InitChangeCommunicator();
    {
        Fixture f;
        if (!f.pair.GetCardChangeDetector())
            state.SkipWithError("no change detector");
        for (auto _ : state)
            benchmark::DoNotOptimize(f.pair.GetCardCertificateList(false));
    }
    UninitChangeCommunicator();
}
BENCHMARK(BM_PairCheckedCertificateList);

void BM_CardCertificateListDirect(benchmark::State& state) {
    if (!kPrivateShm) {
        state.SkipWithError(tolvane_testing::PrivateDevShmProblem().c_str());
        return;
    }
    InitChangeCommunicator();
    {
        Fixture f;
        Card* card = f.card;
        for (auto _ : state)
            benchmark::DoNotOptimize(card->GetCardCertificateList(false));
    }
    UninitChangeCommunicator();
}
BENCHMARK(BM_CardCertificateListDirect);

}  // namespace
