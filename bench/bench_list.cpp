// requires: qel_common
// QEL_List_KeepDistinct over 1,000, 10,000 and 100,000 blocks of 16 bytes,
// half of them repeats, with the byte comparator. The peer is the same
// de-duplication in plain C++ on the same kind of list: a doubly linked
// std::list of blocks, each a heap block of its own (two heap blocks an
// item, as ours), filled in the same order before the timing. It takes the
// items in list order, stable-sorts them with the same comparator, keeps
// the first of each group and erases the others from the list, which frees
// them. Both give the same order: ours recognises the library's byte
// comparator and compares the keys in its own loop, the peer calls the
// comparator for every pair. The two run in alternating order: whichever
// runs second finds the caches and the heap as the first left them (the
// heap's top given back to the system, say), and always running ours first
// let the peer pay for part of ours.
//
// Beside them, as a yardstick and not a peer (vector_ns): the same sort on
// the blocks side by side in one vector, copying the kept ones into a new
// vector and freeing nothing. It shows what the contiguous layout alone is
// worth; no goal is stated against it.
// The goal: 100,000 blocks under 0.2 s, growing as n log n (the BigO line).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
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

using PeerList = std::list<std::vector<unsigned char>>;

PeerList PeerListOf(const std::vector<Block>& blocks) {
    PeerList list;
    for (const auto& b : blocks)
        list.emplace_back(b.begin(), b.end());
    return list;
}

int CompareBytes(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    return QEL_List_SortCB_memasc(a.data(), static_cast<uint32_t>(a.size()), b.data(), static_cast<uint32_t>(b.size()),
                                  nullptr);
}

// Keeps the first of each group of equal blocks, in list order, and erases
// (frees) the others. Returns the number kept.
size_t PeerKeepDistinct(PeerList& list) {
    std::vector<PeerList::iterator> order;
    order.reserve(list.size());
    for (auto it = list.begin(); it != list.end(); ++it)
        order.push_back(it);
    std::stable_sort(order.begin(), order.end(),
                     [](PeerList::iterator a, PeerList::iterator b) { return CompareBytes(*a, *b) < 0; });
    for (size_t i = 1, first = 0; i < order.size(); ++i) {
        if (CompareBytes(*order[first], *order[i]) != 0)
            first = i;
        else
            list.erase(order[i]);
    }
    return list.size();
}

// The yardstick: the blocks side by side, the kept ones copied out.
size_t VectorKeepDistinct(const std::vector<Block>& blocks) {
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
    double vectorSeconds = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        QEL_LIST* list = QEL_List_New();
        for (const auto& b : blocks)
            QEL_List_AddItem(list, b.data(), static_cast<uint32_t>(b.size()));
        PeerList peerList = PeerListOf(blocks);
        size_t oursKept = 0;
        size_t peerKept = 0;
        auto ours = [list, &oursKept] {
            QEL_List_KeepDistinct(list, QEL_List_SortCB_memasc, nullptr);
            oursKept = QEL_List_GetNumber(list);
        };
        auto peer = [&peerList, &peerKept] { peerKept = PeerKeepDistinct(peerList); };
        auto vector = [&blocks] { benchmark::DoNotOptimize(VectorKeepDistinct(blocks)); };
        // In alternating order, as bench::AgainstPeer runs them: the one
        // that runs second finds the caches and the heap as the first left
        // them. The yardstick runs last.
        double oursSeconds;
        if (oursFirst) {
            oursSeconds = bench::Seconds(ours, 1);
            times.peer += bench::Seconds(peer, 1);
        } else {
            times.peer += bench::Seconds(peer, 1);
            oursSeconds = bench::Seconds(ours, 1);
        }
        vectorSeconds += bench::Seconds(vector, 1);
        oursFirst = !oursFirst;
        times.ours += oursSeconds;
        times.calls += 1;
        state.SetIterationTime(oursSeconds);
        QEL_List_Delete(list);
        if (oursKept != peerKept) {
            state.SkipWithError("ours and the peer kept different numbers of blocks");
            break;
        }
    }
    bench::Report(state, times);
    if (times.calls > 0)
        state.counters["vector_ns"] = vectorSeconds / static_cast<double>(times.calls) * 1e9;
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ListKeepDistinct)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace
