// The little of libp2p peer identities that gossip signing needs: Ed25519 keys and their peer ids.
// Peer ids are the binary multihash form (identity multihash of the protobuf-encoded public key).
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "common/src/bytes.hpp"

namespace libp2p::gossipsub {

using PeerId = pelun::Bytes;  // binary multihash
using Ed25519Public = std::array<std::uint8_t, 32>;

// Protobuf PublicKey { Type = Ed25519, Data = key } (36 bytes).
pelun::Bytes encode_ed25519_public_key(const Ed25519Public& pk);
// Inverse of encode_ed25519_public_key; none for any other key type or shape.
std::optional<Ed25519Public> decode_ed25519_public_key(pelun::ByteView b);

// Identity multihash of the encoded public key.
PeerId peer_id_from_ed25519(const Ed25519Public& pk);
// The Ed25519 key inlined in an identity-multihash peer id; none when the id hashes its key.
std::optional<Ed25519Public> ed25519_from_peer_id(pelun::ByteView id);

// Ed25519 signing key (libsodium's 64-byte secret form); wiped when destroyed.
class SigningKey {
public:
    static SigningKey from_seed(const std::array<std::uint8_t, 32>& seed);
    static SigningKey generate();
    SigningKey(const SigningKey&);
    SigningKey& operator=(const SigningKey&);
    ~SigningKey();

    const Ed25519Public& public_key() const { return pk_; }
    PeerId peer_id() const { return peer_id_from_ed25519(pk_); }
    std::array<std::uint8_t, 64> sign(pelun::ByteView msg) const;

private:
    SigningKey() = default;
    std::array<std::uint8_t, 64> sk_{};
    Ed25519Public pk_{};
};

bool ed25519_verify(const Ed25519Public& pk, pelun::ByteView msg, pelun::ByteView sig);

}  // namespace libp2p::gossipsub
