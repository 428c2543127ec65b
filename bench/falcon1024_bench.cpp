// Falcon-1024 key generation, signing (with the per-thread expanded key, and from the encoded secret
// key every time) and verification per second, and hybrid verification, side by side in the same
// run with PQClean's reference implementation as built natively by `npm ci` in interop/ (linked in
// when present). Ends with the ratios against PQClean.
//
//   build-full/bin/falcon1024_bench [--benchmark_min_time=...]
#include <cstdio>

#include "bench/bench_support.hpp"
#include "korvane-internals/src/lib/random_bytes.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-crypto/src/mldsa65/mldsa65.hpp"

namespace fal = pelun_crypto::falcon1024;
namespace ml = pelun_crypto::mldsa65;
namespace cr = pelun_crypto::crypto;

namespace {

// A fixed 32-byte message that every benchmark signs and verifies, so all figures work on the same
// input; MSGV is declared after it in this file, so MSG is already filled when the view over it is
// made.
const pelun::Hash32 MSG = [] {
    pelun::Hash32 h{};
    h.fill(0x5C);
    return h;
}();
const pelun::ByteView MSGV(MSG.data(), MSG.size());

// Each iteration makes a whole new key pair. SetItemsProcessed turns the iteration count into an
// operations-per-second rate, which is what the table at the end compares.
void falcon_keygen(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fal::keygen());
    state.SetItemsProcessed(state.iterations());
}

// The key pair is made once outside the loop, so only signing is timed; this is the table's
// "cached key" row.
void falcon_sign(benchmark::State& state) {
    fal::KeyPair kp = fal::keygen();
    for (auto _ : state) benchmark::DoNotOptimize(fal::sign(kp.sk.view(), MSGV));
    state.SetItemsProcessed(state.iterations());
}

// A fresh 40-byte nonce and 48-byte seed are drawn inside the timed loop, so the cost of the
// random draws counts toward every signature.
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

// The signature is made once before the loop. A failed check calls SkipWithError, so a broken
// verifier reports an error instead of a rate.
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

// The hybrid pair holds the public key in first and the secret key in second; the loop times only
// verification of one signature made before it.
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
// Binds PQClean's Falcon-1024 and ML-DSA-65 entry points to this library's key and signature
// sizes. These exist only when the PQClean build was found.
constexpr pelun_bench::Pqclean<fal::PUBLIC_KEY_BYTES, fal::SECRET_KEY_BYTES, fal::MAX_SIGNATURE_BYTES> PQ_FALCON{
    PQCLEAN_FALCON1024_CLEAN_crypto_sign_keypair, PQCLEAN_FALCON1024_CLEAN_crypto_sign_signature,
    PQCLEAN_FALCON1024_CLEAN_crypto_sign_verify};
constexpr pelun_bench::Pqclean<ml::PUBLIC_KEY_BYTES, ml::SECRET_KEY_BYTES, ml::SIGNATURE_BYTES> PQ_MLDSA65{
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair, PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature,
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify};

// Our Falcon verifier as a plain function, handed to PQ_FALCON.bench_verify.
bool falcon_verify_ours(pelun::ByteView pk, pelun::ByteView msg, pelun::ByteView sig) {
    return fal::verify(pk, msg, sig);
}

void pqclean_falcon_keygen(benchmark::State& state) { PQ_FALCON.bench_keygen(state); }
void pqclean_falcon_sign(benchmark::State& state) { PQ_FALCON.bench_sign(state, MSGV); }
void pqclean_falcon_verify(benchmark::State& state) { PQ_FALCON.bench_verify(state, MSGV, falcon_verify_ours); }
void pqclean_mldsa65_verify(benchmark::State& state) { PQ_MLDSA65.bench_verify(state, MSGV); }
BENCHMARK(pqclean_falcon_keygen);
BENCHMARK(pqclean_falcon_sign);
BENCHMARK(pqclean_falcon_verify);
BENCHMARK(pqclean_mldsa65_verify);
#endif

}  // namespace

int main(int argc, char** argv) {
    pelun_bench::RatioReporter rep;
    if (!pelun_bench::run_benchmarks(argc, argv, 5, "0.3", rep)) return 1;
    auto m = [&](const char* name) { return rep.median(name); };
    // Yields 0 rather than dividing when the PQClean median is not positive, such as when PQClean
    // is not linked.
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
    // Both of our signing rows are compared against the same PQClean signing figure.
    for (const auto& r : rows)
        std::printf("%-28s %12.0f %12.0f %8.2f\n", r.label, m(r.ours), m(r.theirs), ratio(m(r.ours), m(r.theirs)));
    // PQClean's hybrid equivalent: one ML-DSA-65 verification plus one Falcon-1024 verification.
    double a = m("pqclean_mldsa65_verify"), b = m("pqclean_falcon_verify");
    // Per-operation times add, so the rates combine harmonically: for example, 10,000/s and
    // 5,000/s give 1/(0.0001+0.0002) ≈ 3,333/s. If either rate is missing, the result is 0.
    double both = (a > 0 && b > 0) ? 1.0 / (1.0 / a + 1.0 / b) : 0.0;
    std::printf("%-28s %12.0f %12.0f %8.2f\n", "hybrid verify", m("hybrid_verify"), both, ratio(m("hybrid_verify"), both));
#ifndef PELUN_HAVE_PQCLEAN_FALCON
    std::printf("(PQClean not linked: run `npm ci` in interop/ and reconfigure)\n");
#endif
    return 0;
}
