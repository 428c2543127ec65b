// ML-DSA-65 (FIPS 204): key generation, hedged signing and verification, pure mode with a context
// string, plus the internal interfaces (M' given, or mu given) used by known-answer tests.
//
// Randomness (the key-generation seed xi and the signing nonce rnd) is drawn through the
// random-bytes hook korvane_random_bytes. Secret intermediates are wiped; key generation and
// signing do not branch on or index memory by secret data (only the rejection decision of the
// signing loop, the rejection pattern of the secret-vector sampler and each attempt's challenge
// are treated as public).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/src/bytes.hpp"
#include "common/src/secret.hpp"
#include "pelun-crypto/src/mldsa65/params.hpp"

namespace pelun_crypto::mldsa65 {

constexpr std::size_t PUBLIC_KEY_BYTES = 1952, SECRET_KEY_BYTES = 4032, SIGNATURE_BYTES = 3309;
constexpr std::size_t MAX_CONTEXT_BYTES = 255;

struct KeyPair {
    pelun::Bytes pk;
    pelun::SecretBytes sk;
};

// ML-DSA.KeyGen (Algorithm 1): xi is drawn through the random-bytes hook.
KeyPair keygen();
// ML-DSA.KeyGen_internal (Algorithm 6).
KeyPair keygen_internal(const std::uint8_t xi[32]);

// ML-DSA.Sign (Algorithm 2), hedged: rnd is drawn through the random-bytes hook. None when sk is
// not a well-formed 4,032-byte expanded secret key or ctx is longer than 255 bytes.
std::optional<pelun::Bytes> sign(pelun::ByteView sk, pelun::ByteView msg, pelun::ByteView ctx = {});
// ML-DSA.Verify (Algorithm 3); false for a context longer than 255 bytes or any malformed input.
bool verify(pelun::ByteView pk, pelun::ByteView msg, pelun::ByteView sig, pelun::ByteView ctx = {});

// ML-DSA.Sign_internal (Algorithm 7) over the formatted message M' with the given 32-byte rnd
// (all zero for the deterministic variant).
std::optional<pelun::Bytes> sign_internal(pelun::ByteView sk, pelun::ByteView m_prime, const std::uint8_t rnd[32]);
// Sign_internal from a precomputed mu = H(tr || M', 64).
std::optional<pelun::Bytes> sign_mu(pelun::ByteView sk, const std::uint8_t mu[64], const std::uint8_t rnd[32]);
// ML-DSA.Verify_internal (Algorithm 8) over M'.
bool verify_internal(pelun::ByteView pk, pelun::ByteView m_prime, pelun::ByteView sig);
// Verify_internal from a precomputed mu.
bool verify_mu(pelun::ByteView pk, const std::uint8_t mu[64], pelun::ByteView sig);

// mu = H(H(pk, 64) || 0 || len(ctx) || ctx || msg, 64); none for a context longer than 255 bytes.
std::optional<std::array<std::uint8_t, 64>> compute_mu(pelun::ByteView pk, pelun::ByteView msg, pelun::ByteView ctx = {});

}  // namespace pelun_crypto::mldsa65
