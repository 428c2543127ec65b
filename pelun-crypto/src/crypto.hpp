// The hybrid signature scheme: every key and signature of the system is an ML-DSA-65 half and a
// Falcon-1024 half over the same 32-byte digest, carried in a 4-byte suite envelope
// (7E 3A, then the suite id as u16 little-endian: 1 = ML-DSA-65 + Falcon-1024, 2 = ML-DSA-65 only).
// Pure functions, no I/O; randomness comes through the random-bytes hook.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "common/src/secret.hpp"

namespace pelun_crypto::crypto {

using pelun::ByteView;
using pelun::Bytes;
using pelun::Hash32;

inline constexpr std::uint8_t ENVELOPE_MAGIC[2] = {0x7E, 0x3A};
inline constexpr std::uint16_t SUITE_HYBRID = 1;
inline constexpr std::uint16_t SUITE_MLDSA65_ONLY = 2;
inline constexpr std::size_t ENVELOPE_BYTES = 4;
inline constexpr std::size_t MLDSA65_PUBLIC_KEY_BYTES = 1952;
inline constexpr std::size_t MLDSA65_SECRET_KEY_BYTES = 4032;
inline constexpr std::size_t MLDSA65_SIGNATURE_BYTES = 3309;
inline constexpr std::size_t FALCON_PUBLIC_KEY_BYTES = 1793;
inline constexpr std::size_t FALCON_SECRET_KEY_BYTES = 2305;
inline constexpr std::size_t FALCON_MAX_SIGNATURE_BYTES = 1462;
// A suite-1 public key body: ML-DSA-65 key then Falcon-1024 key.
inline constexpr std::size_t HYBRID_PUBLIC_KEY_BODY_BYTES = MLDSA65_PUBLIC_KEY_BYTES + FALCON_PUBLIC_KEY_BYTES;

// The error of signing, in this declared order.
struct CryptoError {
    enum class Kind { InvalidKey, SignFailed, VerifyFailed };
    Kind kind;
    std::string text;  // empty for VerifyFailed

    static CryptoError invalid_key(std::string t) { return {Kind::InvalidKey, std::move(t)}; }
    static CryptoError sign_failed(std::string t) { return {Kind::SignFailed, std::move(t)}; }
    static CryptoError verify_failed() { return {Kind::VerifyFailed, {}}; }
    bool operator==(const CryptoError&) const = default;
};

// Diagnostic form: InvalidKey("…"), SignFailed("…"), VerifyFailed.
std::string debug_string(const CryptoError& e);

// A fresh suite-1 key pair: (public key, 3,749 bytes; secret key, 6,341 bytes), both enveloped
// 7E 3A 01 00. ML-DSA-65 is generated first, then Falcon-1024.
std::pair<Bytes, pelun::SecretBytes> generate_keypair();

// The enveloped signature of msg under an enveloped secret key (suite 1 or 2).
pelun::Result<Bytes, CryptoError> sign(ByteView secret_key, const Hash32& msg);

// True when sig is a valid signature of msg under public_key; never fails otherwise. A suite-1
// key may be given raw (its 3,745-byte body); a signature without envelope is taken as suite 1.
bool verify(ByteView public_key, const Hash32& msg, ByteView sig);

// ML-DSA-65 verification of a bare 1,952-byte key and 3,309-byte signature (empty context).
bool verify_mldsa65_only(ByteView public_key, const Hash32& msg, ByteView sig);

namespace falcon {
// The bare Falcon-1024 signature (at most 1,462 bytes) of msg under a 2,305-byte secret key.
pelun::Result<Bytes, CryptoError> sign(ByteView secret_key, const Hash32& msg);
}  // namespace falcon

}  // namespace pelun_crypto::crypto
