/*
 * Implements Ed25519 signing keys on libsodium and converts them to and from the libp2p key
 * protobufs. Public keys of any type round-trip through the generated PublicKey message, but only
 * Ed25519 ones verify. Private keys are written as a fixed 68-byte layout. They are read back
 * through the generated PrivateKey message, which must hold a seed whose derived public key
 * matches the stored one.
 */
#include "libp2p/src/keys.hpp"

#include <sodium.h>

#include "libp2p/proto/keys.pb.h"

namespace libp2p {

// Values cast from the wire can lie outside the enum; those fall through to "unknown".
const char* to_string(KeyType t) {
    switch (t) {
        case KeyType::RSA: return "RSA";
        case KeyType::Ed25519: return "Ed25519";
        case KeyType::Secp256k1: return "Secp256k1";
        case KeyType::ECDSA: return "ECDSA";
    }
    return "unknown";
}

pelun::Bytes PublicKey::to_protobuf() const {
    pb::PublicKey m;
    m.set_type(static_cast<pb::KeyType>(type));
    m.set_data(data.data(), data.size());
    std::string s = m.SerializePartialAsString();
    return pelun::Bytes(s.begin(), s.end());
}

// The key type is not checked against the enum, so an unknown type number is kept as it is.
pelun::Result<PublicKey, std::string> PublicKey::from_protobuf(pelun::ByteView pb) {
    pb::PublicKey m;
    if (!m.ParsePartialFromArray(pb.data(), static_cast<int>(pb.size())))
        return pelun::Err{std::string("malformed public key protobuf")};
    if (!m.has_type() || !m.has_data()) return pelun::Err{std::string("public key protobuf lacks a field")};
    PublicKey k;
    k.type = static_cast<KeyType>(m.type());
    k.data.assign(m.data().begin(), m.data().end());
    return k;
}

bool PublicKey::verify(pelun::ByteView message, pelun::ByteView signature) const {
    if (type != KeyType::Ed25519 || data.size() != 32 || signature.size() != 64) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), data.data()) == 0;
}

// The seed is taken as 32 bytes; libsodium derives both the public key and its 64-byte secret key
// from it.
Ed25519Keypair Ed25519Keypair::from_seed(pelun::ByteView seed32) {
    Ed25519Keypair k;
    k.seed_ = pelun::SecretBytes(seed32);
    k.expanded_ = pelun::SecretBytes(64);
    crypto_sign_seed_keypair(k.public_.data(), k.expanded_.data(), k.seed_.data());
    return k;
}

Ed25519Keypair Ed25519Keypair::generate() {
    pelun::SecretBytes seed(32);
    randombytes_buf(seed.data(), seed.size());
    return from_seed(seed.view());
}

std::array<std::uint8_t, 64> Ed25519Keypair::sign(pelun::ByteView message) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
    return sig;
}

// After a fixed four-byte header, bytes 4 to 35 carry the seed and bytes 36 to 67 the public key.
pelun::SecretBytes Ed25519Keypair::to_private_protobuf() const {
    pelun::SecretBytes out(68);
    out[0] = 0x08;
    out[1] = 0x01;
    out[2] = 0x12;
    out[3] = 0x40;
    for (int i = 0; i < 32; ++i) out[4 + i] = seed_[i];
    for (int i = 0; i < 32; ++i) out[36 + i] = public_[i];
    return out;
}

pelun::Result<Ed25519Keypair, std::string> decode_private_key(pelun::ByteView pb) {
    pb::PrivateKey m;
    // Declared after m, so it is destroyed first on every return path and zeroes the parsed key
    // bytes while m still exists.
    struct Wipe {
        pb::PrivateKey& m;
        ~Wipe() {
            if (m.has_data()) sodium_memzero(m.mutable_data()->data(), m.data().size());
        }
    } wipe{m};
    if (!m.ParsePartialFromArray(pb.data(), static_cast<int>(pb.size())))
        return pelun::Err{std::string("malformed private key protobuf")};
    auto type = static_cast<KeyType>(m.type());  // absent or unknown values read as RSA
    if (type != KeyType::Ed25519)
        return pelun::Err{std::string("unsupported key type ") + to_string(type)};
    const std::string& d = m.data();
    if (d.size() != 64)
        return pelun::Err{"Ed25519 key data must be 64 bytes, got " + std::to_string(d.size())};
    auto* p = reinterpret_cast<const std::uint8_t*>(d.data());
    // The stored public half is checked as a curve point. The seed is then re-derived and its
    // public key compared with sodium_memcmp, so key data whose two halves disagree is refused.
    if (crypto_core_ed25519_is_valid_point(p + 32) != 1)
        return pelun::Err{std::string("Ed25519 public half is not a valid point")};
    Ed25519Keypair k = Ed25519Keypair::from_seed(pelun::ByteView(p, 32));
    if (sodium_memcmp(k.public_bytes().data(), p + 32, 32) != 0)
        return pelun::Err{std::string("Ed25519 public half does not match the secret key")};
    return k;
}

}  // namespace libp2p
