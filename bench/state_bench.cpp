// The state tree at a million leaves: the bulk build, the state root of a large state (with the
// leaf-hash memo cold, then warm) and a clone's first UTXO write. Every benchmark runs once over
// fixtures built once; the peak RSS is printed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "pelun-pos-committee/src/transition/eutxo.hpp"
#include "pelun-pos-committee/src/transition/smt.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/ws.hpp"

namespace sr = pelun_pos_committee::state_root;
namespace tr = pelun_pos_committee::transition;
namespace itf = pelun_pos_committee::interfaces;
using pelun::Hash32;

namespace {

constexpr std::size_t kLeaves = 1'000'000;
constexpr std::uint32_t kValidators = 10'000;
constexpr std::size_t kScripts = 100'000;

Hash32 random_hash() {
    static std::mt19937_64 rng(42);
    Hash32 h;
    for (std::size_t i = 0; i < h.size(); i += 8) {
        const std::uint64_t x = rng();
        std::memcpy(h.data() + i, &x, 8);
    }
    return h;
}

double peak_rss_mib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Random keys and leaf hashes, sorted by key (random 256-bit keys are distinct).
const std::vector<sr::LeafPair>& sorted_leaves() {
    static const std::vector<sr::LeafPair> leaves = [] {
        std::vector<sr::LeafPair> v(kLeaves);
        for (auto& l : v) l = {random_hash(), random_hash()};
        std::sort(v.begin(), v.end());
        return v;
    }();
    return leaves;
}

double from_entries_ms = 0;  // the UTXO set's bulk build inside large_state()

// Active validators with hybrid public keys, and outputs spread over kScripts script hashes.
const tr::CommittedState& large_state() {
    static const tr::CommittedState state = [] {
        tr::CommittedState s;
        s.epoch = 100;
        auto& vs = s.validators.mut();
        for (std::uint32_t i = 0; i < kValidators; ++i) {
            itf::ValidatorRecord v;
            v.index = i;
            v.own_stake_sat = 2'500'000'000'000;
            v.activation_epoch = 0;
            v.randao_commitment = random_hash();
            v.pubkey.assign(pelun_pos_committee::ws::MEMBER_KEY_BYTES, static_cast<std::uint8_t>(i));
            v.withdrawal_credentials.assign(32, static_cast<std::uint8_t>(i >> 8));
            vs.emplace(i, std::move(v));
        }
        std::vector<Hash32> scripts(kScripts);
        for (auto& h : scripts) h = random_hash();
        std::vector<sr::EutxoEntry> outs(kLeaves);
        for (std::size_t i = 0; i < kLeaves; ++i)
            outs[i] = {random_hash(), scripts[i % kScripts], 1'000 + i, static_cast<std::uint32_t>(i % 4)};
        const auto t0 = std::chrono::steady_clock::now();
        s.utxos = tr::EutxoSet::from_entries(sr::default_hashes(), outs);
        from_entries_ms = ms_since(t0);
        return s;
    }();
    return state;
}

void BM_BuildSubtree(benchmark::State& st) {
    const auto& leaves = sorted_leaves();
    const auto defaults = sr::default_hashes();
    sr::singleton_memo_clear();
    sr::Smt tree;
    for (auto _ : st) tree = sr::Smt::from_sorted_leaves(defaults, leaves);
    if (tree.leaf_count() != kLeaves) st.SkipWithError("leaf count");
    st.counters["leaves"] = static_cast<double>(kLeaves);
    st.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_BuildSubtree)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first root of the state, with the leaf-hash memo emptied first.
void BM_ComputeRootCold(benchmark::State& st) {
    const auto& s = large_state();
    sr::singleton_memo_clear();
    for (auto _ : st) benchmark::DoNotOptimize(s.compute_root());
    st.counters["from_entries_ms"] = from_entries_ms;
    st.counters["memo_entries"] = static_cast<double>(sr::singleton_memo_stats().current);
    st.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ComputeRootCold)->Iterations(1)->Unit(benchmark::kMillisecond);

// A second root of the same state, after an untimed first one has filled the memo.
void BM_ComputeRootWarm(benchmark::State& st) {
    const auto& s = large_state();
    const Hash32 first = s.compute_root();
    Hash32 second{};
    for (auto _ : st) second = s.compute_root();
    if (second != first) st.SkipWithError("roots differ");
    st.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ComputeRootWarm)->Iterations(1)->Unit(benchmark::kMillisecond);

// The next state's start: a clone, then one output inserted (the first write copies the UTXO maps).
void BM_CloneFirstWrite(benchmark::State& st) {
    const auto& s = large_state();
    const sr::EutxoEntry out{random_hash(), random_hash(), 5'000, 0};
    const std::uint64_t copies = tr::EUTXO_MAP_DEEP_COPIES;
    std::optional<tr::CommittedState> next;  // destroyed after the timed loop
    double clone_ms = 0, write_ms = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        next.emplace(s.clone());
        clone_ms = ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        next->utxos.insert(out);
        write_ms = ms_since(t0);
    }
    if (next->utxos.maps().entries.size() != kLeaves + 1) st.SkipWithError("output count");
    st.counters["clone_ms"] = clone_ms;
    st.counters["write_ms"] = write_ms;
    st.counters["map_copies"] = static_cast<double>(tr::EUTXO_MAP_DEEP_COPIES - copies);
    st.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CloneFirstWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("peak RSS: %.1f MiB\n", peak_rss_mib());
    return 0;
}
