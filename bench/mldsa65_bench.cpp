// ML-DSA-65 key generation, signing and verification per second, portable and AVX2, and in the
// same run PQClean's reference implementation as built natively by `npm ci` in interop/ (linked
// in when present). Ends with the speed ratios against PQClean.
//
//   build-full/bin/mldsa65_bench [--benchmark_min_time=...]
#include <cstdio>
#include <string>

#include "bench/bench_support.hpp"
#include "korvane-internals/src/lib/random_bytes.hpp"
#include "pelun-crypto/src/mldsa65/dispatch.hpp"
#include "pelun-crypto/src/mldsa65/mldsa65.hpp"

namespace ml = pelun_crypto::mldsa65;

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
constexpr pelun_bench::Pqclean<ml::PUBLIC_KEY_BYTES, ml::SECRET_KEY_BYTES, ml::SIGNATURE_BYTES> PQ_MLDSA65{
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair, PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature,
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify};

// The same key pair must verify on our side too.
bool verify_ours(pelun::ByteView pk, pelun::ByteView msg, pelun::ByteView sig) { return ml::verify(pk, msg, sig); }

void pqclean_keygen(benchmark::State& state) { PQ_MLDSA65.bench_keygen(state); }
void pqclean_sign(benchmark::State& state) { PQ_MLDSA65.bench_sign(state, MSG); }
void pqclean_verify(benchmark::State& state) { PQ_MLDSA65.bench_verify(state, MSG, verify_ours); }
BENCHMARK(pqclean_keygen);
BENCHMARK(pqclean_sign);
BENCHMARK(pqclean_verify);
#endif

}  // namespace

int main(int argc, char** argv) {
    // Without options: interleaved repetitions, so that load from other processes hits every
    // variant alike; the summary uses the median of the repetitions.
    pelun_bench::RatioReporter rep;
    if (!pelun_bench::run_benchmarks(argc, argv, 7, "0.2", rep)) return 1;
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
