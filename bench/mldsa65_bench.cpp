// ML-DSA-65 key generation, signing and verification per second, portable and AVX2, and in the
// same run PQClean's reference implementation as built natively by `npm ci` in interop/ (linked
// in when present). Ends with the speed ratios against PQClean.
//
//   build-full/bin/mldsa65_bench [--benchmark_min_time=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "korvane-internals/src/lib/random_bytes.hpp"
#include "pelun-crypto/src/mldsa65/dispatch.hpp"
#include "pelun-crypto/src/mldsa65/mldsa65.hpp"

namespace ml = pelun_crypto::mldsa65;

#ifdef PELUN_HAVE_PQCLEAN
// PQClean's ML-DSA-65 ("clean" variant), NIST signature API; randomness from getrandom.
extern "C" {
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(std::uint8_t* pk, std::uint8_t* sk);
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(std::uint8_t* sig, std::size_t* siglen, const std::uint8_t* m,
                                                std::size_t mlen, const std::uint8_t* sk);
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(const std::uint8_t* sig, std::size_t siglen, const std::uint8_t* m,
                                             std::size_t mlen, const std::uint8_t* pk);
}
#endif

namespace {

const pelun::Bytes MSG(32, 0x5C);

bool select(benchmark::State& state, ml::Implementation impl) {
    if (!ml::force_implementation(impl)) {
        state.SkipWithError("AVX2 not available");
        return false;
    }
    return true;
}

void keygen(benchmark::State& state, ml::Implementation impl) {
    if (!select(state, impl)) return;
    for (auto _ : state) benchmark::DoNotOptimize(ml::keygen());
    state.SetItemsProcessed(state.iterations());
}

void sign(benchmark::State& state, ml::Implementation impl) {
    if (!select(state, impl)) return;
    ml::KeyPair kp = ml::keygen();
    for (auto _ : state) benchmark::DoNotOptimize(ml::sign(kp.sk.view(), MSG));
    state.SetItemsProcessed(state.iterations());
}

void verify(benchmark::State& state, ml::Implementation impl) {
    if (!select(state, impl)) return;
    ml::KeyPair kp = ml::keygen();
    pelun::Bytes sig = *ml::sign(kp.sk.view(), MSG);
    for (auto _ : state) {
        bool ok = ml::verify(kp.pk, MSG, sig);
        if (!ok) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(keygen, portable, ml::Implementation::Portable);
BENCHMARK_CAPTURE(keygen, avx2, ml::Implementation::Avx2);
BENCHMARK_CAPTURE(sign, portable, ml::Implementation::Portable);
BENCHMARK_CAPTURE(sign, avx2, ml::Implementation::Avx2);
BENCHMARK_CAPTURE(verify, portable, ml::Implementation::Portable);
BENCHMARK_CAPTURE(verify, avx2, ml::Implementation::Avx2);

#ifdef PELUN_HAVE_PQCLEAN
void pqclean_keygen(benchmark::State& state) {
    std::uint8_t pk[ml::PUBLIC_KEY_BYTES], sk[ml::SECRET_KEY_BYTES];
    for (auto _ : state) {
        PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pk, sk);
        benchmark::DoNotOptimize(pk);
    }
    state.SetItemsProcessed(state.iterations());
}
void pqclean_sign(benchmark::State& state) {
    std::uint8_t pk[ml::PUBLIC_KEY_BYTES], sk[ml::SECRET_KEY_BYTES], sig[ml::SIGNATURE_BYTES];
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pk, sk);
    for (auto _ : state) {
        std::size_t len = 0;
        PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(sig, &len, MSG.data(), MSG.size(), sk);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
void pqclean_verify(benchmark::State& state) {
    std::uint8_t pk[ml::PUBLIC_KEY_BYTES], sk[ml::SECRET_KEY_BYTES], sig[ml::SIGNATURE_BYTES];
    std::size_t len = 0;
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pk, sk);
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(sig, &len, MSG.data(), MSG.size(), sk);
    // The same key pair must verify on our side too.
    if (!ml::verify(pelun::ByteView(pk, sizeof pk), MSG, pelun::ByteView(sig, len))) state.SkipWithError("mismatch");
    for (auto _ : state) {
        int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(sig, len, MSG.data(), MSG.size(), pk);
        if (rc != 0) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(pqclean_keygen);
BENCHMARK(pqclean_sign);
BENCHMARK(pqclean_verify);
#endif

// Console output plus every repetition's operations per second by benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) ops[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)].push_back(it->second.value);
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
    // Without options: interleaved repetitions, so that load from other processes hits every
    // variant alike; the summary uses the median of the repetitions.
    std::vector<char*> args(argv, argv + argc);
    static char reps[] = "--benchmark_repetitions=7", inter[] = "--benchmark_enable_random_interleaving=true",
                mint[] = "--benchmark_min_time=0.2";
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
    std::printf("\nML-DSA-65 operations per second, median of repetitions (ratio to PQClean clean, native build)\n");
    std::printf("%-8s %12s %12s %12s %10s %10s\n", "op", "portable", "avx2", "pqclean", "port/pqc", "avx2/pqc");
    for (const char* op : {"keygen", "sign", "verify"}) {
        auto get = [&](const std::string& name) { return rep.median(name); };
        double p = get(std::string(op) + "/portable"), a = get(std::string(op) + "/avx2"),
               c = get(std::string("pqclean_") + op);
        std::printf("%-8s %12.0f %12.0f %12.0f %10.2f %10.2f\n", op, p, a, c, c > 0 ? p / c : 0.0, c > 0 ? a / c : 0.0);
    }
#ifndef PELUN_HAVE_PQCLEAN
    std::printf("(PQClean not linked: run `npm ci` in interop/ and reconfigure)\n");
#endif
    return 0;
}
