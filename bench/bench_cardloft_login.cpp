// requires: QELCardloftCore QELCertMgrcExtensions tolvane_testing
// The card login of the card-product extensions (the static
// CardloftAuthenticator::Login with a PIN and the release of its holder:
// Open, Login, then Logout, Close, Unlock) against the same pair calls made
// directly (Lock, Open, Login, Logout, Close, Unlock), in the same run, on an
// in-memory card. Runs in a private /dev/shm, like the tests.
#include <benchmark/benchmark.h>

#include <memory>
#include <utility>

#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrcExtensions/CardloftAuthenticator.h"
#include "tolvane_testing/common/PrivateDevShm.h"
#include "tolvane_testing/cards/TestCard.h"

namespace {

using namespace Cardloft::Core;
using QELCertMgrc::Extensions::Starcos::CardloftAuthenticator;
using QELCertMgrc::Extensions::Starcos::LockedReaderCardPair;
using tolvane_testing::TestCard;

const bool kPrivateShm = tolvane_testing::EnterPrivateDevShm();
const unsigned char kPin[] = {'1', '2', '3', '4', '5', '6'};

// A pair with a type-4 test card whose user PIN is kPin.
struct Fixture {
    ReaderCardPair pair;
    Fixture() {
        auto owned = std::make_unique<TestCard>(CardTypeStarcos37, &pair);
        owned->Store()->cardNumber = "4711000000000000000000000000BE4C";
        owned->Store()->pins[CardAuthPin].value = "123456";
        owned->SetRecording(false);
        pair.SetCard(std::move(owned), CardTypeStarcos37);
    }
};

template <class Body>
void Run(benchmark::State& state, Body body) {
    if (!kPrivateShm) {
        state.SkipWithError(tolvane_testing::PrivateDevShmProblem().c_str());
        return;
    }
    InitChangeCommunicator();
    {
        Fixture f;
        for (auto _ : state)
            body(f.pair, state);
    }
    UninitChangeCommunicator();
}

void BM_ExtensionLoginAndRelease(benchmark::State& state) {
    Run(state, [](ReaderCardPair& pair, benchmark::State&) {
        pair.Lock();
        auto loggedIn = CardloftAuthenticator::Login(LockedReaderCardPair(&pair), CardAuthPin, kPin, sizeof kPin);
        benchmark::DoNotOptimize(loggedIn.Get());
    });
}
BENCHMARK(BM_ExtensionLoginAndRelease);

void BM_PairCallsDirect(benchmark::State& state) {
    Run(state, [](ReaderCardPair& pair, benchmark::State& s) {
        pair.Lock();
        if (pair.Open() != 0 || pair.Login(CardAuthPin, kPin, sizeof kPin, false) != 0)
            s.SkipWithError("login failed");
        pair.Logout();
        pair.Close();
        pair.Unlock();
    });
}
BENCHMARK(BM_PairCallsDirect);

}  // namespace
