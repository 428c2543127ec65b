// StrictSign: the signed bytes laid out by hand from the protobuf field layout, checked with
// libsodium directly; every tampered or missing field refused.
#include <gtest/gtest.h>
#include <sodium.h>

#include "libp2p/tests/p2p_gossipsub_harness.hpp"

namespace {

// Checks StrictSign message signing and verification in the gs namespace against bytes laid out by
// hand. The author field is built as an identity multihash wrapping the protobuf public key.
// Signing covers "libp2p-pubsub:" followed by the encoded message without its signature and key
// fields, and the tests confirm this both with gs::signing_bytes and with libsodium's detached
// verify. verify_strict is fed messages made by make_signed_message, messages parsed from
// hand-built wire bytes, and copies of a good message with single fields changed or removed, each
// mapped to its SignatureCheck result. The last test shows that unknown fields survive parsing and
// stay inside the signed bytes.
pelun::Bytes cat(std::initializer_list<pelun::Bytes> parts) {
    pelun::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(GossipsubSigning, AuthorIsIdentityMultihashOfProtobufKey) {
    libp2p::Ed25519Keypair k = test_key(1);
    const auto& pk = k.public_bytes();
    // 0x00 identity multihash, length 36; PublicKey { Type(1)=Ed25519(1), Data(2)=32 bytes }.
    pelun::Bytes expected = cat({{0x00, 0x24, 0x08, 0x01, 0x12, 0x20}, pelun::Bytes(pk.begin(), pk.end())});
    pb::Message m = gs::make_signed_message(k, "t", bytes_of("x"), 1);
    EXPECT_EQ(bytes_of(m.from()), expected);
}

TEST(GossipsubSigning, SignatureCoversPrefixAndHandEncodedMessage) {
    libp2p::Ed25519Keypair k = test_key(2);
    pb::Message m = gs::make_signed_message(k, "pelun-g4/txs/1", bytes_of("hello"), 0x0102030405060708ULL);

    const pelun::Bytes from = peer_of(k).bytes();
    pelun::Bytes seq = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};  // big-endian
    std::string topic = "pelun-g4/txs/1";
    // field 1 from (0x0a), 2 data (0x12), 3 seqno (0x1a), 4 topic (0x22), in field order.
    pelun::Bytes body = cat({{0x0a, static_cast<std::uint8_t>(from.size())}, from,
                             {0x12, 0x05}, bytes_of("hello"),
                             {0x1a, 0x08}, seq,
                             {0x22, static_cast<std::uint8_t>(topic.size())}, bytes_of(topic)});
    pelun::Bytes signed_bytes = cat({bytes_of("libp2p-pubsub:"), body});
    EXPECT_EQ(gs::signing_bytes(m), signed_bytes);

    ASSERT_EQ(m.signature().size(), 64u);
    EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(m.signature().data()),
                                          signed_bytes.data(), signed_bytes.size(), k.public_bytes().data()),
              0);
    EXPECT_FALSE(m.has_key());  // the key is inlined in the author's peer id

    // The whole encoded message: the body, then the signature (field 5).
    pelun::Bytes whole = cat({body, {0x2a, 0x40}, bytes_of(m.signature())});
    EXPECT_EQ(bytes_of(m.SerializeAsString()), whole);
    EXPECT_EQ(gs::verify_strict(m), gs::SignatureCheck::Ok);
}

TEST(GossipsubSigning, HandSignedMessageFromAnotherEncoderVerifies) {
    // A message signed by hand over bytes we laid out ourselves, with the `key` field present.
    libp2p::Ed25519Keypair k = test_key(3);
    const pelun::Bytes from = peer_of(k).bytes();
    const auto& pk = k.public_bytes();
    pelun::Bytes body = cat({{0x0a, 0x26}, from, {0x12, 0x03}, bytes_of("abc"), {0x1a, 0x08},
                             pelun::Bytes(8, 0x00), {0x22, 0x01}, bytes_of("t")});
    pelun::Bytes to_sign = cat({bytes_of("libp2p-pubsub:"), body});
    auto sig = k.sign(to_sign);
    pelun::Bytes key_field = cat({{0x08, 0x01, 0x12, 0x20}, pelun::Bytes(pk.begin(), pk.end())});
    pelun::Bytes wire = cat({body, {0x2a, 0x40}, pelun::Bytes(sig.begin(), sig.end()), {0x32, 0x24}, key_field});
    pb::Message m;
    ASSERT_TRUE(m.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
    EXPECT_EQ(gs::verify_strict(m), gs::SignatureCheck::Ok);
}

TEST(GossipsubSigning, TamperedOrMissingFieldsRefused) {
    const pb::Message good = signed_msg(4, "topic-a", "payload", 7);
    ASSERT_EQ(gs::verify_strict(good), gs::SignatureCheck::Ok);
    const libp2p::PeerId other = test_peer(5);
    const auto other_key = test_key(5).public_key().to_protobuf();
    const auto own_key = test_key(4).public_key().to_protobuf();

    struct Case {
        const char* name;
        std::function<void(pb::Message&)> tamper;
        gs::SignatureCheck expect;
    };
    const std::vector<Case> cases = {
        {"data changed", [](pb::Message& m) { m.set_data("payloaD"); }, gs::SignatureCheck::BadSignature},
        {"topic changed", [](pb::Message& m) { m.set_topic("topic-b"); }, gs::SignatureCheck::BadSignature},
        {"seqno changed", [](pb::Message& m) { m.set_seqno(str_of(gs::seqno_bytes(8))); }, gs::SignatureCheck::BadSignature},
        {"author changed", [&](pb::Message& m) { m.set_from(str_of(other)); }, gs::SignatureCheck::BadSignature},
        {"signature bit flipped", [](pb::Message& m) { std::string s = m.signature(); s[10] ^= 1; m.set_signature(s); },
         gs::SignatureCheck::BadSignature},
        {"signature truncated", [](pb::Message& m) { m.set_signature(m.signature().substr(0, 63)); },
         gs::SignatureCheck::BadSignature},
        {"no from", [](pb::Message& m) { m.clear_from(); }, gs::SignatureCheck::MissingFrom},
        {"no seqno", [](pb::Message& m) { m.clear_seqno(); }, gs::SignatureCheck::MissingSeqno},
        {"no signature", [](pb::Message& m) { m.clear_signature(); }, gs::SignatureCheck::MissingSignature},
        {"seqno 7 bytes", [](pb::Message& m) { m.set_seqno(std::string(7, '\0')); }, gs::SignatureCheck::BadSeqno},
        {"key of another peer", [&](pb::Message& m) { m.set_key(str_of(other_key)); }, gs::SignatureCheck::KeyMismatch},
        {"key garbage", [](pb::Message& m) { m.set_key("xyz"); }, gs::SignatureCheck::UnknownKey},
        {"author without inlined key", [](pb::Message& m) { m.set_from(std::string("\x12\x20", 2) + std::string(32, 'x')); },
         gs::SignatureCheck::UnknownKey},
        {"author not a peer id", [](pb::Message& m) { m.set_from("not a multihash"); }, gs::SignatureCheck::BadAuthor},
        {"matching key accepted", [&](pb::Message& m) { m.set_key(str_of(own_key)); }, gs::SignatureCheck::Ok},
    };
    for (const auto& c : cases) {
        pb::Message m = good;
        c.tamper(m);
        EXPECT_EQ(gs::verify_strict(m), c.expect) << c.name;
    }
}

TEST(GossipsubSigning, UnknownFieldsAreSignedAndKept) {
    // An unknown field (number 15, bytes) inside the signed message is kept through parsing and
    // re-encoding, so a signature that covers it still verifies; one added later breaks it.
    libp2p::Ed25519Keypair k = test_key(6);
    pb::Message base = gs::make_signed_message(k, "t", bytes_of("x"), 1);
    base.clear_signature();
    std::string enc = base.SerializeAsString() + std::string("\x7a\x02hi", 4);
    pb::Message with_unknown;
    ASSERT_TRUE(with_unknown.ParseFromString(enc));
    pelun::Bytes to_sign = cat({bytes_of("libp2p-pubsub:"), bytes_of(enc)});
    auto sig = k.sign(to_sign);
    with_unknown.set_signature(sig.data(), sig.size());
    pb::Message received;
    ASSERT_TRUE(received.ParseFromString(with_unknown.SerializeAsString()));
    EXPECT_EQ(gs::verify_strict(received), gs::SignatureCheck::Ok);
    // The signed bytes leave out signature and key wherever the unknown field sits.
    received.set_key(str_of(k.public_key().to_protobuf()));
    EXPECT_EQ(gs::signing_bytes(received), to_sign);
    EXPECT_EQ(gs::verify_strict(received), gs::SignatureCheck::Ok);

    pb::Message plain = gs::make_signed_message(k, "t", bytes_of("x"), 1);
    pb::Message grown;
    ASSERT_TRUE(grown.ParseFromString(plain.SerializeAsString() + std::string("\x7a\x02hi", 4)));
    EXPECT_EQ(gs::verify_strict(grown), gs::SignatureCheck::BadSignature);
}

}  // namespace
