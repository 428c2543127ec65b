// The block road's benchmarks: replay of 1,000, 5,000 and 20,000 blocks (four validators, every
// vote, real signatures) per block; application of the 4,096-vote block of the pipeline benchmark
// with signature pre-verification on 4 workers against single-threaded apply_block in the same
// run; one fork-choice pass with 64 validators and 1,000 non-canonical blocks (from the engine's
// books and plainly rebuilt); reorganisations at depth 1 and 1,000. The load average and the
// UTXO-set size are printed with the figures (other work on the machine makes them noisy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "bench/pipeline_fixture.hpp"
#include "pelun-pos-node/src/engine/advance.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/reorg.hpp"
#include "pelun-pos-node/tests/engine_chain_builder.hpp"

namespace {

using namespace engine_test;
using eng::IngestSource;

constexpr std::uint64_t LONGEST = 20'000;

// One chain of 20,000 slots, built once (a few minutes).
using Long = BuiltChain<LONGEST>;

void BM_Replay(benchmark::State& state) {
    Long& l = Long::get();
    const auto n = static_cast<std::size_t>(state.range(0));
    std::size_t utxos = 0;
    double wall_ms = 0, cpu_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto h = std::make_unique<EngineHarness>(false, std::nullopt, l.b.manifest);
        h->at_wall_slot(LONGEST);
        const auto t0 = std::chrono::steady_clock::now();
        const std::clock_t c0 = std::clock();
        state.ResumeTiming();
        for (std::size_t i = 0; i < n; ++i) eng::ingest_from_judged(*h->engine, l.chain[i], IngestSource::Replay);
        state.PauseTiming();
        cpu_ms = 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
        wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (eng::head_id(*h->engine) != ChainBuilder::id_of(l.chain[n - 1])) state.SkipWithError("replay fell short");
        utxos = h->engine->state.current->utxos.maps().entries.size();
        h.reset();
        state.ResumeTiming();
    }
    // Per block: wall time, and the process's CPU time (the engine's thread and its workers).
    state.counters["wall_ms_per_block"] = wall_ms / static_cast<double>(n);
    state.counters["cpu_ms_per_block"] = cpu_ms / static_cast<double>(n);
    state.counters["utxos"] = static_cast<double>(utxos);
}
BENCHMARK(BM_Replay)->Arg(1000)->Arg(5000)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FullBlockSingleThreaded(benchmark::State& state) {
    auto& f = pipeline_fixture::fixture();
    const pelun_pos_committee::transition::Transition<pelun_pos::keys::HybridVerifier> t{
        pelun_pos::keys::HybridVerifier{}};
    for (auto _ : state) {
        auto r = t.apply_block(f.parent, f.header, f.atts, f.txs);
        if (!r) state.SkipWithError("block refused");
    }
    state.counters["utxos"] = static_cast<double>(f.parent.utxos.maps().entries.size());
}
BENCHMARK(BM_FullBlockSingleThreaded)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FullBlockPreverified(benchmark::State& state) {
    auto& f = pipeline_fixture::fixture();
    EngineHarness h;
    eng::books(*h.engine).worker_count = static_cast<std::size_t>(state.range(0));
    BlockEnvelope env;
    env.header = f.header.header;
    env.signature = f.header.signature;
    env.body.attestations = f.atts;
    for (auto _ : state) {
        auto r = eng::apply_with_pipeline(*h.engine, f.parent, env, f.txs);
        if (!r) state.SkipWithError("block refused");
    }
    state.counters["workers"] = static_cast<double>(state.range(0));
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_FullBlockPreverified)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// An engine whose head registry holds 64 validators, with 1,000 non-canonical blocks in 10
// branches under genesis, each carrying votes of the 64.
struct Wide {
    EngineHarness h;
    pelun_pos_committee::interfaces::Roster roster;
    Hash32 start;
    Wide() {
        auto& e = *h.engine;
        tr::CommittedState s = h.genesis_state.clone();
        for (std::uint32_t v = 4; v < 64; ++v) {
            auto r = s.validators->at(v % 4);
            r.index = v;
            s.validators.mut()[v] = r;
        }
        h.set_head(std::move(s));
        roster = eng::head_roster(e);
        start = e.canonical.front().second;
        for (int branch = 0; branch < 10; ++branch) {
            Hash32 parent = start;
            for (std::uint64_t i = 0; i < 100; ++i) {
                BlockEnvelope b;
                b.header.parent = parent;
                b.header.slot = 1 + i;
                b.header.proposer_index = static_cast<std::uint32_t>(branch);
                Attestation a;
                a.data.slot = i;
                a.data.head_root = parent;
                a.data.validator_index = static_cast<std::uint32_t>((i * 7 + branch) % 64);
                b.body.attestations.push_back(a);
                parent = ChainBuilder::id_of(b);
                eng::known_insert(e, parent, b);
            }
        }
    }
};

void BM_ForkChoicePassFromBooks(benchmark::State& state) {
    Wide w;
    for (auto _ : state) {
        auto roster = eng::head_roster(*w.h.engine);
        benchmark::DoNotOptimize(eng::best_head(*w.h.engine, roster, w.start));
    }
    state.counters["known_blocks"] = static_cast<double>(w.h.engine->blocks.size());
}
BENCHMARK(BM_ForkChoicePassFromBooks)->Unit(benchmark::kMicrosecond);

void BM_ForkChoicePassPlain(benchmark::State& state) {
    Wide w;
    for (auto _ : state) {
        auto roster = eng::head_roster(*w.h.engine);
        benchmark::DoNotOptimize(eng::plain_best_head(*w.h.engine, roster, w.start));
    }
}
BENCHMARK(BM_ForkChoicePassPlain)->Unit(benchmark::kMicrosecond);

// A live engine on the first 1,100 blocks of the long chain; the reorganisation switches to a
// one-block branch at the given depth (and the chain is restored outside the timing).
void BM_Reorg(benchmark::State& state) {
    Long& l = Long::get();
    const auto depth = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t N = 1100;
    EngineHarness h(false, std::nullopt, l.b.manifest);
    auto& e = *h.engine;
    h.at_wall_slot(N + 10);
    for (std::size_t i = 0; i < N; ++i) eng::ingest_from_judged(e, l.chain[i], IngestSource::Replay);
    e.live = true;
    e.rewind_allowed = true;  // 1,000 blocks back lies below finality
    const Hash32 fork = ChainBuilder::id_of(l.chain[N - 1 - depth]);
    const BlockEnvelope side = l.b.build(fork, l.chain[N - depth].header.slot, no_votes());
    const std::vector<BlockEnvelope> back(l.chain.begin() + static_cast<long>(N - depth), l.chain.begin() + N);
    for (auto _ : state) {
        eng::known_insert(e, ChainBuilder::id_of(side), side);
        eng::do_reorg(e, fork, {side});
        state.PauseTiming();
        if (eng::head_id(e) != ChainBuilder::id_of(side)) state.SkipWithError("no switch");
        eng::do_reorg(e, fork, back);
        if (eng::head_id(e) != ChainBuilder::id_of(l.chain[N - 1])) state.SkipWithError("no switch back");
        state.ResumeTiming();
    }
    state.counters["utxos"] = static_cast<double>(e.state.current->utxos.maps().entries.size());
}
BENCHMARK(BM_Reorg)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    benchmark::AddCustomContext("loadavg", line);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
