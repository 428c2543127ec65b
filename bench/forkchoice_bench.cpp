// Head selection over 10,000 blocks: a main chain with a side branch every eighth block, and one
// latest vote per validator spread over the tree.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/forkchoice.hpp"

namespace {

using namespace pelun_pos_committee;
using pelun::Hash32;

pelun::Hash32 block_id(std::uint64_t n) {
    pelun::Bytes b;
    pelun::put_u64(b, n);
    return pelun_crypto::sha3_256(b);
}

struct Fixture {
    std::vector<std::pair<Hash32, Hash32>> blocks;
    forkchoice::Store store;
    Hash32 start{};
};

Fixture make(std::uint64_t n_blocks, std::uint32_t validators) {
    Fixture f;
    f.start = block_id(~0ull);
    std::vector<Hash32> ids;
    ids.reserve(n_blocks);
    Hash32 tip = f.start;
    for (std::uint64_t i = 0; i < n_blocks; ++i) {
        const Hash32 id = block_id(i);
        // Every eighth block hangs off the block before the tip: a short-lived fork.
        const Hash32 parent = (i % 8 == 7 && ids.size() >= 2) ? ids[ids.size() - 2] : tip;
        f.blocks.emplace_back(id, parent);
        ids.push_back(id);
        if (i % 8 != 7) tip = id;
    }
    std::sort(f.blocks.begin(), f.blocks.end());
    for (std::uint32_t v = 0; v < validators; ++v) {
        f.store.set_stake(v, 32'000'000'000ull + v);
        const std::uint64_t at = n_blocks - 1 - (v * 7919ull) % std::min<std::uint64_t>(n_blocks, 512);
        f.store.observe(v, forkchoice::Vote{ids[at], at});
    }
    return f;
}

void BM_SelectHead(benchmark::State& state) {
    const Fixture f = make(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(forkchoice::select_head(f.blocks, f.store, f.start));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_SelectHead)->Args({10'000, 1'024})->Args({10'000, 10'000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
