// requires: QELCertMgrcExtensions tolvane_testing
// The free eSign key-slot count of the card information extension
// (GetFreeKeySlotInfo: the reader's bridge, the module's C_GetReaderCardPair,
// the pair's count, the unlock) against the pair's own count between Lock
// and Unlock on the same pair, in the same run, over the stand-in for the
// card-management product's module with its call record off. A third
// figure is the stand-in's vendor function alone (C_GetReaderCardPair and
// the unlock), the part of the extension's time that belongs to the module.
// Runs in a private /dev/shm, like the tests.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <memory>
#include <string>

#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrcExtensions/CardInfo.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "QELCertMgrcExtensions/Substitution.h"
#include "tolvane_testing/cards/TestCardModule.h"
#include "StandInBench.h"

namespace {

namespace Starcos = QELCertMgrc::Extensions::Starcos;

// A Starcos 3.7 card with four ECC slots.
struct StandIn {
    StandIn() {
        card =
            standin_bench::CardOnSlot(stand,
                                      "record off;slot 1 card-type 4;slot 1 esign-of 0x40 1 1 0x301 0x311 1;"
                                      "slot 1 esign-of 0x40 2 2 0x302 0x312 1;slot 1 esign-of 0x40 3 3 0x303 0x313 1;"
                                      "slot 1 esign-of 0x40 4 4 0x304 0x314 1",
                                      module, 1);
        if (!card)
            return;
        info = card->ConstructExtension<Starcos::CardInfo>();
        Starcos::CardloftBase* base = Starcos::CachedOrConstructed<Starcos::CardloftBase>(card->m_session.GetReader());
        if (base)
            pair = base->GetReaderCardPair().Get();
    }
    bool Ready() const { return info && pair; }
    ~StandIn() {
        card.reset();
        module->Finalize();
    }

    tolvane_testing::TestCardModule stand;
    std::unique_ptr<QELCertMgrc::PKCS11Module> module;
    std::unique_ptr<QELCertMgrc::Card> card;
    Starcos::CardInfo* info = nullptr;
    Cardloft::Core::ReaderCardPair* pair = nullptr;
};

template <class Body>
void Run(benchmark::State& state, Body body) {
    standin_bench::Run<StandIn>(state, "the stand-in's card has no card information extension", body);
}

void BM_ExtensionFreeKeySlots(benchmark::State& state) {
    Run(state, [](StandIn& s, benchmark::State& st) {
        const uint64_t slots = s.info->GetFreeKeySlotInfo(Starcos::CardInfo::ECC);
        if (slots != ((uint64_t{4} << 32) | 4u))
            st.SkipWithError("unexpected count");
        benchmark::DoNotOptimize(slots);
    });
}
BENCHMARK(BM_ExtensionFreeKeySlots);

void BM_PairFreeSlotsDirect(benchmark::State& state) {
    Run(state, [](StandIn& s, benchmark::State& st) {
        Cardloft::Core::FreeSlotCount count{0, 0};
        s.pair->Lock();
        const int result = s.pair->GetFreeEsignSlotCount(Cardloft::Core::CardKeyTypeEcc, count);
        s.pair->Unlock();
        if (result != 0 || count.m_free != 4)
            st.SkipWithError("unexpected count");
        benchmark::DoNotOptimize(count);
    });
}
BENCHMARK(BM_PairFreeSlotsDirect);

void BM_ModuleVendorFunctionAlone(benchmark::State& state) {
    Run(state, [](StandIn& s, benchmark::State& st) {
        static const auto getPair =
            reinterpret_cast<Starcos::CK_C_GetReaderCardPair>(dlsym(s.stand.Handle(), "C_GetReaderCardPair"));
        Cardloft::Core::ReaderCardPair* pair = nullptr;
        if (!getPair || getPair(1, &pair) != CKR_OK || !pair) {
            st.SkipWithError("no pair");
            return;
        }
        pair->Unlock();
        benchmark::DoNotOptimize(pair);
    });
}
BENCHMARK(BM_ModuleVendorFunctionAlone);

}  // namespace
