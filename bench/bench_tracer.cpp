// requires: qel_bt
// Cost of one enter/leave pair of the call tracer: dormant (before
// qel_bt_init, the state of every library call unless a host starts the
// tracer) and initialised, in the shared and in the per-thread mode.
// There is no peer doing the same work, so no ratio and no goal: beside
// ours stands a yardstick (yardstick_ns), what a hand-made timing of a
// call costs at least: a pair of clock_gettime calls. It gives the figures
// a scale; the tracer does other work (it records the call) and need not
// beat it.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>

#include "AgainstPeer.h"
#include "qel_bt/qel_bt.h"

namespace {

constexpr int kBatch = 1000;

void EnterLeave() {
    QEL_BT_RECORD* h = qel_bt_enter_internal(__FILE__, __LINE__, __func__);
    benchmark::DoNotOptimize(h);
    qel_bt_leave(h, 0);
}

void ClockPair() {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    benchmark::DoNotOptimize(start);
    clock_gettime(CLOCK_MONOTONIC, &end);
    benchmark::DoNotOptimize(end);
}

void BM_TracerEnterLeaveDormant(benchmark::State& state) {
    bench::AgainstYardstick(state, kBatch, EnterLeave, ClockPair);
}
BENCHMARK(BM_TracerEnterLeaveDormant)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TracerEnterLeaveInitialised(benchmark::State& state) {
    if (state.range(0))
        qel_bt_enable_threads();
    // Enter and leave write no dump; the folder only has to be a temporary one.
    const char* tmp = std::getenv("TMPDIR");
    qel_bt_init(tmp && *tmp ? tmp : "/tmp", "bench_tracer", nullptr, 0);
    bench::AgainstYardstick(state, kBatch, EnterLeave, ClockPair);
    qel_bt_cleanup();
    qel_bt_disable_threads();
}
BENCHMARK(BM_TracerEnterLeaveInitialised)
    ->ArgName("per_thread")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
