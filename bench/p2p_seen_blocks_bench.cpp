// The event loop's seen-block cache: the cost of one Loop::note_block while the cache holds 10k,
// 100k and 300k entries. The cache is kept at its size: its entries lie evenly over the last 30 s,
// and each call moves the loop's clock on by one spacing, so that the oldest entry ages out as the
// new id goes in (one purge and one insertion per call, as under a steady flood of new blocks).
#include <benchmark/benchmark.h>

#include <chrono>

#include "pelun-pos-node/src/p2p/event_loop.hpp"

namespace {

using namespace pelun_pos;
using Clock = std::chrono::steady_clock;

pelun::Hash32 id_of(std::uint64_t n) {
    pelun::Hash32 h{};
    for (int i = 0; i < 8; ++i) h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    h[31] = 0xB1;
    return h;
}

void BM_NoteBlock(benchmark::State& state) {
    const auto entries = static_cast<std::uint64_t>(state.range(0));
    auto [tx, rx] = net::unbounded<net::NetEvent>();
    auto now = Clock::time_point() + std::chrono::hours(1);
    p2p::EventLoop handlers(nullptr, std::move(tx), p2p::Config{}, net::make_shared_u64(0), net::make_shared_u64(0),
                            p2p::Lines{}, [&now] { return now; });
    p2p::Loop& loop = handlers.record();
    // Just under 30 s between the oldest and the newest entry: the first call purges nothing but
    // the entry that reaches 30 s.
    const auto step = std::chrono::duration_cast<Clock::duration>(p2p::Loop::SEEN_BLOCK_AGE) / entries;
    std::uint64_t next = 0;
    for (; next < entries; ++next) {
        benchmark::DoNotOptimize(loop.note_block(id_of(next)));
        now += step;
    }
    now -= step;
    for (auto _ : state) {
        now += step;
        benchmark::DoNotOptimize(loop.note_block(id_of(next++)));
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_NoteBlock)->Arg(10'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
