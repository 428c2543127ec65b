/*
 * Maps Ed25519 public keys to and from their 36-byte protobuf encoding and their 38-byte
 * identity-multihash peer ids. It also wraps libsodium key creation, signing and verification.
 * Each path that creates a key or verifies a signature runs sodium_init first, and a failed
 * initialisation aborts the process.
 */
#include "libp2p/src/gossipsub/identity.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace libp2p::gossipsub {

namespace {
constexpr std::uint8_t kKeyPrefix[4] = {0x08, 0x01, 0x12, 0x20};  // Type=Ed25519, Data=32 bytes
constexpr std::uint8_t kIdentityMultihash = 0x00;

void ensure_sodium() {
    if (sodium_init() < 0) {
        std::fputs("FATAL: libsodium initialisation failed\n", stderr);
        std::abort();
    }
}
}  // namespace

pelun::Bytes encode_ed25519_public_key(const Ed25519Public& pk) {
    // Four prefix bytes plus the 32-byte key give 36 bytes.
    pelun::Bytes out(4 + pk.size());
    std::memcpy(out.data(), kKeyPrefix, 4);
    std::memcpy(out.data() + 4, pk.data(), pk.size());
    return out;
}

std::optional<Ed25519Public> decode_ed25519_public_key(pelun::ByteView b) {
    // Any length other than 36, or a different prefix such as another key type, gives none.
    if (b.size() != 36 || std::memcmp(b.data(), kKeyPrefix, 4) != 0) return std::nullopt;
    Ed25519Public pk;
    std::memcpy(pk.data(), b.data() + 4, 32);
    return pk;
}

PeerId peer_id_from_ed25519(const Ed25519Public& pk) {
    pelun::Bytes key = encode_ed25519_public_key(pk);
    // Two header bytes, the code and then length 36, come before the 36-byte key, giving 38 bytes.
    PeerId id(2 + key.size());
    id[0] = kIdentityMultihash;
    id[1] = static_cast<std::uint8_t>(key.size());
    std::memcpy(id.data() + 2, key.data(), key.size());
    return id;
}

std::optional<Ed25519Public> ed25519_from_peer_id(pelun::ByteView id) {
    // Only the identity form with length byte 36 is accepted; a hashed id cannot yield its key.
    if (id.size() != 38 || id[0] != kIdentityMultihash || id[1] != 36) return std::nullopt;
    return decode_ed25519_public_key(id.subspan(2));
}

SigningKey SigningKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
    ensure_sodium();
    SigningKey k;
    crypto_sign_seed_keypair(k.pk_.data(), k.sk_.data(), seed.data());
    return k;
}

SigningKey SigningKey::generate() {
    ensure_sodium();
    SigningKey k;
    crypto_sign_keypair(k.pk_.data(), k.sk_.data());
    return k;
}

SigningKey::SigningKey(const SigningKey& o) : sk_(o.sk_), pk_(o.pk_) {}
SigningKey& SigningKey::operator=(const SigningKey& o) {
    sk_ = o.sk_;
    pk_ = o.pk_;
    return *this;
}
SigningKey::~SigningKey() { sodium_memzero(sk_.data(), sk_.size()); }

// There is no sodium init here: a SigningKey comes only from from_seed, generate or a copy, and
// the first two already ran it.
std::array<std::uint8_t, 64> SigningKey::sign(pelun::ByteView msg) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk_.data());
    return sig;
}

bool ed25519_verify(const Ed25519Public& pk, pelun::ByteView msg, pelun::ByteView sig) {
    ensure_sodium();
    // The length is checked first so that libsodium never reads past a short signature.
    if (sig.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
}

}  // namespace libp2p::gossipsub
