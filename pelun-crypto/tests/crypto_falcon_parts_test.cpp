// Falcon-1024 building blocks against independent computations: the FFT against direct evaluation
// at the roots, split/merge, the NTT against schoolbook negacyclic products, the codecs, and the
// branch-free rounding helpers against the C library.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>

#include "pelun-crypto/src/falcon1024/internal.hpp"

namespace fal = pelun_crypto::falcon1024;

namespace {

// Reverses the low `bits` bits of x. For example, brev(1, 3) = 4 (001 becomes 100) and brev(6, 3)
// = 3.
unsigned brev(unsigned x, unsigned bits) {
    unsigned r = 0;
    for (unsigned i = 0; i < bits; ++i) {
        r = (r << 1) | (x & 1);
        x >>= 1;
    }
    return r;
}

// f evaluated at exp(i*pi*(2*rev(j)+1)/n), j < n/2, with long double.
std::vector<std::complex<long double>> direct_fft(const std::vector<double>& f, unsigned logn) {
    const std::size_t n = f.size();
    std::vector<std::complex<long double>> out(n / 2);
    const long double pi = 3.141592653589793238462643383279502884L;
    for (std::size_t j = 0; j < n / 2; ++j) {
        // The roots are taken in bit-reversed order. With n = 4 (logn 2), j = 0 gives the angle
        // pi/4, and j = 1 reverses to 2 and gives 5*pi/4.
        long double a = pi * (2.0L * brev(static_cast<unsigned>(j), logn) + 1.0L) / static_cast<long double>(n);
        std::complex<long double> w(std::cos(a), std::sin(a)), p(1, 0), s(0, 0);
        // Here p holds w^k, so s accumulates the sum of f[k]*w^k.
        for (std::size_t k = 0; k < n; ++k) {
            s += static_cast<long double>(f[k]) * p;
            p *= w;
        }
        out[j] = s;
    }
    return out;
}

TEST(FalconFft, MatchesDirectEvaluationAndInverts) {
    // The fixed seed makes any failure repeat exactly.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-50, 50);
    for (unsigned logn = 1; logn <= 10; ++logn) {
        const std::size_t n = std::size_t(1) << logn;
        std::vector<double> f(n);
        for (auto& x : f) x = d(rng);
        auto want = direct_fft(f, logn);
        std::vector<double> g = f;
        fal::fft(g.data(), logn);
        // The checks expect the real part of root j in slot j and its imaginary part in slot j +
        // n/2.
        for (std::size_t j = 0; j < n / 2; ++j) {
            EXPECT_NEAR(g[j], static_cast<double>(want[j].real()), 1e-6) << "logn " << logn << " j " << j;
            EXPECT_NEAR(g[j + n / 2], static_cast<double>(want[j].imag()), 1e-6) << "logn " << logn << " j " << j;
        }
        // Applying ifft to the transformed values must give back the original small integers to
        // within 1e-9, at every size from 2 to 1024.
        fal::ifft(g.data(), logn);
        for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(g[k], f[k], 1e-9);
    }
}

TEST(FalconFft, SplitAndMergeFollowEvenAndOddCoefficients) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> d(-50, 50);
    for (unsigned logn = 1; logn <= 10; ++logn) {
        const std::size_t n = std::size_t(1) << logn;
        std::vector<double> f(n), f0(n / 2 ? n / 2 : 1), f1(n / 2 ? n / 2 : 1);
        for (auto& x : f) x = d(rng);
        for (std::size_t k = 0; k < n / 2; ++k) {
            f0[k] = f[2 * k];
            f1[k] = f[2 * k + 1];
        }
        std::vector<double> F = f;
        fal::fft(F.data(), logn);
        std::vector<double> a(n / 2), b(n / 2);
        fal::poly_split_fft(a.data(), b.data(), F.data(), logn);
        // At logn 1 each half has a single coefficient, and the checks expect the split output to
        // equal that coefficient directly, so no inverse transform is applied.
        if (logn > 1) {
            fal::ifft(a.data(), logn - 1);
            fal::ifft(b.data(), logn - 1);
        }
        // Splitting in the transform domain must match separating even and odd coefficients in the
        // coefficient domain.
        for (std::size_t k = 0; k < n / 2; ++k) {
            EXPECT_NEAR(a[k], f0[k], 1e-9) << "logn " << logn;
            EXPECT_NEAR(b[k], f1[k], 1e-9) << "logn " << logn;
        }
        if (logn > 1) {
            fal::fft(a.data(), logn - 1);
            fal::fft(b.data(), logn - 1);
        }
        std::vector<double> M(n);
        fal::poly_merge_fft(M.data(), a.data(), b.data(), logn);
        // The tolerance is looser because a and b went through ifft and fft once more before the
        // merge.
        for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(M[k], F[k], 1e-7);
    }
}

// rint (ties to even) over |x| < 2^63, floor over |x| < 2^52 and sqrt agree with the C library on
// the edges (halves, signed zero, the 2^52 boundary, subnormals) and on random values of every size.
TEST(FalconFloat, RoundingAndSqrtMatchTheCLibrary) {
    // This is 2^52; at and above it every double is already an integer.
    const double two52 = 4503599627370496.0;
    const double edges[] = {0.0,           -0.0,         0.5,           -0.5,          1.5,
                            -1.5,          2.5,          -2.5,          0.49999999999999994,
                            -0.49999999999999994,        1.0,           -1.0,          1e-310,
                            -1e-310,       two52 - 0.5,  -(two52 - 0.5), two52 - 1.5,  two52,
                            -two52,        two52 + 1,    -two52 - 1,    2 * two52 + 2, 12288.5,
                            -12289.5,      9.2233720368547748e18,        -9.2233720368547758e18};
    auto check = [&](double x) {
        // fpr_rint is checked on every input, while floor is checked only below 2^52; sqrt is
        // compared with exact equality.
        ASSERT_EQ(fal::fpr_rint(x), static_cast<std::int64_t>(std::rint(x))) << std::hexfloat << x;
        if (std::fabs(x) < two52) {
            ASSERT_EQ(fal::fpr_floor(x), static_cast<std::int64_t>(std::floor(x))) << std::hexfloat << x;
        }
        const double a = std::fabs(x);
        ASSERT_EQ(fal::fpr_sqrt(a), std::sqrt(a)) << std::hexfloat << a;
    };
    for (double x : edges) check(x);
    // The seed changes each run and is traced, so a failing run can be replayed with the same
    // seed.
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // A mantissa in [1, 2) scaled by 2^-60 to 2^62 covers magnitudes from about 2^-60 up to just
    // under 2^63.
    std::uniform_int_distribution<int> exp(-60, 62);
    std::uniform_real_distribution<double> mant(1.0, 2.0);
    for (int i = 0; i < 200000; ++i) {
        double x = std::ldexp(mant(rng), exp(rng));
        // Values of 2^63 or more are dropped because they lie outside the int64 range of rint.
        if (x >= 9.2233720368547758e18) continue;
        check(rng() & 1 ? -x : x);
        // values on and next to half-integers
        double h = std::floor(x) + 0.5;
        // The exact half and its negation test ties to even, and the double just below the half
        // toward zero must round down.
        check(h);
        check(-h);
        check(std::nextafter(h, 0.0));
    }
}

TEST(FalconNtt, ProductMatchesSchoolbook) {
    std::mt19937 rng(3);
    // Coefficients are drawn in [0, Q).
    std::uniform_int_distribution<std::uint32_t> d(0, fal::Q - 1);
    std::uint32_t a[fal::N], b[fal::N];
    std::vector<std::int64_t> want(fal::N, 0);
    for (std::size_t i = 0; i < fal::N; ++i) {
        a[i] = d(rng);
        b[i] = d(rng);
    }
    // This is negacyclic schoolbook multiplication: because x^N = -1, a term with i + j >= N wraps
    // to i + j - N with its sign flipped.
    for (std::size_t i = 0; i < fal::N; ++i)
        for (std::size_t j = 0; j < fal::N; ++j) {
            std::int64_t p = std::int64_t(a[i]) * b[j];
            if (i + j < fal::N)
                want[i + j] += p;
            else
                want[i + j - fal::N] -= p;
        }
    fal::ntt(a);
    fal::ntt(b);
    // The test requires that intt of the pointwise mq_mul product equals the plain ring product.
    // Any scaling the transforms or mq_mul introduce must therefore cancel across ntt, mq_mul and
    // intt.
    for (std::size_t i = 0; i < fal::N; ++i) a[i] = fal::mq_mul(a[i], b[i]);
    fal::intt(a);
    for (std::size_t i = 0; i < fal::N; ++i) {
        // C++ % keeps the sign of the dividend, so a negative sum is lifted into [0, Q) before
        // comparison.
        std::int64_t w = want[i] % fal::Q;
        if (w < 0) w += fal::Q;
        ASSERT_EQ(a[i], static_cast<std::uint32_t>(w)) << i;
    }
}

}  // namespace
