// requires: qel_bt
// Cost of one enter/leave pair of the call tracer: dormant (before
// qel_bt_init, the state of every library call unless a host starts the
// tracer) against initialised, in the shared and in the per-thread mode.
#include <benchmark/benchmark.h>

#include "qel_bt/qel_bt.h"

namespace {

void EnterLeave(benchmark::State& state) {
    for (auto _ : state) {
        QEL_BT_RECORD* h = qel_bt_enter_internal(__FILE__, __LINE__, __func__);
        benchmark::DoNotOptimize(h);
        qel_bt_leave(h, 0);
    }
}

void BM_TracerEnterLeaveDormant(benchmark::State& state) {
    EnterLeave(state);
}
BENCHMARK(BM_TracerEnterLeaveDormant);

void BM_TracerEnterLeaveInitialised(benchmark::State& state) {
    if (state.range(0))
        qel_bt_enable_threads();
    qel_bt_init("/tmp", "bench_tracer", nullptr, 0);
    EnterLeave(state);
    qel_bt_cleanup();
    qel_bt_disable_threads();
}
BENCHMARK(BM_TracerEnterLeaveInitialised)->ArgName("per_thread")->Arg(0)->Arg(1);

}  // namespace
