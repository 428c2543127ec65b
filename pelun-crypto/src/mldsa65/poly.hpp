// Polynomials of R_q with 32-bit signed coefficients, and the constant-time coefficient arithmetic
// (Montgomery reduction with R = 2^32, the rounding functions of FIPS 204 section 7.4).
#pragma once
#include <array>
#include <cstdint>

#include "pelun-crypto/src/mldsa65/params.hpp"

namespace pelun_crypto::mldsa65 {

struct alignas(32) Poly {
    std::int32_t c[N];
};
using PolyVecL = std::array<Poly, L>;
using PolyVecK = std::array<Poly, K>;
using PolyMatrix = std::array<PolyVecL, K>;  // A[row][column], in the NTT domain

constexpr std::int32_t QINV = 58728449;  // q^-1 mod 2^32

// a * 2^-32 mod q for |a| <= 2^31 * q; result in (-q, q).
inline std::int32_t montgomery_reduce(std::int64_t a) {
    std::int32_t t = static_cast<std::int32_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a)) * QINV);
    return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * Q) >> 32);
}

// A representative of a mod q in [-6283008, 6283008] for a <= 2^31 - 2^22 - 1.
inline std::int32_t reduce32(std::int32_t a) {
    std::int32_t t = (a + (1 << 22)) >> 23;
    return a - t * Q;
}

// Adds q to a negative coefficient.
inline std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & Q); }

inline std::int32_t freeze(std::int32_t a) { return caddq(reduce32(a)); }

// Power2Round (FIPS 204 Algorithm 35) of a in [0, q): returns r1, sets r0 in (-2^12, 2^12].
inline std::int32_t power2round(std::int32_t& r0, std::int32_t a) {
    std::int32_t a1 = (a + (1 << (D - 1)) - 1) >> D;
    r0 = a - (a1 << D);
    return a1;
}

// Decompose (FIPS 204 Algorithm 36) of a in [0, q) for gamma2 = (q-1)/32: returns r1 in [0, 15]
// and sets r0 with a = r1 * 2 gamma2 + r0 (mod q), without branches.
inline std::int32_t decompose(std::int32_t& r0, std::int32_t a) {
    // floor(x / (2 gamma2)) for x < q + gamma2 as a multiplication (exact over that range), so
    // that no division instruction sees secret data.
    const std::uint64_t x = static_cast<std::uint32_t>(a) + GAMMA2 - 1;
    std::uint32_t r1 = static_cast<std::uint32_t>((x * 16793617u) >> 43);
    // r1 == 16 only when a - r0 == q - 1: then r1 = 0 and r0 = a - q.
    std::int32_t wrap = static_cast<std::int32_t>((15 - r1) >> 31) & 1;  // 1 iff r1 == 16
    r0 = a - static_cast<std::int32_t>(r1) * 2 * GAMMA2 - wrap;
    return static_cast<std::int32_t>(r1) & (wrap - 1);
}

// UseHint (FIPS 204 Algorithm 40); verification data only.
inline std::int32_t use_hint(std::int32_t a, std::int32_t hint) {
    std::int32_t a0;
    std::int32_t a1 = decompose(a0, a);
    if (hint == 0) return a1;
    return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

// All-ones when |a| >= bound (a centred, |a| < 2^31), else zero; no branch.
inline std::uint32_t norm_exceeds_mask(std::int32_t a, std::int32_t bound) {
    std::int32_t m = a >> 31;
    std::int32_t abs = a ^ m;  // |a| - (a < 0)
    abs -= m;
    return static_cast<std::uint32_t>((bound - 1 - abs) >> 31);
}

}  // namespace pelun_crypto::mldsa65
