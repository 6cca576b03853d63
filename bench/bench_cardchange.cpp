// requires: QELCardloftCore tolvane_testing
// The change check that a reader/card pair runs before every card operation
// (HasCardChanged) against its floor: two relaxed atomic loads of the same
// two segment words ("memValid" and the card's counter), in the same run.
// C++ allocations are counted by replacing the global operator new; the
// check must make none. Runs in a private /dev/shm, like the tests.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <cstdlib>
#include <new>

#include "QELCardloftCore/CardChangeCommunicator.h"
#include "tolvane_testing/common/PrivateDevShm.h"

namespace {
std::atomic<size_t> g_allocations{0};
}  // namespace

void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

namespace bip = boost::interprocess;
using namespace Cardloft::Core;

const bool kPrivateShm = tolvane_testing::EnterPrivateDevShm();

void BM_HasCardChanged(benchmark::State& state) {
    if (!kPrivateShm) {
        state.SkipWithError(tolvane_testing::PrivateDevShmProblem().c_str());
        return;
    }
    InitChangeCommunicator();
    std::unique_ptr<CardChangeDetector> detector = GetCardChangeDetector("0042");
    const size_t before = g_allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(detector->HasCardChanged());
    state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
    detector.reset();
    UninitChangeCommunicator();
}
BENCHMARK(BM_HasCardChanged);

void BM_TwoRelaxedLoads(benchmark::State& state) {
    if (!kPrivateShm) {
        state.SkipWithError(tolvane_testing::PrivateDevShmProblem().c_str());
        return;
    }
    InitChangeCommunicator();
    {
        std::shared_ptr<CardChangeCommunicatorImpl> communicator = GetCommImplRef();
        CardChangeCounterPtr counter = communicator->GetChangeCounter(CardChangeCounterName("0042"));
        bip::managed_shared_memory segment(bip::open_only, CardChangeCommunicatorImpl::SegmentName().c_str());
        const SegmentValidFlag* valid = segment.find<SegmentValidFlag>("memValid").first;
        // The counter's one field is its 32-bit atomic word.
        const auto* word = reinterpret_cast<const boost::atomics::ipc_atomic<uint32_t>*>(
            boost::interprocess::ipcdetail::to_raw_pointer(counter.get()));
        const uint32_t seen = word->load(boost::memory_order_relaxed);
        const size_t before = g_allocations.load();
        for (auto _ : state) {
            const bool changed =
                !valid->load(boost::memory_order_relaxed) || word->load(boost::memory_order_relaxed) != seen;
            benchmark::DoNotOptimize(changed);
        }
        state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
    }
    UninitChangeCommunicator();
}
BENCHMARK(BM_TwoRelaxedLoads);

}  // namespace
