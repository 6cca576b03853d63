#pragma once
// Measures a workload of ours against its peer (the OpenSSL calls, or the
// plain code, that do the same work) inside one benchmark: every iteration
// runs a batch of ours and a batch of the peer, in alternating order, so
// both see the same machine state. Register the benchmark with
// ->UseManualTime(): its time column is one batch of ours. Counters:
//   ours_ns  one call of ours, in nanoseconds
//   peer_ns  one call of the peer, in nanoseconds
//   ratio    ours / peer (what the speed goals are stated in)
// scripts/bench.sh runs repetitions in random interleaving and shows the
// medians of these.
//
// A yardstick is no peer: a cost beside ours that does other work, shown
// for scale (AgainstYardstick). Its counters are ours_ns and yardstick_ns,
// without a ratio, since no goal is stated against it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace bench {

// Accumulated times of ours and of the peer over `calls` calls each.
struct PeerTimes {
    double ours = 0;
    double peer = 0;
    int64_t calls = 0;
};

// Seconds that `batch` calls of `work` take.
template <class Work>
double Seconds(Work& work, int batch) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i)
        work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void Report(benchmark::State& state, const PeerTimes& times, bool yardstick = false) {
    if (times.calls == 0 || times.peer <= 0)
        return;
    const double calls = static_cast<double>(times.calls);
    state.counters["ours_ns"] = times.ours / calls * 1e9;
    if (yardstick) {
        state.counters["yardstick_ns"] = times.peer / calls * 1e9;
        return;
    }
    state.counters["peer_ns"] = times.peer / calls * 1e9;
    state.counters["ratio"] = times.ours / times.peer;
}

template <class Ours, class Peer>
PeerTimes Alternating(benchmark::State& state, int batch, Ours& ours, Peer& peer) {
    PeerTimes times;
    bool oursFirst = true;
    for (auto _ : state) {
        double oursSeconds;
        if (oursFirst) {
            oursSeconds = Seconds(ours, batch);
            times.peer += Seconds(peer, batch);
        } else {
            times.peer += Seconds(peer, batch);
            oursSeconds = Seconds(ours, batch);
        }
        oursFirst = !oursFirst;
        times.ours += oursSeconds;
        times.calls += batch;
        state.SetIterationTime(oursSeconds);
    }
    return times;
}

// The common case: nothing to prepare between calls.
template <class Ours, class Peer>
void AgainstPeer(benchmark::State& state, int batch, Ours ours, Peer peer) {
    Report(state, Alternating(state, batch, ours, peer));
}

// The same run beside a yardstick instead of a peer.
template <class Ours, class Yardstick>
void AgainstYardstick(benchmark::State& state, int batch, Ours ours, Yardstick yardstick) {
    Report(state, Alternating(state, batch, ours, yardstick), true);
}

}  // namespace bench
