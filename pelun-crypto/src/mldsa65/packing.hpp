// Byte encodings of FIPS 204 section 7.2: keys, signatures and w1.
#pragma once
#include <cstdint>

#include "pelun-crypto/src/mldsa65/dispatch.hpp"
#include "pelun-crypto/src/mldsa65/poly.hpp"

namespace pelun_crypto::mldsa65 {

// The key, signature and w1 encodings below go through the polynomial encoders of a backend.

// pkEncode / pkDecode (Algorithms 22, 23); t1 coefficients in [0, 2^10).
void pack_pk(const Backend& be, std::uint8_t pk[PK_BYTES], const std::uint8_t rho[32], const PolyVecK& t1);
void unpack_pk(const Backend& be, std::uint8_t rho[32], PolyVecK& t1, const std::uint8_t pk[PK_BYTES]);

// skEncode / skDecode (Algorithms 24, 25). unpack_sk returns all-ones when every s1/s2 nibble is
// at most 2 eta (a well-formed key), zero otherwise, without branching on the key.
void pack_sk(const Backend& be, std::uint8_t sk[SK_BYTES], const std::uint8_t rho[32], const std::uint8_t key[32],
             const std::uint8_t tr[64], const PolyVecL& s1, const PolyVecK& s2, const PolyVecK& t0);
std::uint32_t unpack_sk(const Backend& be, std::uint8_t rho[32], std::uint8_t key[32], std::uint8_t tr[64], PolyVecL& s1, PolyVecK& s2,
                        PolyVecK& t0, const std::uint8_t sk[SK_BYTES]);

// sigEncode / sigDecode (Algorithms 26, 27). z centred in (-gamma1, gamma1]; h entries 0/1 with at
// most omega ones. unpack_sig is false when the hint encoding is malformed.
void pack_sig(const Backend& be, std::uint8_t sig[SIG_BYTES], const std::uint8_t ctilde[CTILDE_BYTES], const PolyVecL& z,
              const PolyVecK& h);
bool unpack_sig(const Backend& be, std::uint8_t ctilde[CTILDE_BYTES], PolyVecL& z, PolyVecK& h, const std::uint8_t sig[SIG_BYTES]);

// w1Encode (Algorithm 28): 4 bits per coefficient in [0, 16).
void pack_w1(const Backend& be, std::uint8_t out[K * POLY_W1_BYTES], const PolyVecK& w1);

namespace portable {
// One polynomial each, as the Backend members of the same names describe.
void pack_t1(std::uint8_t out[POLY_T1_BYTES], const Poly& t1);
void unpack_t1(Poly& t1, const std::uint8_t in[POLY_T1_BYTES]);
void pack_eta(std::uint8_t out[POLY_ETA_BYTES], const Poly& s);
std::uint32_t unpack_eta(Poly& s, const std::uint8_t in[POLY_ETA_BYTES]);
void pack_t0(std::uint8_t out[POLY_T0_BYTES], const Poly& t0);
void unpack_t0(Poly& t0, const std::uint8_t in[POLY_T0_BYTES]);
void pack_z(std::uint8_t out[POLY_Z_BYTES], const Poly& z);
void pack_w1(std::uint8_t out[POLY_W1_BYTES], const Poly& w1);
}  // namespace portable

}  // namespace pelun_crypto::mldsa65
