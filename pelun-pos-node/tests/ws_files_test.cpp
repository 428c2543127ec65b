// The ceremony file readers against files laid out by hand from their byte tables: every refusal in
// its order, the caps at their boundaries, entry order kept, and each format re-encoded to its input.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "pelun-pos-node/src/chain/ws_boot.hpp"
#include "ws_test_util.hpp"

using namespace wstest;
namespace wb = pelun_pos::ws_boot;

namespace {

// The largest 64-bit value, used to push adopted_epoch to the very top of its range.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Each root comes from a different h32 argument, so a reader that swapped two root fields would
// fail the field-by-field checks in CheckpointReader; EnvelopeReader embeds these same 154 bytes.
Ckpt sample() {
    Ckpt c;
    c.network_id = 0x0A0B0C0D;
    c.genesis_root = h32(0x10);
    c.epoch = 2'990;
    c.block_root = h32(0x40);
    c.state_root = h32(0x70);
    c.validator_set_root = h32(0xA0);
    c.issued_at = 1'767'225'600;
    c.signer_set_id = 3;
    return c;
}

// Keeps the first n bytes; every call here passes an n below the size, so no zero padding is ever
// added.
Buf cut(Buf b, std::size_t n) {
    b.resize(n);
    return b;
}
// Appends bytes after a complete file, which each reader must refuse as trailing bytes.
Buf plus(Buf b, std::initializer_list<std::uint8_t> more) {
    b.insert(b.end(), more);
    return b;
}
// Overwrites the first 8 bytes with another magic; b must already hold at least 8 bytes, which is
// why the partial case cuts to 7 + 1 before calling it.
Buf with_magic(Buf b, const char* m) {
    std::copy(m, m + 8, b.begin());
    return b;
}

// The outcome of a reader as text: "ok" or the decode error's message.
template <class F>
std::string outcome(F decode, const Buf& b) {
    // Success and every refusal both become one string, so each case table compares with a single
    // EXPECT_EQ and a failure prints the message the reader actually gave.
    auto r = decode(pelun::ByteView(b));
    return r ? std::string("ok") : std::string(r.error().message);
}

// Keys are numbered from 1 in slot order, so slot k holds fake_key(k + 1) and no two slots share a
// key unless a test copies one over.
std::vector<Slot> slots(std::initializer_list<std::uint8_t> flags) {
    std::vector<Slot> s;
    std::uint8_t v = 1;
    for (auto f : flags) s.push_back({f, fake_key(v++)});
    return s;
}

}  // namespace

TEST(WsFiles, PartialReader) {
    const H32 d = h32(0x55);
    const Buf empty = partial_file(d, 7, {});
    // 8 magic + 32 digest + 1 index + 4 length word, with no signature bytes: 45.
    ASSERT_EQ(empty.size(), 45u);
    const Buf sig = consensus_oracle::pattern(4'700, 3);
    const Buf full = partial_file(d, 2, sig);

    // A length word of 8,388,609 with that many bytes behind it.
    Buf over = cut(empty, 41);
    // Cutting to 41 keeps magic, digest and index and drops the length word; little-endian 01 00
    // 80 00 is 0x00800001, which is 2^23 + 1.
    over.insert(over.end(), {0x01, 0x00, 0x80, 0x00});  // 8,388,609
    // The body is filled out to exactly the declared length, so the refusal can only come from the
    // cap and not from a short file.
    over.resize(45 + 8'388'609, 0xEE);
    // A length word of exactly 2^23 with a full body is the largest length the reader accepts.
    Buf at_cap = cut(empty, 41);
    at_cap.insert(at_cap.end(), {0x00, 0x00, 0x80, 0x00});  // 8,388,608
    at_cap.resize(45 + 8'388'608, 0xEE);

    // With only 8 bytes, the wrong magic is reported rather than truncation, so the magic is
    // judged as soon as it is whole; 44 bytes stops inside the length word.
    const std::vector<std::pair<Buf, std::string>> cases = {
        {empty, "ok"},
        {plus(empty, {0}), "trailing bytes"},
        {over, "length over cap"},
        {at_cap, "ok"},
        {cut(empty, 7), "truncated"},
        {with_magic(cut(empty, 7 + 1), "PNSKWSE1"), "not a checkpoint partial-signature file"},
        {with_magic(empty, "PNSKWSP2"), "not a checkpoint partial-signature file"},
        {cut(empty, 44), "truncated"},
        {cut(full, full.size() - 1), "truncated"},
        {plus(full, {0xFF}), "trailing bytes"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(outcome(wb::decode_partial_file, cases[i].first), cases[i].second) << "case " << i;

    // The empty-signature file decodes to index 7 and digest d, exactly as written.
    auto e = wb::decode_partial_file(empty);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->signature.empty());
    EXPECT_EQ(e->signer_index, 7);
    EXPECT_EQ(e->ws_digest, d);

    auto f = wb::decode_partial_file(full);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->signature, sig);
    EXPECT_EQ(f->signer_index, 2);
    // Re-encoding the decoded record gives back the exact input bytes.
    EXPECT_EQ(wb::encode_partial_file(*f), full);
    // The cap itself is accepted, and all 8,388,608 signature bytes are kept.
    EXPECT_EQ(wb::decode_partial_file(at_cap)->signature.size(), 8'388'608u);
}

TEST(WsFiles, EnvelopeReader) {
    const Buf ck = sample().bytes();
    const Buf none = envelope_file(ck, {});
    // 8 magic + 154 checkpoint + 4 count, with no entries: 166.
    ASSERT_EQ(none.size(), 166u);
    const Buf sig4 = consensus_oracle::pattern(4'000, 4), sig1 = consensus_oracle::pattern(10, 1);
    const Buf three = envelope_file(ck, {{4, sig4}, {1, sig1}, {1, {}}});

    // A count of 257 and nothing behind it: the count is refused before any entry is read.
    Buf count257 = cut(none, 162);
    // Cutting to 162 drops the count word; 01 01 00 00 is 257 little-endian, one over a cap of
    // 256, and no entries follow, so the refusal has to come before any entry is read.
    count257.insert(count257.end(), {0x01, 0x01, 0x00, 0x00});
    Buf count256 = cut(none, 162);
    // 256 passes the cap and then runs out of bytes at the first entry, so 256 is the largest
    // count allowed.
    count256.insert(count256.end(), {0x00, 0x01, 0x00, 0x00});
    // One entry whose length word is one over the cap.
    Buf over = cut(none, 162);
    // Count 1 and index 0, then a length word of 2^23 + 1 with no body: the length cap is judged
    // before the missing bytes.
    over.insert(over.end(), {1, 0, 0, 0, /*index*/ 0, /*length*/ 0x01, 0x00, 0x80, 0x00});

    // 161 stops inside the checkpoint and 165 inside the count word; both give truncation, not a
    // magic or cap error.
    const std::vector<std::pair<Buf, std::string>> cases = {
        {none, "ok"},
        {three, "ok"},
        {count257, "envelope: signature count over cap"},
        {count256, "truncated"},
        {cut(none, 7), "truncated"},
        {with_magic(none, "PNSKWSP1"), "not a checkpoint envelope file"},
        {cut(none, 161), "truncated"},
        {cut(none, 165), "truncated"},
        {over, "length over cap"},
        {cut(three, 166 + 4), "truncated"},           // inside the first entry's length word
        {cut(three, three.size() - 1), "truncated"},  // the last entry's bytes
        {plus(none, {0}), "trailing bytes"},
        {plus(three, {0}), "trailing bytes"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(outcome(wb::decode_envelope_file, cases[i].first), cases[i].second) << "case " << i;

    auto n = wb::decode_envelope_file(none);
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(n->signatures.empty());
    // The embedded checkpoint re-encodes to the same 154 bytes the file carried.
    const auto back = n->checkpoint.canonical_bytes();
    EXPECT_EQ(Buf(back.begin(), back.end()), ck);
    EXPECT_EQ(n->checkpoint.epoch, 2'990u);
    EXPECT_EQ(n->checkpoint.signer_set_id, 3u);

    // Indices 4, 1, 1: kept in file order, neither sorted nor judged.
    auto t = wb::decode_envelope_file(three);
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->signatures.size(), 3u);
    EXPECT_EQ(t->signatures[0].signer_index, 4);
    EXPECT_EQ(t->signatures[0].signature, sig4);
    EXPECT_EQ(t->signatures[1].signer_index, 1);
    EXPECT_EQ(t->signatures[1].signature, sig1);
    EXPECT_EQ(t->signatures[2].signer_index, 1);
    // An entry of length zero is accepted and kept as an empty signature.
    EXPECT_TRUE(t->signatures[2].signature.empty());
    // Both encoders reproduce their inputs byte for byte, including the repeated index.
    EXPECT_EQ(wb::encode_envelope_file(*t), three);
    EXPECT_EQ(wb::encode_envelope_file(*n), none);
}

TEST(WsFiles, SignerSetReader) {
    const Buf ok = signer_set_file(3, 2, 1, 500, slots({0, 1, 0}));
    // A 32-byte header (8 magic, 4 id, 4 threshold, 4 min_external, 8 adopted_epoch, 4 count) plus
    // 1 flag and 3,745 key bytes per slot: 11,270.
    ASSERT_EQ(ok.size(), 32u + 3 * 3'746u);

    // Slots 0 and 2 holding one key.
    auto same = slots({1, 0, 0});
    // Slot 2 takes slot 0's key, so only the duplicate check can refuse this arrangement.
    same[2].key = same[0].key;
    // A short last slot whose flag is 2 reports the flag; with a good flag, "truncated".
    Buf bad_flag_short = cut(signer_set_file(3, 2, 1, 500, slots({0, 1})), 32 + 3'746 + 10);
    bad_flag_short[32 + 3'746] = 2;
    // 28 bytes is the header without its count word; 257 slots is one over the cap, and no slot
    // follows.
    Buf count257 = cut(signer_set_file(3, 2, 1, 500, {}), 28);
    count257.insert(count257.end(), {0x01, 0x01, 0x00, 0x00});

    // The largest adopted_epoch the reader accepts; one more is refused as saturating the review
    // clock.
    const std::uint64_t last_ok = U64_MAX - 41'040;  // 2^64 - 41,041
    // The shape rows cover threshold 0 with no slots, threshold 2 over zero slots, min_external 3
    // above threshold 2, threshold 0 with one slot, and threshold 4 over three slots; every one
    // gives the same message.
    const std::vector<std::pair<Buf, std::string>> cases = {
        {ok, "ok"},
        {signer_set_file(3, 0, 0, 0, {}), "signer set: incoherent quorum shape"},
        {signer_set_file(3, 2, 0, 0, {}), "signer set: incoherent quorum shape"},  // N = 0 cannot meet 2
        {signer_set_file(3, 2, 3, 0, slots({1, 1, 1})), "signer set: incoherent quorum shape"},
        {signer_set_file(3, 0, 0, 0, slots({1})), "signer set: incoherent quorum shape"},
        {signer_set_file(3, 4, 1, 0, slots({1, 1, 1})), "signer set: incoherent quorum shape"},
        {bad_flag_short, "signer set: external flag not 0/1"},
        {cut(signer_set_file(3, 2, 1, 500, slots({0, 1})), 32 + 3'746 + 10), "truncated"},
        {cut(ok, 32 + 3'746), "truncated"},  // no byte at all for slot 1
        {count257, "signer set: count over cap"},
        {signer_set_file(3, 2, 1, 0, same),
         "signer set: two slots hold the SAME public key, which makes the quorum a 1-of-n that its single holder can "
         "satisfy alone"},
        // The shape is judged before the keys.
        {signer_set_file(3, 2, 3, 0, same), "signer set: incoherent quorum shape"},
        // The keys are judged before adopted_epoch.
        {signer_set_file(3, 2, 1, U64_MAX, same),
         "signer set: two slots hold the SAME public key, which makes the quorum a 1-of-n that its single holder can "
         "satisfy alone"},
        {signer_set_file(3, 2, 1, last_ok, slots({0, 1, 0})), "ok"},
        {signer_set_file(3, 2, 1, last_ok + 1, slots({0, 1, 0})),
         "signer set: adopted_epoch saturates the §6.3 review clock, so the dead-man's switch could never fire"},
        {signer_set_file(0, 2, 1, 0, slots({0, 1, 0})), "ok"},  // id 0 is refused later, not here
        {cut(ok, 7), "truncated"},
        {with_magic(ok, "PNSKWSE1"), "not a signer-set file"},
        {cut(ok, 31), "truncated"},
        {plus(ok, {0}), "trailing bytes"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(outcome(wb::decode_signer_set_file, cases[i].first), cases[i].second) << "case " << i;

    // The decoded record carries the header fields as written and turns flags 0 and 1 into
    // external false and true.
    auto s = wb::decode_signer_set_file(ok);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->id, 3u);
    EXPECT_EQ(s->threshold, 2u);
    EXPECT_EQ(s->min_external, 1u);
    EXPECT_EQ(s->adopted_epoch, 500u);
    ASSERT_EQ(s->members.size(), 3u);
    EXPECT_FALSE(s->members[0].external);
    EXPECT_TRUE(s->members[1].external);
    // Slot 2 holds fake_key(3) because slots() numbers its keys from 1.
    EXPECT_EQ(s->members[2].public_key, fake_key(3));
    EXPECT_EQ(wb::encode_signer_set_file(*s), ok);
}

TEST(WsFiles, CheckpointReader) {
    const Ckpt c = sample();
    const Buf b = c.bytes();
    // decode_checkpoint takes a fixed-size array, so the 154 bytes are copied into one instead of
    // being passed as a view.
    wb::CheckpointBytes cb;
    std::copy(b.begin(), b.end(), cb.begin());
    auto d = wb::decode_checkpoint(cb);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->version, 1);
    EXPECT_EQ(d->network_id, 0x0A0B0C0Du);
    EXPECT_EQ(d->genesis_root, c.genesis_root);
    EXPECT_EQ(d->epoch, 2'990u);
    EXPECT_EQ(d->block_root, c.block_root);
    EXPECT_EQ(d->state_root, c.state_root);
    EXPECT_EQ(d->validator_set_root, c.validator_set_root);
    EXPECT_EQ(d->issued_at, 1'767'225'600u);
    EXPECT_EQ(d->signer_set_id, 3u);
    // Re-encoding gives back the same array, and the digest matches the one the helper computes
    // outside the code under test.
    EXPECT_EQ(d->canonical_bytes(), cb);
    EXPECT_EQ(d->ws_digest(), c.digest());
}

// duplicate_key_slots returns one pair of slots sharing a key, lower slot first, or nothing when
// all keys differ.
TEST(WsFiles, DuplicateKeySlots) {
    auto members = [](std::initializer_list<std::uint8_t> keys) {
        std::vector<pelun_pos_committee::ws::SignerMember> m;
        for (auto k : keys) m.push_back({false, fake_key(k)});
        return m;
    };
    using P = std::optional<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(wb::duplicate_key_slots(members({1})), P{});
    EXPECT_EQ(wb::duplicate_key_slots(members({1, 2, 3})), P{});
    // Keys 1,2,1,2 contain two pairs, (0,2) and (1,3); the pair with the lower first slot is
    // returned.
    EXPECT_EQ(wb::duplicate_key_slots(members({1, 2, 1, 2})), (P{{0, 2}}));
    // Keys 1,2,2,1: the pair (1,2) has the smaller second slot, yet (0,3) is returned.
    EXPECT_EQ(wb::duplicate_key_slots(members({1, 2, 2, 1})), (P{{0, 3}}));  // i first, then j
    // A single pair at the end of the list is still found: (2,3).
    EXPECT_EQ(wb::duplicate_key_slots(members({5, 1, 2, 2})), (P{{2, 3}}));
}
