// The number-theoretic transform of FIPS 204 (Algorithms 41 and 42) with Montgomery arithmetic.
#pragma once
#include <array>
#include <cstdint>

#include "pelun-crypto/src/mldsa65/poly.hpp"

namespace pelun_crypto::mldsa65 {

// zetas[k] = 1753^brv8(k) * 2^32 mod q, centred; zetas[0] is unused.
extern const std::array<std::int32_t, N> ZETAS_MONT;
// 2^64 / 256 mod q: the final factor of the inverse transform.
constexpr std::int32_t INVNTT_FACTOR = 41978;

namespace portable {
// In place; input |a| < q, output |a| < 9q, in the bit-reversed order of FIPS 204.
void ntt(Poly& a);
// In place; input |a| < q, output a * 2^32 / 256 in the normal domain with |a| < q.
void invntt_tomont(Poly& a);
}  // namespace portable

}  // namespace pelun_crypto::mldsa65
