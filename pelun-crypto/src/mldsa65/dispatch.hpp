// The two implementations of the arithmetic- and hash-heavy steps: portable C++ and AVX2. One is
// chosen once from CPUID; both give identical results. Tests and benchmarks may force either.
#pragma once
#include <cstdint>

#include "pelun-crypto/src/mldsa65/poly.hpp"
#include "pelun-crypto/src/mldsa65/sampling.hpp"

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
    // expand_a, and tr = H(pk, 64) of the public key rho comes from.
    void (*expand_a_tr)(PolyMatrix& a, const std::uint8_t rho[32], const std::uint8_t pk[PK_BYTES],
                        std::uint8_t tr[TR_BYTES]);
    void (*expand_s)(PolyVecL& s1, PolyVecK& s2, const std::uint8_t rhoprime[64]);
    // y for the nonces kappa .. kappa + L - 1; `spare` carries draws between the attempts of one
    // signing operation.
    void (*expand_mask)(PolyVecL& y, const std::uint8_t rhopp[64], std::uint16_t kappa, MaskSpare& spare);

    // Per-coefficient steps of key generation, signing and verification. A returned mask is
    // all-ones when the check fails for some coefficient, else zero; none branches on the data.
    // t1, t0 = Power2Round(freeze(t + s2)).
    void (*power2round)(Poly& t1, Poly& t0, const Poly& t, const Poly& s2);
    // w = caddq(w) (w reduced, |w| < q), w1 = HighBits(w).
    void (*highbits)(Poly& w1, Poly& w);
    // z = reduce32(z + y); checks ||z||inf < bound.
    std::uint32_t (*add_check_norm)(Poly& z, const Poly& y, std::int32_t bound);
    // r = freeze(w - cs2); checks ||LowBits(r)||inf < gamma2 - beta.
    std::uint32_t (*sub_check_lowbits)(Poly& r, const Poly& w, const Poly& cs2);
    // With c = reduce32(ct0): h = MakeHint(-c, r + c) for r in [0, q); adds the number of ones to
    // `ones`; checks ||c||inf < gamma2.
    std::uint32_t (*make_hint)(Poly& h, const Poly& r, const Poly& ct0, std::uint32_t& ones);
    // Verification (public data): checks ||a||inf < bound.
    std::uint32_t (*check_norm)(const Poly& a, std::int32_t bound);
    // a = reduce32(a - b).
    void (*sub_reduce)(Poly& a, const Poly& b);
    // a = a * 2^d.
    void (*shift_d)(Poly& a);
    // w1 = UseHint(h, caddq(w)); w1 may be w.
    void (*use_hint)(Poly& w1, const Poly& w, const Poly& h);

    // Polynomial encodings (FIPS 204 section 7.2), see packing.hpp: t1 (10 bits), s (4 bits of
    // eta - s), t0 (13 bits of 2^12 - t0), z (20 bits of gamma1 - z), w1 (4 bits).
    void (*pack_t1)(std::uint8_t out[POLY_T1_BYTES], const Poly& t1);
    void (*unpack_t1)(Poly& t1, const std::uint8_t in[POLY_T1_BYTES]);
    void (*pack_eta)(std::uint8_t out[POLY_ETA_BYTES], const Poly& s);
    // Bit 31 of the result is set when some nibble exceeds 2 eta.
    std::uint32_t (*unpack_eta)(Poly& s, const std::uint8_t in[POLY_ETA_BYTES]);
    void (*pack_t0)(std::uint8_t out[POLY_T0_BYTES], const Poly& t0);
    void (*unpack_t0)(Poly& t0, const std::uint8_t in[POLY_T0_BYTES]);
    void (*pack_z)(std::uint8_t out[POLY_Z_BYTES], const Poly& z);
    void (*unpack_z)(Poly& z, const std::uint8_t in[POLY_Z_BYTES]);
    void (*pack_w1)(std::uint8_t out[POLY_W1_BYTES], const Poly& w1);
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
