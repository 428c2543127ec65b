// The block pipeline under a full block: 4,096 attestations checked with the real hybrid scheme,
// then the same block with every signature found in a pre-verification cache that worker threads
// filled beforehand; and the epoch close of a 4,096-validator state with a vote from each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "pelun-crypto/src/crypto.hpp"
#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/src/derive.hpp"
#include "pelun-pos-committee/src/schedule.hpp"
#include "pelun-pos-committee/src/transition/block.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "bench/pipeline_fixture.hpp"

namespace {

using namespace pelun_pos_committee;
using pipeline_fixture::Fixture;
using pipeline_fixture::fixture;
using pelun::Bytes;
using pelun::ByteView;
using pelun::Hash32;

using HybridVerifier = pipeline_fixture::PlainHybridVerifier;

std::string cache_key(ByteView key, const Hash32& msg, ByteView sig) {
    std::string k(reinterpret_cast<const char*>(msg.data()), msg.size());
    k.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    k.append(reinterpret_cast<const char*>(key.data()), key.size());
    return k;
}

// Answers from the cache of checks that passed, and checks anything else itself.
struct CachedVerifier : attestation::SignatureVerifier {
    const std::unordered_set<std::string>* passed = nullptr;
    bool verify_with_key(ByteView key, const Hash32& msg, ByteView sig) const override {
        if (passed->contains(cache_key(key, msg, sig))) return true;
        return pelun_crypto::crypto::verify(key, msg, sig);
    }
};

void BM_ApplyBlock4096HybridAttestations(benchmark::State& st) {
    Fixture& f = fixture();
    const transition::Transition<HybridVerifier> t{HybridVerifier{}};
    for (auto _ : st) {
        auto r = t.apply_block(f.parent, f.header, f.atts, f.txs);
        if (!r) st.SkipWithError("block refused");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ApplyBlock4096HybridAttestations)->Unit(benchmark::kMillisecond)->UseRealTime();

// The node's way: worker threads check every attestation signature first and keep the passes;
// the pipeline then finds each one in the cache. Both the fill and the application are timed.
void BM_ApplyBlock4096WithParallelPreverification(benchmark::State& st) {
    Fixture& f = fixture();
    const unsigned threads = static_cast<unsigned>(st.range(0));
    for (auto _ : st) {
        std::unordered_set<std::string> passed;
        std::mutex m;
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> pool;
        for (unsigned w = 0; w < threads; ++w) {
            pool.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < f.atts.size();) {
                    const auto& a = f.atts[i];
                    const Bytes& key = f.parent.validators->at(a.data.validator_index).pubkey;
                    const Hash32 msg = a.data.signing_root();
                    if (pelun_crypto::crypto::verify(key, msg, a.signature)) {
                        std::string k = cache_key(key, msg, a.signature);
                        std::lock_guard<std::mutex> g(m);
                        passed.insert(std::move(k));
                    }
                }
            });
        }
        for (auto& th : pool) th.join();
        CachedVerifier v;
        v.passed = &passed;
        const transition::Transition<CachedVerifier> t{v};
        auto r = t.apply_block(f.parent, f.header, f.atts, f.txs);
        if (!r) st.SkipWithError("block refused");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ApplyBlock4096WithParallelPreverification)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only the pipeline, with the cache already filled.
void BM_ApplyBlock4096CacheFilled(benchmark::State& st) {
    Fixture& f = fixture();
    std::unordered_set<std::string> passed;
    for (const auto& a : f.atts) {
        const Bytes& key = f.parent.validators->at(a.data.validator_index).pubkey;
        passed.insert(cache_key(key, a.data.signing_root(), a.signature));
    }
    CachedVerifier v;
    v.passed = &passed;
    const transition::Transition<CachedVerifier> t{v};
    for (auto _ : st) {
        auto r = t.apply_block(f.parent, f.header, f.atts, f.txs);
        if (!r) st.SkipWithError("block refused");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ApplyBlock4096CacheFilled)->Unit(benchmark::kMillisecond)->UseRealTime();

// The close of epoch 1 of the 4,096-validator state holding one boundary vote from each.
void BM_CloseEpoch4096Validators(benchmark::State& st) {
    Fixture& f = fixture();
    const transition::Transition<HybridVerifier> t{HybridVerifier{}};
    auto applied = t.apply_block(f.parent, f.header, f.atts, f.txs);
    if (!applied) {
        st.SkipWithError("block refused");
        return;
    }
    const transition::CommittedState s = std::move(applied).value();
    for (auto _ : st) {
        auto n = s.close_epoch();
        benchmark::DoNotOptimize(n);
    }
    st.counters["votes"] = static_cast<double>(s.included_votes->size());
}
BENCHMARK(BM_CloseEpoch4096Validators)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
