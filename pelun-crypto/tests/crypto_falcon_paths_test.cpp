// Falcon-1024's two implementations: the AVX2 NTT and key completion against schoolbook products,
// and the AVX2 generator, sampler and FFT operations bit for bit against the portable ones (whose
// outputs the known-answer tests pin down) on random inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "pelun-crypto/src/falcon1024/dispatch.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-crypto/src/falcon1024/internal.hpp"
#include "pelun-crypto/src/falcon1024/tables.hpp"

namespace fal = pelun_crypto::falcon1024;

namespace {

// The two backends are bound directly, bypassing dispatch, so either one can be called whatever
// implementation is currently forced.
const fal::Backend& P = fal::portable::BACKEND;
const fal::Backend& A = fal::avx2::BACKEND;

// Skips the enclosing test when AVX2 is absent; it expands to a statement and belongs at the top
// of a test body.
#define NEED_AVX2() \
    if (!fal::avx2_available()) GTEST_SKIP() << "AVX2 not available on this processor"

// a*b mod (q, x^n+1), coefficients in [0, q).
std::vector<std::uint32_t> schoolbook(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    std::vector<std::int64_t> acc(fal::N, 0);
    for (std::size_t i = 0; i < fal::N; ++i)
        for (std::size_t j = 0; j < fal::N; ++j) {
            const std::int64_t p = a[i] * b[j];
            if (i + j < fal::N)
                acc[i + j] += p;
            else
                acc[i + j - fal::N] -= p;
        }
    std::vector<std::uint32_t> out(fal::N);
    // The double modulo maps negative accumulations into [0, Q); for example, -5 becomes Q - 5.
    for (std::size_t i = 0; i < fal::N; ++i) out[i] = static_cast<std::uint32_t>(((acc[i] % fal::Q) + fal::Q) % fal::Q);
    return out;
}

TEST(FalconPaths, ProductModQMatchesSchoolbookOnBothPaths) {
    std::mt19937 rng(11);
    // The a values are signed in (-Q, Q) and the b values are in [0, Q), matching the signed
    // Poly16 and unsigned PolyU16 operand types.
    std::uniform_int_distribution<int> da(-static_cast<int>(fal::Q) + 1, fal::Q - 1);
    std::uniform_int_distribution<int> db(0, fal::Q - 1);
    // random operands, then the largest magnitudes allowed (the AVX2 bounds' worst case)
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fal::Poly16 a;
        fal::PolyU16 b;
        std::vector<std::int64_t> av(fal::N), bv(fal::N);
        for (std::size_t i = 0; i < fal::N; ++i) {
            // Rounds 0 and 1 are random. Round 2 alternates Q-1 and 1-Q, and round 3 is all Q-1,
            // each paired with b all Q-1, so both reach the extremes of the input ranges.
            const int x = round == 2 ? (i % 2 ? 1 - static_cast<int>(fal::Q) : fal::Q - 1) : round == 3 ? fal::Q - 1 : da(rng);
            const int y = round >= 2 ? fal::Q - 1 : db(rng);
            a[i] = static_cast<std::int16_t>(x);
            b[i] = static_cast<std::uint16_t>(y);
            av[i] = x;
            bv[i] = y;
        }
        const auto want = schoolbook(av, bv);
        for (const fal::Backend* be : {&P, &A}) {
            // Without AVX2 only the AVX2 pass is skipped; the portable result is still checked.
            if (be == &A && !fal::avx2_available()) continue;
            fal::PolyU16 r;
            be->mul_mod_q(r, a, b);
            for (std::size_t i = 0; i < fal::N; ++i) ASSERT_EQ(r[i], want[i]) << (be == &A ? "avx2 " : "portable ") << i;
        }
    }
}

TEST(FalconPaths, KeyCompletionAgreesAndSatisfiesTheNtruEquation) {
    NEED_AVX2();
    for (int round = 0; round < 2; ++round) {
        std::uint8_t seed[fal::SEED_BYTES];
        // The seed is deterministic and differs between the two rounds, so two distinct key pairs
        // are completed.
        for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(31 * i + round);
        fal::KeyPair kp = fal::keygen_internal(seed);
        fal::Poly8 f, g, F, Gp, Ga;
        ASSERT_TRUE(fal::decode_secret_key(f, g, F, pelun::ByteView(kp.sk.data(), kp.sk.size())));
        ASSERT_TRUE(P.complete_private(Gp, f, g, F));
        ASSERT_TRUE(A.complete_private(Ga, f, g, F));
        // Poly8 holds one signed byte per coefficient, so comparing N bytes compares every
        // coefficient of G.
        ASSERT_EQ(std::memcmp(Gp.data(), Ga.data(), fal::N), 0);
        // G*f = g*F mod q
        std::vector<std::int64_t> vf(f.begin(), f.end()), vg(g.begin(), g.end()), vF(F.begin(), F.end()),
            vG(Ga.begin(), Ga.end());
        // Both sides are computed by schoolbook multiplication mod q, independently of either
        // backend's multiplier.
        EXPECT_EQ(schoolbook(vG, vf), schoolbook(vg, vF));
        // A random F gives a G far outside [-127, 127]: both refuse.
        std::mt19937 rng(round);
        // The replacement coefficients lie in [-127, 127].
        for (auto& x : F) x = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
        EXPECT_FALSE(P.complete_private(Gp, f, g, F));
        EXPECT_FALSE(A.complete_private(Ga, f, g, F));
    }
}

TEST(FalconPaths, GeneratorRefillIsTheSameIncludingCounterCarry) {
    NEED_AVX2();
    std::mt19937_64 rng(5);
    // The counters are zero, a value just below 2^32, a value just below 2^64 and a random one.
    // Successive refills can therefore carry across the low 32-bit word or wrap the whole 64-bit
    // counter.
    for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFCu}, ~std::uint64_t{0} - 3, rng()}) {
        std::uint8_t sp[56], sa[56], bp[512], ba[512];
        for (auto& x : sp) x = static_cast<std::uint8_t>(rng());
        // The state is 48 random bytes followed by the counter stored little-endian at bytes 48 to
        // 55.
        for (int i = 0; i < 8; ++i) sp[48 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        std::memcpy(sa, sp, sizeof sp);
        for (int r = 0; r < 3; ++r) {
            P.prng_refill(bp, sp);
            A.prng_refill(ba, sa);
            ASSERT_EQ(std::memcmp(bp, ba, sizeof bp), 0) << "counter " << counter << " refill " << r;
            // Beyond matching output, both backends must leave the state, including the counter,
            // identical after each refill.
            ASSERT_EQ(std::memcmp(sp, sa, sizeof sp), 0);
        }
    }
}

TEST(FalconPaths, SamplerDrawsTheSameIntegers) {
    NEED_AVX2();
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // sigma' within [sigma_min, sigma_max], as the signing tree's leaves have it
    std::uniform_real_distribution<double> mu(-300.0, 300.0), isig(1.0 / 1.8205, 1.0 / fal::tables::SIGMA_MIN);
    pelun_crypto::Shake256 src;
    const std::uint8_t key[4] = {1, 2, 3, static_cast<std::uint8_t>(seed)};
    src.absorb(key, sizeof key);
    src.finalize();
    fal::SamplerContext sp{}, sa{};
    fal::force_implementation(fal::Implementation::Portable);  // refills inside the sampler follow the dispatch
    sp.p.init(src);
    // The AVX2 context starts from a byte copy of the portable generator, so both consume the same
    // stream.
    std::memcpy(&sa.p, &sp.p, sizeof sp.p);
    sp.sigma_min = sa.sigma_min = fal::tables::SIGMA_MIN;
    for (int i = 0; i < 20000; ++i) {
        const double m = mu(rng), s = isig(rng);
        // Dispatch is switched before each draw so that refills triggered inside each sampler run
        // on that sampler's own backend.
        fal::force_implementation(fal::Implementation::Portable);
        const int zp = P.sampler_z(sp, m, s);
        fal::force_implementation(fal::Implementation::Avx2);
        const int za = A.sampler_z(sa, m, s);
        ASSERT_EQ(zp, za) << "draw " << i;
    }
    // Matching final states after 20,000 draws show that both samplers consumed exactly the same
    // generator bytes.
    EXPECT_EQ(std::memcmp(&sp.p, &sa.p, sizeof sp.p), 0);
}

TEST(FalconPaths, FftOperationsRoundIdentically) {
    NEED_AVX2();
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> d(-1e4, 1e4);
    // Comparing bit patterns makes 0.0 against -0.0, and any last-bit rounding difference, count
    // as a mismatch.
    auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
        for (std::size_t i = 0; i < x.size(); ++i)
            if (std::bit_cast<std::uint64_t>(x[i]) != std::bit_cast<std::uint64_t>(y[i])) return false;
        return true;
    };
    for (unsigned logn = 1; logn <= fal::LOGN; ++logn) {
        SCOPED_TRACE("logn " + std::to_string(logn));
        const std::size_t n = std::size_t(1) << logn;
        std::vector<double> a(n), b(n);
        for (auto& x : a) x = d(rng);
        for (auto& x : b) x = d(rng);
        auto run1 = [&](auto op) {
            // Both copies start from a, and b is only read, so the two backends see identical
            // inputs for each operation.
            std::vector<double> x = a, y = a;
            op(P, x.data());
            op(A, y.data());
            return same(x, y);
        };
        EXPECT_TRUE(run1([&](const fal::Backend& be, double* x) { be.fft(x, logn); }));
        EXPECT_TRUE(run1([&](const fal::Backend& be, double* x) { be.ifft(x, logn); }));
        EXPECT_TRUE(run1([&](const fal::Backend& be, double* x) { be.poly_add(x, b.data(), logn); }));
        EXPECT_TRUE(run1([&](const fal::Backend& be, double* x) { be.poly_sub(x, b.data(), logn); }));
        EXPECT_TRUE(run1([&](const fal::Backend& be, double* x) { be.poly_neg(x, logn); }));
        EXPECT_TRUE(run1([&](const fal::Backend& be, double* x) { be.poly_mul_fft(x, b.data(), logn); }));
        EXPECT_TRUE(run1([&](const fal::Backend& be, double* x) { be.poly_muladj_fft(x, b.data(), logn); }));
        EXPECT_TRUE(run1([&](const fal::Backend& be, double* x) { be.poly_mulselfadj_fft(x, logn); }));
        EXPECT_TRUE(run1([&](const fal::Backend& be, double* x) { be.poly_mulconst(x, 0.1234567, logn); }));
        std::vector<double> f0p(n), f1p(n), f0a(n), f1a(n), mp(n), ma(n);
        P.poly_split_fft(f0p.data(), f1p.data(), a.data(), logn);
        A.poly_split_fft(f0a.data(), f1a.data(), a.data(), logn);
        EXPECT_TRUE(same(f0p, f0a) && same(f1p, f1a));
        P.poly_merge_fft(mp.data(), a.data(), b.data(), logn);
        A.poly_merge_fft(ma.data(), a.data(), b.data(), logn);
        EXPECT_TRUE(same(mp, ma));
    }
    // Leaves dispatch on AVX2, which is available whenever this point is reached.
    fal::force_implementation(fal::Implementation::Avx2);
}

}  // namespace
