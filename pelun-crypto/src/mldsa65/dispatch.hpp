// The two implementations of the arithmetic- and hash-heavy steps: portable C++ and AVX2. One is
// chosen once from CPUID; both give identical results. Tests and benchmarks may force either.
#pragma once
#include <cstdint>

#include "pelun-crypto/src/mldsa65/poly.hpp"

namespace pelun_crypto::mldsa65 {

enum class Implementation { Portable, Avx2 };

struct Backend {
    Implementation impl;
    void (*ntt)(Poly& a);
    void (*invntt_tomont)(Poly& a);
    // r = a o b * 2^-32 (Montgomery), inputs |a|,|b| < 9q; output |r| < q.
    void (*pointwise)(Poly& r, const Poly& a, const Poly& b);
    // t[i] = reduce32(sum_j A[i][j] o v[j] * 2^-32).
    void (*matrix_mul)(PolyVecK& t, const PolyMatrix& a, const PolyVecL& v);
    void (*expand_a)(PolyMatrix& a, const std::uint8_t rho[32]);
    void (*expand_s)(PolyVecL& s1, PolyVecK& s2, const std::uint8_t rhoprime[64]);
    void (*expand_mask)(PolyVecL& y, const std::uint8_t rhopp[64], std::uint16_t kappa);
};

// Whether this processor (and build) can run the AVX2 implementation.
bool avx2_available();
// The implementation in use: AVX2 when available, unless forced.
const Backend& backend();
Implementation current_implementation();
// Forces an implementation for the whole process (tests, benchmarks); false when AVX2 is asked
// for but not available.
bool force_implementation(Implementation impl);

namespace portable {
extern const Backend BACKEND;
}
namespace avx2 {
extern const Backend BACKEND;
}

}  // namespace pelun_crypto::mldsa65
