// Frames and events: builders against bytes laid out by hand and the codec, decode_event's answers,
// and queued_bytes against the length of the codec's encoding.
#include <gtest/gtest.h>

#include <random>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/net/frames.hpp"
#include "pelun-pos-node/tests/net_test_util.hpp"

namespace pelun_pos::net {
namespace {

using testing::Gen;

// Builds a frame by hand, with the kind byte first and the payload copied after it. The result is
// one byte longer than the payload, so an empty payload gives the one-byte frame {kind}.
Bytes cat(std::uint8_t kind, const Bytes& payload) {
    Bytes f(1 + payload.size());
    f[0] = kind;
    std::copy(payload.begin(), payload.end(), f.begin() + 1);
    return f;
}

// encode_attestation appends to a buffer it is given, so this collects the codec's attestation
// encoding into a fresh buffer that the frame builders can be compared against.
Bytes att_encoding(const codec::Attestation& a) {
    Bytes b;
    codec::encode_attestation(b, a);
    return b;
}

// Draws a new seed on each run and prints it, so that a failing random round can be rerun through
// Gen with the same seed.
std::uint64_t seed_of_test() {
    const std::uint64_t s = std::random_device{}();
    std::printf("seed %llu\n", static_cast<unsigned long long>(s));
    return s;
}

TEST(NetFrames, GetBlocksFramesLaidOutByHand) {
    struct Row {
        std::uint64_t slot;
        Bytes want;
    };
    // A get-blocks frame is kind 3 followed by the slot as eight little-endian bytes. For example,
    // 258 is 0x0102, so it is laid out as 0x02, 0x01 and then six zeros.
    const Row rows[] = {
        {0, {0x03, 0, 0, 0, 0, 0, 0, 0, 0}},
        {258, {0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0}},
        {0x0102030405060708ull, {0x03, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {~0ull, {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Row& r : rows) EXPECT_EQ(get_blocks_frame(r.slot), r.want) << r.slot;
}

TEST(NetFrames, BuildersPutTheKindByteBeforeTheCodecsEncoding) {
    Gen g(11);
    const auto env = g.envelope(20000);
    EXPECT_EQ(block_frame(env), cat(1, codec::encode_envelope(env)));
    const auto att = g.attestation();
    EXPECT_EQ(att_frame(att), cat(2, att_encoding(att)));
    const auto tx = g.transaction();
    EXPECT_EQ(tx_frame(tx), cat(4, tx.canonical_bytes()));
    // The overload taking bytes that are already canonical yields the same frame as the one taking
    // the transaction.
    EXPECT_EQ(tx_frame(tx.canonical_bytes()), cat(4, tx.canonical_bytes()));
    // The empty body: header, an empty signature and two zero counts.
    codec::BlockEnvelope empty;
    const Bytes f = block_frame(empty);
    // That is 313 bytes: the kind byte, a 304-byte header, then three four-byte fields that are
    // all zero.
    ASSERT_EQ(f.size(), 1u + 304 + 4 + 4 + 4);
    EXPECT_EQ(f[0], 1);
}

TEST(NetFrames, MeshFramingLimits) {
    EXPECT_FALSE(frame_len_ok(0));
    EXPECT_TRUE(frame_len_ok(1));
    EXPECT_TRUE(frame_len_ok(8388608));  // exactly 8 MiB is a valid frame
    EXPECT_FALSE(frame_len_ok(8388609));
    // The prefix is the frame length as four little-endian bytes. Here it is 9, the kind byte plus
    // eight slot bytes, so the whole is 13 bytes.
    EXPECT_EQ(length_prefixed(get_blocks_frame(258)),
              (Bytes{0x09, 0, 0, 0, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0}));
    // The length counts the kind byte: an 8 MiB envelope makes a frame one byte too long.
    codec::BlockEnvelope e;
    // The transaction is sized so that the envelope encodes to exactly 8388608 bytes. The 304-byte
    // header and four four-byte fields leave 8388288 bytes for it.
    e.body.transactions.push_back(Bytes(8388608 - 304 - 4 - 4 - 4 - 4, 0x5A));
    ASSERT_EQ(codec::encode_envelope(e).size(), 8388608u);
    const Bytes frame = block_frame(e);
    EXPECT_EQ(frame.size(), 8388609u);
    EXPECT_FALSE(frame_len_ok(frame.size()));
}

TEST(NetFrames, DecodeEventAnswersFromATable) {
    Gen g(12);
    const auto att = g.attestation();
    const Bytes att_enc = att_encoding(att);
    Bytes att_extra = cat(2, att_enc);
    att_extra.push_back(0);
    const auto env = g.envelope(5000);
    const auto tx = g.transaction();
    // Delegate's flag byte must be 0 or 1: 2 is refused by the strict decoder.
    Bytes bad_tx{4, 0x04};
    for (int i = 0; i < 4 + 4 + 16; ++i) bad_tx.push_back(0);
    bad_tx.push_back(2);

    struct Row {
        const char* name;
        Bytes frame;
        // The expected kind is the index into NetEvent::v. The std::get checks at the end pin
        // these down as 0 for Block, 1 for Attestation and 2 for Transaction.
        int kind;  // -1: no event
    };
    const Row rows[] = {
        {"empty frame", {}, -1},
        {"block kind, empty payload", {1}, -1},
        {"kind 0", {0, 1, 2, 3}, -1},
        {"get-blocks", get_blocks_frame(7), -1},
        {"kind 5", cat(5, tx.canonical_bytes()), -1},
        {"kind 200", cat(200, att_enc), -1},
        {"attestation", cat(2, att_enc), 1},
        {"attestation with one extra byte", att_extra, -1},
        {"attestation cut short", Bytes(att_extra.begin(), att_extra.end() - 2), -1},
        {"refused transaction", bad_tx, -1},
        {"transaction, empty payload", {4}, -1},
        {"block", cat(1, codec::encode_envelope(env)), 0},
        {"transaction", cat(4, tx.canonical_bytes()), 2},
    };
    for (const Row& r : rows) {
        auto ev = decode_event(r.frame);
        if (r.kind < 0) {
            EXPECT_FALSE(ev.has_value()) << r.name;
            continue;
        }
        ASSERT_TRUE(ev.has_value()) << r.name;
        EXPECT_EQ(static_cast<int>(ev->v.index()), r.kind) << r.name;
        // A decoded event never carries a gossip origin of its own; one is present only when it is
        // set afterwards.
        EXPECT_FALSE(ev->origin().has_value()) << r.name;
    }
    // The delegate frame with a flag of 1 is accepted: the refusal above is the flag's alone.
    bad_tx.back() = 1;
    EXPECT_TRUE(decode_event(bad_tx).has_value());

    EXPECT_EQ(std::get<NetEvent::Attestation>(decode_event(cat(2, att_enc))->v).attestation, att);
    EXPECT_EQ(std::get<NetEvent::Block>(decode_event(cat(1, codec::encode_envelope(env)))->v).envelope, env);
    EXPECT_EQ(std::get<NetEvent::Transaction>(decode_event(cat(4, tx.canonical_bytes()))->v).tx, tx);
}

// For random events of every kind, up to just under 8 MiB: queued_bytes is the frame length minus
// one, for the event as built and for the event decoded from its frame.
TEST(NetFrames, QueuedBytesIsTheEncodingLength) {
    const std::uint64_t seed = seed_of_test();
    Gen g(seed);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << i);
        Bytes frame;
        NetEvent ev = [&] {
            switch (i % 3) {
                case 0: {
                    // The value of i % 3 picks the kind. Round 0 aims a block at 8388600 bytes,
                    // just under the cap. Rounds 1 to 5 use large random sizes and later rounds
                    // small ones, so both ends of the range are exercised.
                    const std::size_t target = i == 0 ? 8388600 : i < 6 ? g.below(8388600) : g.below(100000);
                    auto e = g.envelope(target);
                    frame = cat(1, codec::encode_envelope(e));
                    return NetEvent{NetEvent::Block{std::move(e), std::nullopt}};
                }
                case 1: {
                    auto a = g.attestation(i < 6 ? 8000000 : 6000);
                    frame = cat(2, att_encoding(a));
                    return NetEvent{NetEvent::Attestation{std::move(a), std::nullopt}};
                }
                default: {
                    auto t = g.transaction(i < 6 ? 1000000 : 3000);
                    frame = cat(4, t.canonical_bytes());
                    return NetEvent{NetEvent::Transaction(std::move(t))};
                }
            }
        }();
        // Checks that the sizes picked above still fit in one mesh frame, since otherwise the
        // comparison below would not describe a sendable event.
        ASSERT_TRUE(frame_len_ok(frame.size()));
        // The charge leaves out the kind byte. A 313-byte empty block frame, for instance, would
        // be charged 312.
        EXPECT_EQ(queued_bytes(ev), frame.size() - 1);
        auto back = decode_event(frame);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(queued_bytes(*back), frame.size() - 1);
    }
}

TEST(NetFrames, OriginDoesNotChangeTheCharge) {
    Gen g(13);
    auto ev = decode_event(att_frame(g.attestation())).value();
    const std::uint64_t before = queued_bytes(ev);
    // Attaching an origin with a 16-byte message id must leave the charge as it was, so that
    // decoding and tagging an event never changes what it costs in the queue.
    ev.origin() = GossipOrigin{g.bytes(16), libp2p::PeerId{}};
    EXPECT_EQ(queued_bytes(ev), before);
    EXPECT_EQ(ev.origin()->message_id.size(), 16u);
}

}  // namespace
}  // namespace pelun_pos::net
