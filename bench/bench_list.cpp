// requires: qel_common
// QEL_List_KeepDistinct over 1,000, 10,000 and 100,000 blocks of 16 bytes,
// half of them repeats, with the byte comparator. The peer is the same
// de-duplication in plain C++: a stable sort of the blocks with the same
// comparator and a pass that keeps the first of each group in list order.
// Both give the same order: ours recognises the library's byte comparator
// and compares the keys in its own loop, the peer calls the comparator for
// every pair. Ours also releases the removed items (two heap blocks each),
// the peer copies the kept blocks into a vector of its own. The two run in
// alternating order: whichever runs second finds the caches and the heap as
// the first left them (the heap's top given back to the system, say), and
// always running ours first let the peer pay for part of ours.
// The goal: 100,000 blocks under 0.2 s, growing as n log n (the BigO line).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "AgainstPeer.h"
#include "qel_common/qel_list.h"

namespace {

using Block = std::array<unsigned char, 16>;

std::vector<Block> Blocks(size_t count) {
    std::mt19937_64 random(count);
    std::vector<Block> distinct(count / 2 + 1);
    for (auto& b : distinct)
        for (auto& byte : b)
            byte = static_cast<unsigned char>(random());
    std::vector<Block> blocks(count);
    for (auto& b : blocks)
        b = distinct[random() % distinct.size()];
    return blocks;
}

size_t PeerKeepDistinct(const std::vector<Block>& blocks) {
    std::vector<size_t> order(blocks.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto cmp = [&blocks](size_t a, size_t b) {
        return QEL_List_SortCB_memasc(blocks[a].data(), 16, blocks[b].data(), 16, nullptr);
    };
    std::stable_sort(order.begin(), order.end(), [&cmp](size_t a, size_t b) { return cmp(a, b) < 0; });
    std::vector<bool> keep(blocks.size(), false);
    for (size_t i = 0, first = 0; i < order.size(); ++i) {
        if (i == 0 || cmp(order[first], order[i]) != 0) {
            first = i;
            keep[order[i]] = true;
        }
    }
    std::vector<Block> kept;
    for (size_t i = 0; i < blocks.size(); ++i)
        if (keep[i])
            kept.push_back(blocks[i]);
    return kept.size();
}

void BM_ListKeepDistinct(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const std::vector<Block> blocks = Blocks(count);
    bench::PeerTimes times;
    bool oursFirst = true;
    for (auto _ : state) {
        QEL_LIST* list = QEL_List_New();
        for (const auto& b : blocks)
            QEL_List_AddItem(list, b.data(), static_cast<uint32_t>(b.size()));
        auto ours = [list] { QEL_List_KeepDistinct(list, QEL_List_SortCB_memasc, nullptr); };
        auto peer = [&blocks] { benchmark::DoNotOptimize(PeerKeepDistinct(blocks)); };
        // In alternating order, as bench::AgainstPeer runs them: the one
        // that runs second finds the caches and the heap as the first left
        // them.
        double oursSeconds;
        if (oursFirst) {
            oursSeconds = bench::Seconds(ours, 1);
            times.peer += bench::Seconds(peer, 1);
        } else {
            times.peer += bench::Seconds(peer, 1);
            oursSeconds = bench::Seconds(ours, 1);
        }
        oursFirst = !oursFirst;
        times.ours += oursSeconds;
        times.calls += 1;
        state.SetIterationTime(oursSeconds);
        QEL_List_Delete(list);
    }
    bench::Report(state, times);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ListKeepDistinct)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace
