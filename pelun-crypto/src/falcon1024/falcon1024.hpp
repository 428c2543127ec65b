// Falcon-1024 (round-3 encodings): key generation, detached signatures and verification.
//   public key  0x0A ‖ h (1024 × 14 bits)                              1,793 bytes
//   secret key  0x5A ‖ f (5 bits each) ‖ g (5 bits) ‖ F (8 bits)         2,305 bytes
//   signature   0x3A ‖ nonce (40) ‖ compressed s2                        at most 1,462 bytes
// Randomness comes from the random-bytes hook: 48 bytes for a key pair; 40 bytes (nonce) and then
// 48 bytes (sampler seed) for each signature.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/src/bytes.hpp"
#include "common/src/secret.hpp"

namespace pelun_crypto::falcon1024 {

using pelun::ByteView;
using pelun::Bytes;

inline constexpr std::size_t PUBLIC_KEY_BYTES = 1793;
inline constexpr std::size_t SECRET_KEY_BYTES = 2305;
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 1462;
// The fixed-length form of a signature: the compressed s2 followed by zero bytes up to this length.
inline constexpr std::size_t PADDED_SIGNATURE_BYTES = 1280;
inline constexpr std::size_t NONCE_BYTES = 40;
inline constexpr std::size_t SEED_BYTES = 48;

struct KeyPair {
    Bytes pk;
    pelun::SecretBytes sk;
};

// A fresh key pair from 48 bytes of the random-bytes hook.
KeyPair keygen();
// The key pair derived from a 48-byte seed (what the hook would have supplied).
KeyPair keygen_internal(const std::uint8_t seed[SEED_BYTES]);

// A detached signature (compressed form) with nonce and sampler seed drawn from the hook, or none
// when the secret key does not decode.
std::optional<Bytes> sign(ByteView sk, ByteView msg);
// The same with the nonce and the sampler seed given.
std::optional<Bytes> sign_internal(ByteView sk, ByteView msg, const std::uint8_t nonce[NONCE_BYTES],
                                   const std::uint8_t seed[SEED_BYTES]);

// True when sig is a valid signature of msg under pk: the compressed form of exact length, or the
// 1,280-byte padded form; every other encoding is refused.
bool verify(ByteView pk, ByteView msg, ByteView sig);

// A secret key expanded for signing (basis in FFT form and the normalised LDL tree). Expanding
// costs about half a signature; sign() keeps the last expanded key of each thread.
class ExpandedKey;
struct ExpandedKeyDeleter {
    void operator()(ExpandedKey* k) const;
};
using ExpandedKeyPtr = std::unique_ptr<ExpandedKey, ExpandedKeyDeleter>;
ExpandedKeyPtr expand_secret_key(ByteView sk);
Bytes sign_expanded(const ExpandedKey& key, ByteView msg, const std::uint8_t nonce[NONCE_BYTES],
                    const std::uint8_t seed[SEED_BYTES]);

}  // namespace pelun_crypto::falcon1024
