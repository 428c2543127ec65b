/*
 * Runs the Noise XX handshake with X25519, ChaCha20-Poly1305 and SHA-256 from libsodium.
 * HandshakeState keeps the handshake hash h_, the chaining key ck_ and the cipher cs_, plus step_,
 * the number of messages done. Calls must alternate by role: the initiator writes, reads, writes,
 * and the responder reads, writes, reads; any other order fails as out of turn. Every DH result
 * goes through mix_key, which rekeys cs_, and everything sent is mixed into h_, which is the
 * associated data for the next encryption. After the third message, split turns ck_ into the two
 * transport CipherStates.
 */
#include "libp2p/src/noise_state.hpp"

#include <sodium.h>

#include <cstring>

namespace libp2p::noise {

using pelun::Bytes;
using pelun::ByteView;
using pelun::Err;

// secret32 must hold 32 bytes; the public key is the base-point multiple of the copied secret.
X25519Keypair X25519Keypair::from_secret(ByteView secret32) {
    X25519Keypair k;
    k.secret = pelun::SecretBytes(secret32);
    crypto_scalarmult_base(k.pub.data(), k.secret.data());
    return k;
}

X25519Keypair X25519Keypair::generate() {
    pelun::SecretBytes s(32);
    randombytes_buf(s.data(), s.size());
    return from_secret(s.view());
}

namespace {
// The libsodium state holds key material, so it is wiped after the tag is written.
void hmac(ByteView key, ByteView data, std::uint8_t out[32]) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, data.data(), data.size());
    crypto_auth_hmacsha256_final(&st, out);
    sodium_memzero(&st, sizeof st);
}
}  // namespace

// temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01), out2 = HMAC(temp, out1||0x02), out3 = HMAC(temp,
// out2||0x03). All three are always computed; mix_key and split use the first two. in is 33 bytes
// to hold a previous output plus its counter byte.
std::array<std::array<std::uint8_t, 32>, 3> hkdf(ByteView ck, ByteView ikm) {
    std::array<std::array<std::uint8_t, 32>, 3> out{};
    std::uint8_t temp[32];
    hmac(ck, ikm, temp);
    std::uint8_t in[33];
    in[0] = 1;
    hmac(ByteView(temp, 32), ByteView(in, 1), out[0].data());
    std::memcpy(in, out[0].data(), 32);
    in[32] = 2;
    hmac(ByteView(temp, 32), ByteView(in, 33), out[1].data());
    std::memcpy(in, out[1].data(), 32);
    in[32] = 3;
    hmac(ByteView(temp, 32), ByteView(in, 33), out[2].data());
    sodium_memzero(temp, sizeof temp);
    sodium_memzero(in, sizeof in);
    return out;
}

// For example, n = 1 gives 00 00 00 00 01 00 00 00 00 00 00 00.
static void make_nonce(std::uint64_t n, std::uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

Bytes CipherState::encrypt(ByteView ad, ByteView pt) {
    // Before any key is set, the plaintext passes through unchanged. That is how the payload of
    // message 1 travels in the clear.
    if (!has_key()) return Bytes(pt.begin(), pt.end());
    Bytes out(pt.size() + kTagSize);
    encrypt_to(ad, pt, out.data());
    return out;
}

void CipherState::encrypt_to(ByteView ad, ByteView pt, std::uint8_t* out) {
    if (!has_key()) {
        if (!pt.empty()) std::memcpy(out, pt.data(), pt.size());
        return;
    }
    std::uint8_t nonce[12];
    // The nonce is used and then incremented, so successive encryptions under one key get distinct
    // nonces.
    make_nonce(n_++, nonce);
    unsigned long long len = 0;
    // This writes the ciphertext, the same length as pt, followed by the 16-byte tag into out. The
    // length output is not used.
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, pt.data(), pt.size(), ad.data(), ad.size(), nullptr, nonce,
                                              k_.data());
}

std::optional<Bytes> CipherState::decrypt(ByteView ad, ByteView ct) {
    if (!has_key()) return Bytes(ct.begin(), ct.end());
    // Anything shorter than the tag cannot authenticate, so it is rejected before decryption.
    if (ct.size() < kTagSize) return std::nullopt;
    Bytes out(ct.size() - kTagSize);
    std::uint8_t nonce[12];
    make_nonce(n_, nonce);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ct.data(), ct.size(), ad.data(), ad.size(),
                                                  nonce, k_.data()) != 0)
        return std::nullopt;
    // The nonce advances only after successful authentication.
    ++n_;
    return out;
}

HandshakeState::HandshakeState(bool initiator, X25519Keypair s, std::optional<X25519Keypair> e)
    : initiator_(initiator), s_(std::move(s)), e_(e ? std::move(*e) : X25519Keypair::generate()) {
    // The name is exactly 32 bytes, so it becomes the initial h without hashing, and ck starts
    // equal to h.
    static_assert(sizeof(kProtocolName) - 1 == 32);
    std::memcpy(h_.data(), kProtocolName, 32);  // a 32-byte name is used as h directly
    ck_ = pelun::SecretBytes(h_.data(), 32);
    // Mixing the empty prologue still changes h. Both peers must mix the same prologue, or every
    // later decryption fails.
    mix_hash({});  // empty prologue
}

void HandshakeState::mix_hash(ByteView data) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, h_.data(), 32);
    crypto_hash_sha256_update(&st, data.data(), data.size());
    crypto_hash_sha256_final(&st, h_.data());
}

// The first HKDF output becomes the new chaining key. The second keys cs_ with its nonce reset to
// 0.
void HandshakeState::mix_key(ByteView ikm) {
    auto o = hkdf(ck_.view(), ikm);
    ck_ = pelun::SecretBytes(o[0].data(), 32);
    cs_.init(ByteView(o[1].data(), 32));
    pelun::wipe_object(o);
}

Bytes HandshakeState::encrypt_and_hash(ByteView pt) {
    // The associated data is the current h_, and h_ then absorbs the ciphertext. Before a key
    // exists, that ciphertext is simply the plaintext.
    Bytes ct = cs_.encrypt(h_, pt);
    mix_hash(ct);
    return ct;
}

std::optional<Bytes> HandshakeState::decrypt_and_hash(ByteView ct) {
    auto pt = cs_.decrypt(h_, ct);
    // h_ changes only on success, so a failed decryption leaves the transcript hash as it was.
    if (pt) mix_hash(ct);
    return pt;
}

bool HandshakeState::dh(const X25519Keypair& local, const std::array<std::uint8_t, 32>& remote, pelun::SecretBytes& out) {
    // out is replaced with a fresh 32-byte buffer on every call.
    out = pelun::SecretBytes(32);
    return crypto_scalarmult(out.data(), local.secret.data(), remote.data()) == 0;  // refuses low-order points
}

pelun::Result<Bytes, std::string> HandshakeState::write_message(ByteView payload) {
    Bytes msg;
    pelun::SecretBytes shared;
    // Message 1 has no key yet, so both e and the payload are sent in the clear.
    if (initiator_ && step_ == 0) {  // -> e
        pelun::put_raw(msg, e_.pub);
        mix_hash(e_.pub);
    } else if (!initiator_ && step_ == 1) {  // <- e, ee, s, es
        pelun::put_raw(msg, e_.pub);
        mix_hash(e_.pub);
        if (!dh(e_, re_, shared)) return Err{std::string("noise: invalid remote ephemeral key")};
        mix_key(shared.view());
        pelun::put_raw(msg, encrypt_and_hash(s_.pub));
        if (!dh(s_, re_, shared)) return Err{std::string("noise: invalid remote ephemeral key")};
        mix_key(shared.view());
    } else if (initiator_ && step_ == 2) {  // -> s, se
        pelun::put_raw(msg, encrypt_and_hash(s_.pub));
        if (!dh(s_, re_, shared)) return Err{std::string("noise: invalid remote ephemeral key")};
        mix_key(shared.view());
    } else {
        return Err{std::string("noise: handshake message out of turn")};
    }
    pelun::put_raw(msg, encrypt_and_hash(payload));
    // The size limit is checked only after the whole message is built.
    if (msg.size() > kMaxMessage) return Err{std::string("noise: handshake message too long")};
    ++step_;
    return msg;
}

pelun::Result<Bytes, std::string> HandshakeState::read_message(ByteView msg) {
    pelun::SecretBytes shared;
    std::size_t pos = 0;
    // need tests the bytes left from pos.
    auto need = [&](std::size_t n) { return msg.size() - pos >= n; };
    if (!initiator_ && step_ == 0) {  // -> e
        if (!need(32)) return Err{std::string("noise: handshake message 1 too short")};
        std::memcpy(re_.data(), msg.data(), 32);
        pos = 32;
        mix_hash(re_);
    } else if (initiator_ && step_ == 1) {  // <- e, ee, s, es
        // The minimum is the ephemeral, the encrypted static key and its tag. The payload's own
        // tag is checked by decrypt.
        if (!need(32 + 32 + kTagSize)) return Err{std::string("noise: handshake message 2 too short")};
        std::memcpy(re_.data(), msg.data(), 32);
        pos = 32;
        mix_hash(re_);
        if (!dh(e_, re_, shared)) return Err{std::string("noise: invalid remote ephemeral key")};
        mix_key(shared.view());
        auto s = decrypt_and_hash(msg.subspan(pos, 32 + kTagSize));
        if (!s) return Err{std::string("noise: cannot decrypt the remote static key")};
        pos += 32 + kTagSize;
        std::memcpy(rs_.data(), s->data(), 32);
        // es on the initiator side is DH(own ephemeral, responder static).
        if (!dh(e_, rs_, shared)) return Err{std::string("noise: invalid remote static key")};
        mix_key(shared.view());
    } else if (!initiator_ && step_ == 2) {  // -> s, se
        if (!need(32 + kTagSize)) return Err{std::string("noise: handshake message 3 too short")};
        auto s = decrypt_and_hash(msg.subspan(0, 32 + kTagSize));
        if (!s) return Err{std::string("noise: cannot decrypt the remote static key")};
        pos = 32 + kTagSize;
        std::memcpy(rs_.data(), s->data(), 32);
        if (!dh(e_, rs_, shared)) return Err{std::string("noise: invalid remote static key")};
        mix_key(shared.view());
    } else {
        return Err{std::string("noise: handshake message out of turn")};
    }
    // Whatever follows is the payload. In message 1 no key exists, so it is returned as received.
    auto payload = decrypt_and_hash(msg.subspan(pos));
    if (!payload) return Err{std::string("noise: cannot decrypt the handshake payload")};
    ++step_;
    return std::move(*payload);
}

// The first key carries initiator-to-responder traffic and the second the reverse. The responder
// swaps them so both sides get (send, receive).
std::pair<CipherState, CipherState> HandshakeState::split() {
    auto o = hkdf(ck_.view(), {});
    CipherState c1, c2;
    c1.init(ByteView(o[0].data(), 32));
    c2.init(ByteView(o[1].data(), 32));
    pelun::wipe_object(o);
    if (initiator_) return {std::move(c1), std::move(c2)};
    return {std::move(c2), std::move(c1)};
}

}  // namespace libp2p::noise
