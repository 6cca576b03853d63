// requires: QELCertMgrcExtensions tolvane_testing
// The access layer's lookup of a card's container utilities once the object
// is cached: card.GetExtension<ContainerUtils>() through the function that
// the extension library's start-up registered, against the card's cache
// asked directly for the concrete class (GetCachedExtension), in the same
// run. Over the stand-in for the card-management product's module with its
// call record off, in a private /dev/shm, like the tests.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "QELCardloftCore/Startup.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrcExtensions/ContainerUtils.h"
#include "QELCertMgrcExtensions/InitLibrary.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/cards/TestCardModule.h"
#include "StandInBench.h"

namespace {

namespace Ext = QELCertMgrc::Extensions;
namespace Starcos = QELCertMgrc::Extensions::Starcos;

struct StandIn {
    StandIn() {
        static const bool started = [] {
            QELCertMgrcExt_InitLibrary();
            return true;
        }();
        (void)started;
        card = standin_bench::CardOnSlot(stand, "record off;slot 1 card-type 4;slot 1 container A", module, 1);
        if (card)
            cached = card->GetExtension<Ext::ContainerUtils>();
    }
    ~StandIn() {
        card.reset();
        if (module)
            module->Finalize();
    }
    bool Ready() const { return cached && cached == card->GetCachedExtension<Starcos::ContainerUtils>(); }

    tolvane_testing::TestCardModule stand;
    std::unique_ptr<QELCertMgrc::PKCS11Module> module;
    std::unique_ptr<QELCertMgrc::Card> card;
    Ext::ContainerUtils* cached = nullptr;
};

void BM_ContainerUtilsThroughRegisteredFunction(benchmark::State& state) {
    standin_bench::Run<StandIn>(state, "no container utilities", [](StandIn& world, benchmark::State&) {
        benchmark::DoNotOptimize(world.card->GetExtension<Ext::ContainerUtils>());
    });
}
BENCHMARK(BM_ContainerUtilsThroughRegisteredFunction);

void BM_ContainerUtilsFromTheCacheDirectly(benchmark::State& state) {
    standin_bench::Run<StandIn>(state, "no container utilities", [](StandIn& world, benchmark::State&) {
        benchmark::DoNotOptimize(world.card->GetCachedExtension<Starcos::ContainerUtils>());
    });
}
BENCHMARK(BM_ContainerUtilsFromTheCacheDirectly);

}  // namespace
