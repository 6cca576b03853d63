#pragma once
// The frame of the benchmarks over the stand-in for the card-management
// product's module: a private /dev/shm, entered before main like the tests',
// the library's card-change communicator around the run, and the
// benchmark's world (a class with a Ready() check) built once per run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "tolvane_testing/common/PrivateDevShm.h"
#include "tolvane_testing/cards/TestCardModule.h"

namespace standin_bench {

inline const bool kPrivateShm = tolvane_testing::EnterPrivateDevShm();

// Configures the stand-in, loads it into the access layer (`module`) and
// gives a card on the slot, or null without one.
inline std::unique_ptr<QELCertMgrc::Card> CardOnSlot(tolvane_testing::TestCardModule& stand,
                                                     const std::string& settings,
                                                     std::unique_ptr<QELCertMgrc::PKCS11Module>& module,
                                                     unsigned long slot) {
    stand.Configure(settings);
    const std::string& path = stand.GetPath();
    module = std::make_unique<QELCertMgrc::PKCS11Module>(qelstd::QELBasicString<wchar_t>(path.begin(), path.end()));
    module->Initialize();
    for (const std::shared_ptr<QELCertMgrc::Reader>& reader : module->GetReaders(true, false))
        if (reader->GetSlotID() == slot)
            return std::make_unique<QELCertMgrc::Card>(reader.get(), false, nullptr, nullptr);
    return nullptr;
}

// Builds the world once and hands it to `body(world)`, which runs the
// iterations itself (bench::AgainstPeer, for one); skips with `notReady`
// when the world is not ready.
template <class World, class Body>
void WithWorld(benchmark::State& state, const char* notReady, Body body) {
    if (!kPrivateShm) {
        state.SkipWithError(tolvane_testing::PrivateDevShmProblem().c_str());
        return;
    }
    Cardloft::Core::InitChangeCommunicator();
    {
        World world;
        if (!world.Ready())
            state.SkipWithError(notReady);
        else
            body(world);
    }
    Cardloft::Core::UninitChangeCommunicator();
}

// Runs `body(world, state)` for every iteration; skips with `notReady` when
// the world is not ready.
template <class World, class Body>
void Run(benchmark::State& state, const char* notReady, Body body) {
    WithWorld<World>(state, notReady, [&](World& world) {
        for (auto _ : state)
            body(world, state);
    });
}

}  // namespace standin_bench
