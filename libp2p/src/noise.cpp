/*
 * Implements the libp2p Noise secure channel on top of noise::HandshakeState. noise_handshake
 * makes a fresh static X25519 key, signs it with the Ed25519 identity to form the handshake
 * payload, and exchanges the three XX messages over io as 2-byte big-endian length-prefixed
 * frames. The payload the remote sends is decoded and checked against the remote static key, which
 * yields the remote PeerId. After split, a NoiseChannel wraps io with the send and receive cipher
 * states: write cuts data into encrypted frames and read_chunk decrypts one frame at a time.
 */
#include "libp2p/src/noise.hpp"

#include "libp2p/proto/noise.pb.h"

namespace libp2p {

using pelun::Bytes;
using pelun::Err;
using pelun::Unit;

namespace {
// Handshake failures that are not stream errors are all reported as InvalidData carrying the
// message text.
StreamError handshake_error(std::string m) { return {StreamError::Kind::InvalidData, std::move(m)}; }

// The identity key signs the prefix followed by the static key. verify_noise_payload rebuilds the
// same bytes from the remote static key, so both sides must produce these bytes exactly.
Bytes signed_message(pelun::ByteView static_pub) {
    Bytes m = pelun::to_bytes(kNoiseSignaturePrefix);
    pelun::put_raw(m, static_pub);
    return m;
}

// A handshake frame is a 2-byte big-endian length and then that many bytes. For example, a head of
// 0x01 0x20 reads 288 bytes, and a head of 0x00 0x00 gives an empty message.
Task<StreamResult<Bytes>> read_frame(ByteStream& io) {
    auto len = co_await io.read_exact(2);
    if (!len) co_return Err{len.error()};
    co_return co_await io.read_exact((std::size_t((*len)[0]) << 8) | (*len)[1]);
}

Task<StreamResult<Unit>> write_frame(ByteStream& io, const Bytes& msg) {
    Bytes f{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
    pelun::put_raw(f, msg);
    co_return co_await io.write(f);
}
}  // namespace

// No extensions are written, so a remote always sees an empty muxer list from this side.
Bytes encode_noise_payload(const Ed25519Keypair& id, pelun::ByteView static_pub) {
    pb::NoiseHandshakePayload p;
    Bytes key = id.public_key().to_protobuf();
    auto sig = id.sign(signed_message(static_pub));
    p.set_identity_key(key.data(), key.size());
    p.set_identity_sig(sig.data(), sig.size());
    std::string s = p.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

pelun::Result<NoisePayload, std::string> decode_noise_payload(pelun::ByteView b) {
    pb::NoiseHandshakePayload p;
    // The checks run in order: the protobuf must parse, it must have both fields, and the key must
    // decode. Any failure returns only the first error.
    if (!p.ParseFromArray(b.data(), static_cast<int>(b.size()))) return Err{std::string("noise: malformed handshake payload")};
    if (!p.has_identity_key() || !p.has_identity_sig()) return Err{std::string("noise: handshake payload lacks the identity")};
    auto key = PublicKey::from_protobuf(pelun::view(p.identity_key()));
    if (!key) return Err{"noise: " + key.error()};
    NoisePayload out;
    out.identity_key = std::move(*key);
    out.identity_sig = pelun::to_bytes(p.identity_sig());
    if (p.has_extensions())
        for (const auto& m : p.extensions().stream_muxers()) out.stream_muxers.push_back(m);
    return out;
}

pelun::Result<PeerId, std::string> verify_noise_payload(const NoisePayload& p, pelun::ByteView remote_static) {
    // decode_noise_payload accepts any key type that from_protobuf parses, so the Ed25519-only
    // rule is enforced here.
    if (p.identity_key.type != KeyType::Ed25519)
        return Err{std::string("noise: unsupported identity key type ") + to_string(p.identity_key.type)};
    // The signature must cover the static key this handshake actually learned. That ties the
    // encrypted session to the identity key.
    if (!p.identity_key.verify(signed_message(remote_static), p.identity_sig))
        return Err{std::string("noise: invalid signature over the static key")};
    return PeerId::from_public_key(p.identity_key);
}

// The 2-byte head is read with read_some, so an end of stream before a frame returns empty Bytes.
// If only one byte arrives, the second is read exactly. Frames that decrypt to nothing are skipped
// by the loop, so empty Bytes means end of stream only.
Task<StreamResult<Bytes>> NoiseChannel::read_chunk() {
    for (;;) {
        auto head = co_await io_->read_some(2);
        if (!head) co_return Err{head.error()};
        if (head->empty()) co_return Bytes{};
        if (head->size() == 1) {
            auto rest = co_await io_->read_exact(1);
            if (!rest) co_return Err{rest.error()};
            head->push_back((*rest)[0]);
        }
        auto ct = co_await io_->read_exact((std::size_t((*head)[0]) << 8) | (*head)[1]);
        if (!ct) co_return Err{ct.error()};
        // Transport frames use empty associated data. recv_ moves to its next nonce only when a
        // frame authenticates.
        auto pt = recv_.decrypt({}, *ct);
        if (!pt) co_return Err{StreamError{StreamError::Kind::InvalidData, "noise: decryption failed"}};
        if (!pt->empty()) co_return std::move(*pt);
    }
}

Task<StreamResult<Unit>> NoiseChannel::write(pelun::ByteView data) {
    // Each frame is encrypted in place: a 2-byte length, then the ciphertext and its tag.
    const std::size_t tag = send_.has_key() ? noise::kTagSize : 0;
    // This is a ceiling division. With kNoiseMaxPlaintext = 65535 - 16 = 65519, 70000 bytes become
    // two frames of 65519 and 4481, and out is 70000 + 2*(2+16) = 70036 bytes. Empty data gives no
    // frames.
    const std::size_t frames = (data.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
    Bytes out(data.size() + frames * (2 + tag));
    std::uint8_t* p = out.data();
    for (std::size_t i = 0; i < data.size(); i += kNoiseMaxPlaintext) {
        const std::size_t n = std::min(kNoiseMaxPlaintext, data.size() - i);
        // n is at most 65519, so ct is at most 65535 and fits the 2-byte length.
        const std::size_t ct = n + tag;
        p[0] = static_cast<std::uint8_t>(ct >> 8);
        p[1] = static_cast<std::uint8_t>(ct);
        // The ciphertext and tag go right after their length, and each frame takes the next send
        // nonce.
        send_.encrypt_to({}, data.subspan(i, n), p + 2);
        p += 2 + ct;
    }
    co_return co_await io_->write(out);
}

Task<StreamResult<SecuredConnection>> noise_handshake(std::shared_ptr<ByteStream> io, bool initiator,
                                                      const Ed25519Keypair& identity, std::optional<PeerId> expected) {
    // A new static key is drawn for every handshake. Identity comes only from the signed payload.
    auto stat = noise::X25519Keypair::generate();
    Bytes payload = encode_noise_payload(identity, stat.pub);
    noise::HandshakeState hs(initiator, std::move(stat));
    // remote starts as an error, so the handshake fails if check never ran.
    pelun::Result<PeerId, std::string> remote = Err{std::string("noise: no payload")};
    // hs.remote_static() is only meaningful after the message carrying the remote static key has
    // been read. That is why check runs on the payload of message 2 (initiator) or 3 (responder).
    auto check = [&](const Bytes& p) {
        auto d = decode_noise_payload(p);
        if (!d) {
            remote = Err{d.error()};
            return;
        }
        remote = verify_noise_payload(*d, hs.remote_static());
        if (remote && expected && *remote != *expected)
            remote = Err{"noise: remote peer id " + remote->to_base58() + " is not the expected " + expected->to_base58()};
    };
    // The initiator sends e with an empty payload, reads message 2, and checks the responder
    // before writing message 3. A responder that fails the check is never sent this side's
    // payload.
    if (initiator) {
        auto m1 = hs.write_message({});
        if (!m1) co_return Err{handshake_error(m1.error())};
        if (auto w = co_await write_frame(*io, *m1); !w) co_return Err{w.error()};
        auto f2 = co_await read_frame(*io);
        if (!f2) co_return Err{f2.error()};
        auto p2 = hs.read_message(*f2);
        if (!p2) co_return Err{handshake_error(p2.error())};
        check(*p2);
        if (!remote) co_return Err{handshake_error(remote.error())};
        auto m3 = hs.write_message(payload);
        if (!m3) co_return Err{handshake_error(m3.error())};
        if (auto w = co_await write_frame(*io, *m3); !w) co_return Err{w.error()};
    } else {
        auto f1 = co_await read_frame(*io);
        if (!f1) co_return Err{f1.error()};
        auto p1 = hs.read_message(*f1);
        if (!p1) co_return Err{handshake_error(p1.error())};
        auto m2 = hs.write_message(payload);
        if (!m2) co_return Err{handshake_error(m2.error())};
        if (auto w = co_await write_frame(*io, *m2); !w) co_return Err{w.error()};
        auto f3 = co_await read_frame(*io);
        if (!f3) co_return Err{f3.error()};
        auto p3 = hs.read_message(*f3);
        if (!p3) co_return Err{handshake_error(p3.error())};
        check(*p3);
        if (!remote) co_return Err{handshake_error(remote.error())};
    }
    // split already orders the pair as (send, receive) for this side.
    auto [send, recv] = hs.split();
    co_return SecuredConnection{std::make_shared<NoiseChannel>(std::move(io), std::move(send), std::move(recv)),
                                std::move(*remote)};
}

}  // namespace libp2p
