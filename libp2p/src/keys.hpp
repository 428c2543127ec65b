// Ed25519 identity keys and the libp2p key protobufs (PublicKey / PrivateKey messages).
#pragma once
#include <array>
#include <string>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "common/src/secret.hpp"

namespace libp2p {

enum class KeyType : int { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };
const char* to_string(KeyType t);

// A public key of any type as carried on the wire; only Ed25519 can verify.
struct PublicKey {
    KeyType type = KeyType::Ed25519;
    pelun::Bytes data;

    // The deterministic PublicKey protobuf encoding (type, then data).
    pelun::Bytes to_protobuf() const;
    // Error text on malformed bytes; any key type is accepted here.
    static pelun::Result<PublicKey, std::string> from_protobuf(pelun::ByteView pb);
    // False for key types other than Ed25519 and for malformed keys.
    bool verify(pelun::ByteView message, pelun::ByteView signature) const;

    bool operator==(const PublicKey&) const = default;
};

class Ed25519Keypair {
public:
    static Ed25519Keypair generate();
    // From a 32-byte seed; the public key is derived.
    static Ed25519Keypair from_seed(pelun::ByteView seed32);

    const std::array<std::uint8_t, 32>& public_bytes() const { return public_; }
    PublicKey public_key() const { return {KeyType::Ed25519, pelun::Bytes(public_.begin(), public_.end())}; }
    pelun::ByteView seed() const { return seed_.view(); }
    std::array<std::uint8_t, 64> sign(pelun::ByteView message) const;

    // The 68-byte PrivateKey protobuf: 08 01 12 40, seed, public key.
    pelun::SecretBytes to_private_protobuf() const;

private:
    pelun::SecretBytes seed_;        // 32 bytes
    pelun::SecretBytes expanded_;    // libsodium's 64-byte secret key (seed || public)
    std::array<std::uint8_t, 32> public_{};
};

// Reads a PrivateKey protobuf with the usual protobuf rules (fields in any order, last value wins,
// unknown fields skipped, a missing or unknown key type counts as RSA); accepts only Ed25519 whose
// 64 key bytes hold a seed and the public key derived from it.
pelun::Result<Ed25519Keypair, std::string> decode_private_key(pelun::ByteView pb);

}  // namespace libp2p
