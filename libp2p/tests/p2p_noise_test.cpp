// Noise XX: HKDF and a whole handshake transcript against values computed independently (Python,
// pyca/cryptography), the libp2p handshake payload, and the secure channel over a pipe.
#include <gtest/gtest.h>

#include <string>

#include "libp2p/proto/noise.pb.h"
#include "libp2p/src/noise.hpp"
#include "libp2p/tests/p2p_pipe.hpp"

using namespace libp2p;
using namespace libp2p::noise;
using libp2p::testing::make_pipe;
using libp2p::testing::run_until;
using pelun::Bytes;
using pelun::from_hex;
using pelun::to_hex;

namespace {

// fill gives 32 copies of one byte, used as a secret for X25519Keypair::from_secret so that every
// key, and with them every expected hex value below, is the same on each run.
Bytes fill(std::uint8_t v) { return Bytes(32, v); }

TEST(Noise, HkdfKnownAnswers) {
    Bytes ck(32);
    for (int i = 0; i < 32; ++i) ck[i] = static_cast<std::uint8_t>(i);
    // The chaining key is the bytes 0 to 31 and the input key material 32 bytes of 0xaa; hkdf
    // returns its outputs indexed from 0, and three are checked here.
    auto o = hkdf(ck, Bytes(32, 0xaa));
    EXPECT_EQ(to_hex(o[0]), "3490770b1ae40d25f4971225a2eddb0f2373a3e07ed90f9b4024f49d10a58744");
    EXPECT_EQ(to_hex(o[1]), "da636ebeade070fb3e315a943f7b9fb0b31279eab787de5262207f8ca1ae82a5");
    EXPECT_EQ(to_hex(o[2]), "a632bd26546806a9b3ed4510b546c84072e66a1b68a7c52d735fd4e988f83ab9");
    // With empty input key material only the first two outputs are checked.
    auto e = hkdf(ck, {});
    EXPECT_EQ(to_hex(e[0]), "1d7e0d6f1d9da2d68dabed53b5f88345f3fd01cb75411fbe5aa4293bd8f430d6");
    EXPECT_EQ(to_hex(e[1]), "3ed9b8035bbf370b8cfef7ff15007de45488e18660c84e3d996e8e6c658fa7f8");
}

TEST(Noise, XXTranscriptKnownAnswer) {
    // The first argument marks the initiator and the second is the static key: the responder later
    // reports the initiator's fill(2) key as remote_static. The third keypair is fixed as well, so
    // that each message is reproducible byte for byte.
    HandshakeState init(true, X25519Keypair::from_secret(fill(2)), X25519Keypair::from_secret(fill(1)));
    HandshakeState resp(false, X25519Keypair::from_secret(fill(4)), X25519Keypair::from_secret(fill(3)));
    auto m1 = init.write_message({});
    ASSERT_TRUE(m1.ok());
    // With an empty payload the first message is 32 bytes (64 hex digits), the length of one
    // X25519 public key.
    EXPECT_EQ(to_hex(*m1), "a4e09292b651c278b9772c569f5fa9bb13d906b46ab68c9df9dc2b4409f8a209");
    ASSERT_TRUE(resp.read_message(*m1).ok());
    auto m2 = resp.write_message(pelun::to_bytes("responder payload"));
    ASSERT_TRUE(m2.ok());
    EXPECT_EQ(to_hex(*m2),
              "5dfedd3b6bd47f6fa28ee15d969d5bb0ea53774d488bdaf9df1c6e0124b3ef22783f6969ac8700d6a907d3c75ae57ee9ecad06299f"
              "e7f54c35aed3896447fac899cc0a065f1add3184fd5c8a050793b490088deeb6cb92f2d90ea4d80b07110d326693700c5dc5790971"
              "f65c29717b0099");
    auto p2 = init.read_message(*m2);
    ASSERT_TRUE(p2.ok());
    EXPECT_EQ(*p2, pelun::to_bytes("responder payload"));
    auto m3 = init.write_message(pelun::to_bytes("initiator payload"));
    ASSERT_TRUE(m3.ok());
    EXPECT_EQ(to_hex(*m3),
              "0bec5357ef4eeaaf22b2709c5253839deea9b810d870aae52bd0b213dd043024e27ef9e9cf47b76938035f1d20167ae11b7841161d"
              "921949e2229af1ed57e88451584401113c5973265f6a6b102d38345d");
    auto p3 = resp.read_message(*m3);
    ASSERT_TRUE(p3.ok());
    EXPECT_EQ(*p3, pelun::to_bytes("initiator payload"));
    EXPECT_TRUE(init.complete() && resp.complete());
    EXPECT_EQ(to_hex(init.handshake_hash()), "5a1038b40419ba3d483d2dc86e417f21017885b12f9dacd9a08ad6556ccfa6ca");
    EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
    EXPECT_EQ(to_hex(resp.remote_static()), to_hex(X25519Keypair::from_secret(fill(2)).pub));
    // Each split gives a sending and a receiving state; the initiator's sender pairs with the
    // responder's receiver, as the decrypts below show.
    auto [isend, irecv] = init.split();
    auto [rsend, rrecv] = resp.split();
    Bytes t1 = isend.encrypt({}, pelun::to_bytes("transport"));
    // 25 bytes: the 9 bytes of "transport" plus a 16-byte tag.
    EXPECT_EQ(to_hex(t1), "6870ae3d0c15f88e3fd0f633d94ff741b0bc761ddd0873d469");
    EXPECT_EQ(rrecv.decrypt({}, t1), pelun::to_bytes("transport"));
    // Nonces advance: the same ciphertext does not decrypt twice, and the other direction works.
    EXPECT_FALSE(rrecv.decrypt({}, t1).has_value());
    EXPECT_EQ(irecv.decrypt({}, rsend.encrypt({}, pelun::to_bytes("back"))), pelun::to_bytes("back"));
}

TEST(Noise, TamperedAndMalformedMessagesFail) {
    HandshakeState init(true, X25519Keypair::generate());
    HandshakeState resp(false, X25519Keypair::generate());
    auto m1 = init.write_message({});
    ASSERT_TRUE(resp.read_message(*m1).ok());
    auto m2 = resp.write_message(pelun::to_bytes("p"));
    Bytes bad = *m2;
    bad[40] ^= 1;  // inside the encrypted static key
    // One flipped bit is enough for decryption to fail, so read_message reports an error instead
    // of handing back a wrong key.
    EXPECT_FALSE(init.read_message(bad).ok());
    // A first message shorter than the 32 bytes of an ephemeral key is refused.
    EXPECT_FALSE(HandshakeState(false, X25519Keypair::generate()).read_message(Bytes(31, 1)).ok());
    // A low-order ephemeral key (all zero) is refused.
    HandshakeState r2(false, X25519Keypair::generate());
    // read_message still accepts the key; the refusal comes only when the responder writes its
    // reply.
    ASSERT_TRUE(r2.read_message(Bytes(32, 0)).ok());
    EXPECT_FALSE(r2.write_message({}).ok());
    // Messages out of turn.
    EXPECT_FALSE(HandshakeState(false, X25519Keypair::generate()).write_message({}).ok());
}

TEST(NoisePayload, LayoutByHandAndSignature) {
    auto id = decode_private_key(*from_hex("0801333a0df184fb5104d3d60dd0a883db1cad569580a38c17b681eac0108094d075d9080c"
                                           "d1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"));
    ASSERT_TRUE(id.ok());
    Bytes stat(32, 7);
    Bytes p = encode_noise_payload(*id, stat);
    // field 1 (identity_key, 36 bytes), field 2 (identity_sig, 64 bytes)
    ASSERT_EQ(p.size(), 2 + 36 + 2 + 64u);
    EXPECT_EQ(to_hex(Bytes(p.begin(), p.begin() + 38)), "0a24080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
    // 0x12 opens field 2 and 0x40 is its length, 64, so the signature is the last 64 bytes.
    EXPECT_EQ(to_hex(Bytes(p.begin() + 38, p.begin() + 40)), "1240");
    std::string text = "noise-libp2p-static-key:";
    // The signed message is the text prefix followed by the 32 raw bytes of the static key.
    text.append(stat.begin(), stat.end());
    const Bytes msg = pelun::to_bytes(text);
    EXPECT_TRUE(id->public_key().verify(msg, Bytes(p.begin() + 40, p.end())));
    auto d = decode_noise_payload(p);
    ASSERT_TRUE(d.ok());
    // On success verify_noise_payload yields the peer id of the identity key inside the payload.
    EXPECT_EQ(verify_noise_payload(*d, stat)->to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
    EXPECT_FALSE(verify_noise_payload(*d, Bytes(32, 8)).ok());  // signed another static key
    // Extensions with muxer names are read and otherwise ignored.
    pb::NoiseHandshakePayload withext;
    // The payload is parsed back into the generated message so that an extension can be added
    // before it is encoded again.
    withext.ParseFromArray(p.data(), static_cast<int>(p.size()));
    withext.mutable_extensions()->add_stream_muxers("/yamux/1.0.0");
    std::string s = withext.SerializeAsString();
    auto e = decode_noise_payload(pelun::view(s));
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->stream_muxers, std::vector<std::string>{"/yamux/1.0.0"});
    EXPECT_TRUE(verify_noise_payload(*e, stat).ok());
    // Refusals: garbage, missing signature, other key types.
    EXPECT_FALSE(decode_noise_payload(Bytes{0x0a, 0x05, 1}).ok());
    // Only the identity key field, without the signature field.
    EXPECT_FALSE(decode_noise_payload(Bytes(p.begin(), p.begin() + 38)).ok());
    NoisePayload rsa = *d;
    // Only the key type changes, and the signature bytes are left as they are; the type alone
    // makes verification fail.
    rsa.identity_key.type = KeyType::RSA;
    EXPECT_FALSE(verify_noise_payload(rsa, stat).ok());
}

struct Channel : ::testing::Test {
    asio::io_context io;
    std::optional<StreamResult<SecuredConnection>> a, b;
    Ed25519Keypair ka = Ed25519Keypair::generate(), kb = Ed25519Keypair::generate();
    void handshake(std::optional<PeerId> expect_b) {
        auto [pa, pb] = make_pipe(io.get_executor());
        // pa is copied into the lambda, so the coroutine keeps its own reference to the pipe end.
        asio::co_spawn(io, [&, pa = pa, expect_b]() -> Task<void> { a = co_await noise_handshake(pa, true, ka, expect_b); }, asio::detached);
        asio::co_spawn(io, [&, pb = pb]() -> Task<void> { b = co_await noise_handshake(pb, false, kb, std::nullopt); }, asio::detached);
        // The wait ends once a has a result, and b has one too, unless a has failed: after a
        // failure b may never finish, and waiting for it would run until run_until's limit. The
        // reset then closes both pipe ends and wakes their readers, so b's coroutine ends with
        // ConnectionClosed instead of waiting.
        run_until(io, [&] { return a.has_value() && (b.has_value() || !a->ok()); });
        pa->reset();
    }
};

TEST_F(Channel, PeersLearnEachOthersIdsAndLargeWritesAreFramed) {
    // handshake() is not used here because this test needs the pipe to stay open for the transfer
    // after the handshake.
    auto [pa, pb] = make_pipe(io.get_executor());
    asio::co_spawn(io, [&, pa = pa]() -> Task<void> {
        a = co_await noise_handshake(pa, true, ka, PeerId::from_public_key(kb.public_key()));
    }, asio::detached);
    asio::co_spawn(io, [&, pb = pb]() -> Task<void> { b = co_await noise_handshake(pb, false, kb, std::nullopt); }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return a && b; }));
    ASSERT_TRUE(a->ok() && b->ok());
    EXPECT_EQ((*a)->remote, PeerId::from_public_key(kb.public_key()));
    EXPECT_EQ((*b)->remote, PeerId::from_public_key(ka.public_key()));
    Bytes big(200'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    // written counts every byte handed to pa's write, including frame lengths and tags, so the
    // difference after the transfer is what the channel put on the pipe.
    std::size_t before = pa->written;
    std::optional<Bytes> got;
    asio::co_spawn(io, [&]() -> Task<void> {
        auto w = co_await (*a)->channel->write(big);
        if (!w) ADD_FAILURE() << describe(w.error());
        // Closing the writing side is what ends read_to_end on the other side.
        auto c = co_await (*a)->channel->close_write();
        if (!c) ADD_FAILURE() << describe(c.error());
    }, asio::detached);
    std::string err;
    asio::co_spawn(io, [&]() -> Task<void> {
        // The 1 MiB limit is above the 200,000 bytes sent.
        auto r = co_await (*b)->channel->read_to_end(1 << 20);
        if (r) got = *r;
        else err = describe(r.error());
    }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return got.has_value(); })) << err;
    EXPECT_EQ(*got, big);
    // 200,000 bytes need four frames of at most 65,535 bytes: 4 x (2 + 16) bytes of overhead.
    EXPECT_EQ(pa->written - before, big.size() + 4 * 18);
}

TEST_F(Channel, WrongExpectedPeerIdFails) {
    // The expected id belongs to a freshly generated key, so it cannot match kb; only a's result
    // is checked, since b may never finish.
    handshake(PeerId::from_public_key(Ed25519Keypair::generate().public_key()));
    ASSERT_TRUE(a.has_value());
    ASSERT_FALSE(a->ok());
    EXPECT_NE(a->error().message.find("is not the expected"), std::string::npos);
}

}  // namespace
