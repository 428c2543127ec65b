// The Noise XX handshake state machine ("Noise_XX_25519_ChaChaPoly_SHA256"): symmetric state,
// cipher states and the three handshake messages, independent of any transport.
#pragma once
#include <array>
#include <optional>
#include <string>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "common/src/secret.hpp"

namespace libp2p::noise {

inline constexpr char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kTagSize = 16;

struct X25519Keypair {
    pelun::SecretBytes secret;  // 32 bytes
    std::array<std::uint8_t, 32> pub{};
    static X25519Keypair generate();
    static X25519Keypair from_secret(pelun::ByteView secret32);
};

// HKDF of the Noise framework with HMAC-SHA256: two or three 32-byte outputs.
std::array<std::array<std::uint8_t, 32>, 3> hkdf(pelun::ByteView chaining_key, pelun::ByteView ikm);

class CipherState {
public:
    bool has_key() const { return !k_.empty(); }
    void init(pelun::ByteView key) { k_ = pelun::SecretBytes(key); n_ = 0; }
    // ChaCha20-Poly1305 (IETF) with the nonce 4 zero bytes || n as 64-bit little-endian.
    pelun::Bytes encrypt(pelun::ByteView ad, pelun::ByteView plaintext);
    // The same into `out`, which has room for the plaintext and the tag (the plaintext alone
    // while there is no key).
    void encrypt_to(pelun::ByteView ad, pelun::ByteView plaintext, std::uint8_t* out);
    std::optional<pelun::Bytes> decrypt(pelun::ByteView ad, pelun::ByteView ciphertext);
    std::uint64_t nonce() const { return n_; }

private:
    pelun::SecretBytes k_;
    std::uint64_t n_ = 0;
};

class HandshakeState {
public:
    // `ephemeral` is for known-answer tests only; normally a fresh key is drawn.
    HandshakeState(bool initiator, X25519Keypair static_key, std::optional<X25519Keypair> ephemeral = std::nullopt);

    // Next handshake message carrying `payload` (initiator: messages 1 and 3; responder: 2).
    pelun::Result<pelun::Bytes, std::string> write_message(pelun::ByteView payload);
    // Reads the peer's next message and returns its payload.
    pelun::Result<pelun::Bytes, std::string> read_message(pelun::ByteView message);

    bool complete() const { return step_ == 3; }
    const std::array<std::uint8_t, 32>& remote_static() const { return rs_; }
    const std::array<std::uint8_t, 32>& handshake_hash() const { return h_; }
    // After completion: (sending, receiving) cipher states for this side.
    std::pair<CipherState, CipherState> split();

private:
    void mix_hash(pelun::ByteView data);
    void mix_key(pelun::ByteView ikm);
    pelun::Bytes encrypt_and_hash(pelun::ByteView pt);
    std::optional<pelun::Bytes> decrypt_and_hash(pelun::ByteView ct);
    bool dh(const X25519Keypair& local, const std::array<std::uint8_t, 32>& remote, pelun::SecretBytes& out);

    bool initiator_;
    int step_ = 0;  // messages done
    X25519Keypair s_, e_;
    std::array<std::uint8_t, 32> rs_{}, re_{};
    std::array<std::uint8_t, 32> h_{};
    pelun::SecretBytes ck_;
    CipherState cs_;
};

}  // namespace libp2p::noise
