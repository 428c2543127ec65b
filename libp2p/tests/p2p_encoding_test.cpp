// Varints, base58, keys, peer ids and multiaddrs.
#include <gtest/gtest.h>

#include "libp2p/src/base58.hpp"
#include "libp2p/src/keys.hpp"
#include "libp2p/src/multiaddr.hpp"
#include "libp2p/src/peer_id.hpp"
#include "libp2p/src/varint.hpp"

using namespace libp2p;
using pelun::Bytes;
using pelun::from_hex;
using pelun::to_hex;

// Each value is encoded and compared with its bytes, then read back; the result must equal the
// value and consume the whole input. 127 is the largest one-byte value, so 128 takes two bytes,
// and 2^63 - 1 takes the maximum of nine.
TEST(Varint, EncodingsLaidOutByHand) {
    struct Case { std::uint64_t v; const char* hex; } cases[] = {
        {0, "00"}, {1, "01"}, {127, "7f"}, {128, "8001"}, {255, "ff01"}, {300, "ac02"}, {16384, "808001"},
        {(1ull << 63) - 1, "ffffffffffffffff7f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(uvarint(c.v)), c.hex) << c.v;
        auto r = read_uvarint(*from_hex(c.hex));
        ASSERT_TRUE(r.ok()) << c.hex;
        EXPECT_EQ(r->value, c.v);
        // A size of half the hex length means every byte was consumed.
        EXPECT_EQ(r->size, std::string(c.hex).size() / 2);
    }
}

// The three kinds of refusal are checked. Truncated means the input ends while a byte still
// announces more. TooLong means a tenth byte, or a ninth byte that still continues. NotMinimal
// means a last group of zero, which pads the value without changing it.
TEST(Varint, Refusals) {
    struct Case { const char* hex; VarintError e; } cases[] = {
        {"", VarintError::Truncated},
        {"80", VarintError::Truncated},
        {"ffff", VarintError::Truncated},
        {"ffffffffffffffffff01", VarintError::TooLong},  // 10 bytes
        {"ffffffffffffffffff", VarintError::TooLong},    // 9 bytes, still continuing
        {"8000", VarintError::NotMinimal},
        {"ff00", VarintError::NotMinimal},
    };
    for (const auto& c : cases) {
        auto r = read_uvarint(*from_hex(c.hex));
        ASSERT_FALSE(r.ok()) << c.hex;
        EXPECT_EQ(r.error(), c.e) << c.hex;
    }
    // Trailing bytes after a varint are not its business.
    EXPECT_EQ(read_uvarint(*from_hex("0501"))->size, 1u);
}

// Each case is checked both ways, bytes to text and text to bytes. The all-zero cases show that
// each leading zero byte becomes one '1'.
TEST(Base58, KnownTexts) {
    struct Case { const char* hex; const char* text; } cases[] = {
        {"", ""}, {"00", "1"}, {"0000", "11"}, {"61", "2g"}, {"626262", "a3gV"}, {"636363", "aPEr"},
        {"00000000000000000000", "1111111111"}, {"516b6fcd0f", "ABnLTmg"},
        {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base58_encode(*from_hex(c.hex)), c.text);
        auto d = base58_decode(c.text);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(to_hex(*d), c.hex);
    }
    // Characters outside the base58 alphabet, as 0, O, I, l and ! are, make decoding fail.
    EXPECT_FALSE(base58_decode("0OIl").has_value());
    EXPECT_FALSE(base58_decode("abc!").has_value());
}

// Key vectors from the peer-id specification; the peer-id text was printed by js-libp2p.
constexpr const char* kPrivPb =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr const char* kPubPb = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr const char* kPeerText = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// Decodes the private key from its protobuf form. It then checks the derived public key's
// encoding, that re-encoding the private key gives the same bytes, and the peer id text, and that
// parsing the text gives back the same id and key.
TEST(Keys, SpecificationVectorsAndPeerIdText) {
    auto k = decode_private_key(*from_hex(kPrivPb));
    ASSERT_TRUE(k.ok()) << k.error();
    EXPECT_EQ(to_hex(k->public_key().to_protobuf()), kPubPb);
    EXPECT_EQ(to_hex(k->to_private_protobuf().view()), kPrivPb);
    PeerId id = PeerId::from_public_key(k->public_key());
    EXPECT_EQ(id.to_base58(), kPeerText);
    // Because the public key sits inside the id, inlined_public_key can return it below.
    EXPECT_EQ(to_hex(id.bytes()), std::string("0024") + kPubPb);  // identity multihash
    auto back = PeerId::from_base58(kPeerText);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, id);
    EXPECT_EQ(back->inlined_public_key(), k->public_key());
    // A sha2-256 peer id from the specification's examples parses too.
    EXPECT_TRUE(PeerId::from_base58("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N").ok());
    EXPECT_TRUE(PeerId::from_base58("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA").ok());
    // One character fewer than the valid id above must fail to parse, and so must an empty text.
    EXPECT_FALSE(PeerId::from_base58("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S").ok());
    EXPECT_FALSE(PeerId::from_base58("").ok());
}

// Signs with a fresh key. Flipping one bit of the message must then fail verification.
TEST(Keys, SignVerify) {
    auto k = Ed25519Keypair::generate();
    Bytes msg = pelun::to_bytes("noise-libp2p-static-key:abc");
    auto sig = k.sign(msg);
    EXPECT_TRUE(k.public_key().verify(msg, sig));
    msg[0] ^= 1;
    EXPECT_FALSE(k.public_key().verify(msg, sig));
    PublicKey other{KeyType::Secp256k1, k.public_key().data};
    EXPECT_FALSE(other.verify(msg, sig));
}

// Each address is parsed from text, printed back unchanged, encoded to the expected bytes, and
// decoded from those bytes to an equal address.
TEST(Multiaddr, TextBinaryRoundTrips) {
    struct Case { const char* text; const char* hex; } cases[] = {
        {"/ip4/127.0.0.1/tcp/16400", "047f000001064010"},
        {"/ip4/0.0.0.0/tcp/0", "0400000000060000"},
        {"/ip6/::1/tcp/4001", "2900000000000000000000000000000001060fa1"},
        {"/dns4/example.com/tcp/80", "360b6578616d706c652e636f6d060050"},
        {"/dns/localhost/tcp/1", "35096c6f63616c686f7374060001"},
        {"/dns6/a.b/tcp/2", "3703612e62060002"},
        {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
        {"/ip4/1.2.3.4/udp/443/quic-v1", "0401020304910201bbcd03"},
        {"/ip4/1.2.3.4/tcp/443/tls/ws", "04010203040601bbc003dd03"},
        {"/ip4/1.2.3.4/tcp/443/wss", "04010203040601bbde03"},
        {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
         "0401020304060001a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
        {"/ip4/1.2.3.4/udp/9/quic/webtransport", "0401020304910200" "09cc03d103"},
    };
    // Expected bytes as printed by js-libp2p's multiaddr package.
    for (const auto& c : cases) {
        // Spaces in the expected hex are dropped before comparing, so a case may be written with
        // them.
        std::string hex;
        for (const char* p = c.hex; *p; ++p)
            if (*p != ' ') hex += *p;
        auto a = Multiaddr::parse(c.text);
        ASSERT_TRUE(a.ok()) << c.text << ": " << a.error();
        EXPECT_EQ(a->to_string(), c.text);
        EXPECT_EQ(to_hex(a->to_bytes()), hex) << c.text;
        auto b = Multiaddr::from_bytes(*from_hex(hex));
        ASSERT_TRUE(b.ok()) << c.text << ": " << b.error();
        // The text route and the binary route must give equal addresses.
        EXPECT_EQ(*b, *a);
    }
    // /ipfs is the old name of /p2p and prints as /p2p.
    auto old = Multiaddr::parse("/ip4/1.2.3.4/tcp/1/ipfs/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(old->p2p_peer()->to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
}

// Each text must be refused. The cases cover a missing leading slash, missing or malformed values,
// out-of-range ports and octets, a leading zero in an octet, unknown protocols and a bad peer id.
TEST(Multiaddr, TextRefusals) {
    const char* bad[] = {
        "", "ip4/1.2.3.4", "/", "/ip4", "/ip4/1.2.3", "/ip4/1.2.3.256", "/ip4/01.2.3.4", "/ip4/1.2.3.4/tcp",
        "/ip4/1.2.3.4/tcp/65536", "/ip4/1.2.3.4/tcp/-1", "/ip4/1.2.3.4/tcp/x", "/ip6/1:2", "/foo/1", "/ip4//tcp/1",
        "/ip4/1.2.3.4/tcp/1/p2p/notapeerid", "/dns4", "not a multiaddr", "//ip4/1.2.3.4",
    };
    for (const char* t : bad) EXPECT_FALSE(Multiaddr::parse(t).ok()) << t;
}

// Binary forms must be refused as well, among them empty and cut-off inputs.
TEST(Multiaddr, BinaryRefusals) {
    const char* bad[] = {
        "", "04", "047f0000", "047f00000106", "ff", "0401020304ffffffffffffffffff01",
        "3600", "36ff0f",  // empty and oversized DNS names
        "a50303000000",     // p2p with a bad multihash
    };
    for (const char* h : bad) EXPECT_FALSE(Multiaddr::from_bytes(*from_hex(h)).ok()) << h;
}

// Every address here parses. tcp_target must give a target only for ip4, ip6, dns or dns4 with tcp
// (a trailing p2p is allowed), and none for UDP, ws, a missing port, dnsaddr or unix.
TEST(Multiaddr, TcpTransportSupport) {
    struct Case { const char* text; bool ok; } cases[] = {
        {"/ip4/127.0.0.1/tcp/1", true},
        {"/ip6/::1/tcp/1", true},
        {"/dns/localhost/tcp/1", true},
        {"/dns4/localhost/tcp/1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", true},
        {"/ip4/127.0.0.1/udp/1/quic-v1", false},
        {"/ip4/127.0.0.1/tcp/1/ws", false},
        {"/ip4/127.0.0.1", false},
        {"/dnsaddr/x.io", false},
        {"/unix/%2Ftmp%2Fx", false},
    };
    for (const auto& c : cases) {
        auto a = Multiaddr::parse(c.text);
        ASSERT_TRUE(a.ok()) << c.text;
        EXPECT_EQ(tcp_target(*a).has_value(), c.ok) << c.text;
    }
    // The refusal message names the address in its text form.
    EXPECT_EQ(unsupported_multiaddr(*Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1")),
              "Multiaddr is not supported: /ip4/127.0.0.1/udp/1/quic-v1");
}
