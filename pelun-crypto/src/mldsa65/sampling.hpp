// The samplers of FIPS 204 section 7.3: ExpandA, ExpandS, ExpandMask and SampleInBall, with the
// rejection steps shared by the portable and the AVX2 (four-way Keccak) implementations.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pelun-crypto/src/mldsa65/poly.hpp"

namespace pelun_crypto::mldsa65 {

// SHAKE128 blocks squeezed up front per polynomial of A (5 * 168 bytes, 280 candidates).
constexpr std::size_t EXPAND_A_BLOCKS = 5;
// SHAKE256 blocks of ExpandMask: 640 bytes per polynomial fit in 5 * 136.
constexpr std::size_t EXPAND_MASK_BLOCKS = 5;
// SHAKE256 blocks squeezed up front per polynomial of ExpandS.
constexpr std::size_t EXPAND_S_BLOCKS = 2;

// RejNTTPoly's step (Algorithm 30/14): appends coefficients from 3-byte groups of buf to
// out[ctr..N); returns the new count.
unsigned rej_uniform(std::int32_t* out, unsigned ctr, const std::uint8_t* buf, std::size_t len);
// RejBoundedPoly's step (Algorithm 31/15) for eta = 4; the per-nibble acceptance is declassified
// (which nibbles are rejected says nothing about the accepted ones).
unsigned rej_eta(std::int32_t* out, unsigned ctr, const std::uint8_t* buf, std::size_t len);
// BitUnpack(., gamma1 - 1, gamma1) of 640 bytes (FIPS 204 Algorithm 19).
void unpack_z(Poly& z, const std::uint8_t* buf);

// The 34-byte SHAKE128 input of A[r][s] and the 66-byte SHAKE256 inputs of ExpandS/ExpandMask.
inline void expand_a_seed(std::uint8_t out[34], const std::uint8_t rho[32], int r, int s) {
    for (int i = 0; i < 32; ++i) out[i] = rho[i];
    out[32] = static_cast<std::uint8_t>(s);
    out[33] = static_cast<std::uint8_t>(r);
}
inline void seed_with_nonce(std::uint8_t out[66], const std::uint8_t seed[64], std::uint16_t nonce) {
    for (int i = 0; i < 64; ++i) out[i] = seed[i];
    out[64] = static_cast<std::uint8_t>(nonce);
    out[65] = static_cast<std::uint8_t>(nonce >> 8);
}

// Mask polynomials drawn ahead of need: the AVX2 ExpandMask draws four nonces at a time, and
// keeps those past the current attempt for the next one. Empty (count 0) at the start of signing.
struct MaskSpare {
    Poly poly[3];
    std::uint16_t first;  // nonce of poly[0]
    unsigned count;
};

namespace portable {
void expand_a(PolyMatrix& a, const std::uint8_t rho[32]);
void expand_s(PolyVecL& s1, PolyVecK& s2, const std::uint8_t rhoprime[64]);
void expand_mask(PolyVecL& y, const std::uint8_t rhopp[64], std::uint16_t kappa, MaskSpare& spare);
}  // namespace portable

// SampleInBall (Algorithm 29): c with TAU coefficients +-1. The challenge seed is public.
void sample_in_ball(Poly& c, const std::uint8_t ctilde[CTILDE_BYTES]);

}  // namespace pelun_crypto::mldsa65
