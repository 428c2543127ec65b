// Falcon-1024 key generation, signing (with the per-thread expanded key, and from the encoded secret
// key every time) and verification per second, and hybrid verification, side by side in the same
// run with PQClean's reference implementation as built natively by `npm ci` in interop/ (linked in
// when present). Ends with the ratios against PQClean.
//
//   build-full/bin/falcon1024_bench [--benchmark_min_time=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "korvane-internals/src/lib/random_bytes.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"

namespace fal = pelun_crypto::falcon1024;
namespace cr = pelun_crypto::crypto;

#ifdef PELUN_HAVE_PQCLEAN_FALCON
// PQClean's Falcon-1024 and ML-DSA-65 ("clean" variants), NIST signature API.
extern "C" {
int PQCLEAN_FALCON1024_CLEAN_crypto_sign_keypair(std::uint8_t* pk, std::uint8_t* sk);
int PQCLEAN_FALCON1024_CLEAN_crypto_sign_signature(std::uint8_t* sig, std::size_t* siglen, const std::uint8_t* m,
                                                   std::size_t mlen, const std::uint8_t* sk);
int PQCLEAN_FALCON1024_CLEAN_crypto_sign_verify(const std::uint8_t* sig, std::size_t siglen, const std::uint8_t* m,
                                                std::size_t mlen, const std::uint8_t* pk);
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(std::uint8_t* pk, std::uint8_t* sk);
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(std::uint8_t* sig, std::size_t* siglen, const std::uint8_t* m,
                                                std::size_t mlen, const std::uint8_t* sk);
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(const std::uint8_t* sig, std::size_t siglen, const std::uint8_t* m,
                                             std::size_t mlen, const std::uint8_t* pk);
}
#endif

namespace {

const pelun::Hash32 MSG = [] {
    pelun::Hash32 h{};
    h.fill(0x5C);
    return h;
}();
const pelun::ByteView MSGV(MSG.data(), MSG.size());

void falcon_keygen(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fal::keygen());
    state.SetItemsProcessed(state.iterations());
}

void falcon_sign(benchmark::State& state) {
    fal::KeyPair kp = fal::keygen();
    for (auto _ : state) benchmark::DoNotOptimize(fal::sign(kp.sk.view(), MSGV));
    state.SetItemsProcessed(state.iterations());
}

void falcon_sign_uncached(benchmark::State& state) {
    fal::KeyPair kp = fal::keygen();
    std::uint8_t nonce[40], seed[48];
    for (auto _ : state) {
        korvane_random_bytes(nonce, sizeof nonce);
        korvane_random_bytes(seed, sizeof seed);
        benchmark::DoNotOptimize(fal::sign_internal(kp.sk.view(), MSGV, nonce, seed));
    }
    state.SetItemsProcessed(state.iterations());
}

void falcon_verify(benchmark::State& state) {
    fal::KeyPair kp = fal::keygen();
    pelun::Bytes sig = *fal::sign(kp.sk.view(), MSGV);
    for (auto _ : state) {
        bool ok = fal::verify(kp.pk, MSGV, sig);
        if (!ok) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}

void hybrid_verify(benchmark::State& state) {
    auto kp = cr::generate_keypair();
    pelun::Bytes sig = cr::sign(kp.second.view(), MSG).value();
    for (auto _ : state) {
        bool ok = cr::verify(kp.first, MSG, sig);
        if (!ok) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(falcon_keygen);
BENCHMARK(falcon_sign);
BENCHMARK(falcon_sign_uncached);
BENCHMARK(falcon_verify);
BENCHMARK(hybrid_verify);

#ifdef PELUN_HAVE_PQCLEAN_FALCON
void pqclean_falcon_keygen(benchmark::State& state) {
    std::uint8_t pk[fal::PUBLIC_KEY_BYTES], sk[fal::SECRET_KEY_BYTES];
    for (auto _ : state) {
        PQCLEAN_FALCON1024_CLEAN_crypto_sign_keypair(pk, sk);
        benchmark::DoNotOptimize(pk);
    }
    state.SetItemsProcessed(state.iterations());
}
void pqclean_falcon_sign(benchmark::State& state) {
    std::uint8_t pk[fal::PUBLIC_KEY_BYTES], sk[fal::SECRET_KEY_BYTES], sig[1462];
    PQCLEAN_FALCON1024_CLEAN_crypto_sign_keypair(pk, sk);
    for (auto _ : state) {
        std::size_t len = 0;
        PQCLEAN_FALCON1024_CLEAN_crypto_sign_signature(sig, &len, MSG.data(), MSG.size(), sk);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
void pqclean_falcon_verify(benchmark::State& state) {
    std::uint8_t pk[fal::PUBLIC_KEY_BYTES], sk[fal::SECRET_KEY_BYTES], sig[1462];
    std::size_t len = 0;
    PQCLEAN_FALCON1024_CLEAN_crypto_sign_keypair(pk, sk);
    PQCLEAN_FALCON1024_CLEAN_crypto_sign_signature(sig, &len, MSG.data(), MSG.size(), sk);
    if (!fal::verify(pelun::ByteView(pk, sizeof pk), MSGV, pelun::ByteView(sig, len))) state.SkipWithError("mismatch");
    for (auto _ : state) {
        int rc = PQCLEAN_FALCON1024_CLEAN_crypto_sign_verify(sig, len, MSG.data(), MSG.size(), pk);
        if (rc != 0) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
}
void pqclean_mldsa65_verify(benchmark::State& state) {
    std::uint8_t pk[1952], sk[4032], sig[3309];
    std::size_t len = 0;
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pk, sk);
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(sig, &len, MSG.data(), MSG.size(), sk);
    for (auto _ : state) {
        int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(sig, len, MSG.data(), MSG.size(), pk);
        if (rc != 0) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(pqclean_falcon_keygen);
BENCHMARK(pqclean_falcon_sign);
BENCHMARK(pqclean_falcon_verify);
BENCHMARK(pqclean_mldsa65_verify);
#endif

// Console output plus every repetition's operations per second by benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) ops[r.run_name.function_name].push_back(it->second.value);
        }
    }
    double median(const std::string& name) const {
        auto it = ops.find(name);
        if (it == ops.end() || it->second.empty()) return 0.0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::map<std::string, std::vector<double>> ops;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char reps[] = "--benchmark_repetitions=5", inter[] = "--benchmark_enable_random_interleaving=true",
                mint[] = "--benchmark_min_time=0.3";
    if (argc == 1) args.insert(args.end(), {reps, inter, mint});
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    argc = n;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    auto m = [&](const char* name) { return rep.median(name); };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nOperations per second, median of repetitions (ratio = ours / PQClean clean, native build)\n");
    std::printf("%-28s %12s %12s %8s\n", "operation", "ours", "pqclean", "ratio");
    const struct {
        const char* label;
        const char* ours;
        const char* theirs;
    } rows[] = {
        {"falcon-1024 keygen", "falcon_keygen", "pqclean_falcon_keygen"},
        {"falcon-1024 sign (cached key)", "falcon_sign", "pqclean_falcon_sign"},
        {"falcon-1024 sign (from sk)", "falcon_sign_uncached", "pqclean_falcon_sign"},
        {"falcon-1024 verify", "falcon_verify", "pqclean_falcon_verify"},
    };
    for (const auto& r : rows)
        std::printf("%-28s %12.0f %12.0f %8.2f\n", r.label, m(r.ours), m(r.theirs), ratio(m(r.ours), m(r.theirs)));
    // PQClean's hybrid equivalent: one ML-DSA-65 verification plus one Falcon-1024 verification.
    double a = m("pqclean_mldsa65_verify"), b = m("pqclean_falcon_verify");
    double both = (a > 0 && b > 0) ? 1.0 / (1.0 / a + 1.0 / b) : 0.0;
    std::printf("%-28s %12.0f %12.0f %8.2f\n", "hybrid verify", m("hybrid_verify"), both, ratio(m("hybrid_verify"), both));
#ifndef PELUN_HAVE_PQCLEAN_FALCON
    std::printf("(PQClean not linked: run `npm ci` in interop/ and reconfigure)\n");
#endif
    return 0;
}
