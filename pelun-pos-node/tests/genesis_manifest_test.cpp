// The manifest file: decoder texts in order, canonical round trip, loading with the network digest,
// the genesis identity and the supply check.
#include <gtest/gtest.h>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"
#include "pelun-pos-node/tests/genesis_test_util.hpp"

namespace {

using namespace pelun_pos::genesis;
using genesis_test::Bytes;
using genesis_test::W;

// Writes the 8-character magic, the genesis time and the slot length: 24 bytes.
W head(std::string_view magic = "PNSKMAN1", std::uint64_t time = 1'700'000'000'000, std::uint64_t slot = 6000) {
    W w;
    w.raw(magic).u64(time).u64(slot);
    return w;
}

// A manifest with two validators, a cohort, a carryover commitment and two allocations.
Bytes full_manifest(std::string_view magic = "PNSKMAN2") {
    W w = head(magic);
    w.u32(2);
    genesis_test::validator(w, 0, 32'000'000'000, 0x11, genesis_test::hybrid_pubkey(1));
    genesis_test::validator(w, 5, 64'000'000'000, 0x22, genesis_test::hybrid_pubkey(2), Bytes{}, 0);
    // The cohort: a count of 2, then the validator indices 5 and 0.
    w.u32(2).u32(5).u32(0);
    // Carryover flag 1, then two 32-byte fields (file digest, set root), the u64 entry count 7 and
    // the 16-byte total 957: 88 bytes after the flag.
    w.u8(1).fill(32, 0xd1).fill(32, 0x5e).u64(7).u128v(957);
    w.u32(2);
    genesis_test::allocation(w, 1, 0xaa, 1'000'000, 0);
    // (1 << 64) - 1 is the largest amount accepted; big_alloc below tries 2^64.
    genesis_test::allocation(w, 2, 0xbb, (u128(1) << 64) - 1, 9);
    return w.b;
}

// Truncates b to its first n bytes.
Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

TEST(ManifestDecode, TextsInOrder) {
    const Bytes good = full_manifest();
    // Offsets into the good manifest.
    const std::size_t v0 = 28, v0_key = v0 + 52, v0_creds = v0_key + 4 + 3749, v0_comm = v0_creds + 4 + 3,
                      v1 = v0_comm + 16, cohort = v1 + 52 + 4 + 3749 + 4 + 0 + 16, flag = cohort + 4 + 8,
                      allocs = flag + 1 + 88;
    // The offsets must add up to the file size, so any layout change breaks this before it breaks
    // a case.
    ASSERT_EQ(allocs + 4 + 2 * 57, good.size());
    // Builds a one-validator manifest around a given key, so each key-shape refusal can be tested
    // alone.
    auto with_key = [&](const Bytes& key) {
        W w = head();
        w.u32(1).u32(0).u128v(1).fill(32, 0).bytes(key).bytes({}).u128v(0).u32(0).u8(0).u32(0);
        return w.b;
    };
    // Overwrites a little-endian u32 at `at`, low byte first.
    auto set32 = [](Bytes b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
        return b;
    };
    // A key length the decoder refuses as over its cap, so the refusal comes before it tries to
    // read the key bytes.
    Bytes key_over_cap = set32(good, v0_key, 8'388'609);
    Bytes suite2 = {0x7E, 0x3A, 0x02, 0x00};
    suite2.resize(4 + 1952, 0x33);
    Bytes bad_magic = genesis_test::hybrid_pubkey(1);
    bad_magic[1] = 0x3B;
    W big_alloc = head();
    big_alloc.u32(0).u32(0).u8(0).u32(1).u8(0).fill(32, 1).u64(0).u64(1);  // 2^64, file ends there
    // A zero slot length followed by a bad count still reports slot_ms: the slot check runs first.
    W zero_slot_junk = head("PNSKMAN1", 1, 0);
    zero_slot_junk.u32(0xFFFFFFFF);
    Bytes trailing = good;
    trailing.push_back(0);

    const std::vector<std::pair<Bytes, std::string>> cases = {
        {Bytes{'P', 'N', 'S', 'K', 'M', 'A', 'N'}, "truncated"},
        {cut(head("PNSKMAN3").b, 37), "not a genesis manifest"},
        {cut(head().b, 23), "truncated"},
        {head("PNSKMAN1", 1, 0).b, "slot_ms zero"},
        {zero_slot_junk.b, "slot_ms zero"},
        {cut(good, 27), "truncated"},
        {set32(good, 24, 1'000'001), "validator count over cap"},
        {cut(good, v0 + 51), "truncated"},
        {cut(good, v0_key + 3), "truncated"},
        {key_over_cap, "length over cap"},
        {cut(good, v0_key + 100), "truncated"},
        {with_key(Bytes{0x7E, 0x3A, 0x01}), "validator pubkey shorter than its suite header"},
        {with_key(bad_magic), "validator pubkey is not suite-enveloped"},
        {with_key(suite2),
         "validator pubkey is not the hybrid ML-DSA-65 + Falcon-1024 suite — Viroviv-4 consensus signatures must "
         "verify on BOTH halves"},
        {with_key(genesis_test::hybrid_pubkey(1, 1956)),
         "validator pubkey claims the hybrid suite but carries no Falcon-1024 half"},
        {cut(good, v0_creds + 2), "truncated"},
        {set32(good, v0_creds, 8'388'609), "length over cap"},
        {cut(good, v0_comm + 15), "truncated"},
        {cut(good, cohort + 3), "truncated"},
        {set32(good, cohort, 3), "cohort larger than set"},
        {cut(good, cohort + 4 + 7), "truncated"},
        {cut(good, flag), "truncated"},
        {[&] { Bytes b = good; b[flag] = 2; return b; }(), "carryover flag not canonical"},
        {cut(good, flag + 1 + 87), "truncated"},
        {cut(good, allocs + 3), "truncated"},
        {set32(good, allocs, 65), "allocation count over cap"},
        {cut(good, allocs + 4 + 48), "truncated"},
        {big_alloc.b, "allocation amount exceeds u64 satoshis"},
        {cut(good, allocs + 4 + 57 + 56), "truncated"},
        {trailing, "trailing bytes"},
    };
    // Each case must fail with exactly its expected message; the index identifies a failing case.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = Manifest::decode(cases[i].first);
        ASSERT_FALSE(r.ok()) << "case " << i;
        EXPECT_EQ(r.error().message, cases[i].second) << "case " << i;
    }
}

TEST(ManifestDecode, AcceptsLimitsAndRoundTrips) {
    // The smallest manifest.
    W empty = head();
    empty.u32(0).u32(0).u8(0).u32(0);
    ASSERT_EQ(empty.b.size(), 37u);
    auto e = Manifest::decode(empty.b);
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ(e->encode(), empty.b);
    EXPECT_FALSE(e->bound);

    // 64 allocations and a cohort as large as the set.
    W w = head("PNSKMAN2");
    w.u32(1);
    genesis_test::validator(w, 9, 1, 1, genesis_test::hybrid_pubkey(3, 1957));
    // A one-entry cohort [42] decodes even though the only validator has index 9.
    w.u32(1).u32(42).u8(0).u32(64);
    for (int i = 0; i < 64; ++i) genesis_test::allocation(w, 0, std::uint8_t(i), 1, std::uint64_t(i));
    auto m = Manifest::decode(w.b);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ(m->allocations.size(), 64u);
    EXPECT_EQ(m->cohort, std::vector<std::uint32_t>{42});
    EXPECT_EQ(m->encode(), w.b);

    // The version-2 magic sets bound. Carryover entries stay empty until a snapshot is ingested.
    const Bytes good = full_manifest();
    auto f = Manifest::decode(good);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->bound);
    EXPECT_EQ(f->genesis_time_ms, 1'700'000'000'000u);
    EXPECT_EQ(f->slot_ms, 6000u);
    ASSERT_EQ(f->validators.size(), 2u);
    EXPECT_EQ(f->validators[1].index, 5u);
    EXPECT_EQ(f->validators[1].stake_sat, u128(64'000'000'000));
    EXPECT_EQ(f->validators[0].withdrawal_credentials, (Bytes{1, 2, 3}));
    EXPECT_EQ(f->validators[0].commission_bps, u128(500));
    EXPECT_EQ(f->cohort, (std::vector<std::uint32_t>{5, 0}));
    ASSERT_TRUE(f->carryover.has_value());
    EXPECT_EQ(f->carryover->entry_count, 7u);
    EXPECT_EQ(f->carryover->total_sat, u128(957));
    ASSERT_EQ(f->allocations.size(), 2u);
    EXPECT_EQ(f->allocations[1].amount_sat, (u128(1) << 64) - 1);
    EXPECT_EQ(f->allocations[1].txid_nonce, 9u);
    EXPECT_TRUE(f->carryover_entries.empty());
    EXPECT_EQ(f->encode(), good);
}

// The network digest is the SHA3-256 of the file bytes. Encoding round-trips, so re-encoding gives
// the same digest. Decode failures come back as InvalidData with a "decode error: " prefix, and a
// missing file as NotFound.
TEST(ManifestLoad, NetworkDigestIsTheFileHash) {
    genesis_test::TempDir dir;
    const Bytes good = full_manifest();
    genesis_test::write(dir.file("genesis.bin"), good);
    auto r = Manifest::load(dir.file("genesis.bin"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->second, pelun_crypto::sha3_256(good));
    EXPECT_EQ(pelun_crypto::sha3_256(r->first.encode()), r->second);

    W zero = head("PNSKMAN1", 1, 0);
    genesis_test::write(dir.file("bad.bin"), zero.b);
    auto bad = Manifest::load(dir.file("bad.bin"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, pelun::IoKind::InvalidData);
    EXPECT_EQ(bad.error().message, "decode error: slot_ms zero");
    auto missing = Manifest::load(dir.file("none.bin"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, pelun::IoKind::NotFound);
}

// The header id of a header whose only non-zero field is the version word (and, when given, the
// mix and state root), assembled from the canonical layout.
Hash32 header_id(const Hash32& mix = {}, const Hash32& state_root = {}) {
    // A 16-byte domain prefix ("PLUN4:BLOCK" padded with zeros) followed by the header: 4 + 32 +
    // 32 + 32 + 8 + 4 + 32 + 32 + 128 = 304 bytes, with the state root and the mix in their slots.
    Bytes pre(16, 0);
    const char* tag = "PLUN4:BLOCK";
    std::copy(tag, tag + 11, pre.begin());
    W h;
    h.u32(0x7E3A0005).fill(32, 0).raw(Bytes(state_root.begin(), state_root.end())).fill(32, 0).u64(0).u32(0).fill(32, 0);
    h.raw(Bytes(mix.begin(), mix.end())).fill(32 * 4, 0);
    EXPECT_EQ(h.b.size(), 304u);
    pre.insert(pre.end(), h.b.begin(), h.b.end());
    return pelun_crypto::sha3_256(pre);
}

// Under a version-1 magic the genesis id is the header with a zero mix and a zero state root,
// whatever the manifest holds.
TEST(GenesisIdentity, VersionOneIgnoresTheManifest) {
    Bytes a = full_manifest("PNSKMAN1");
    W other = head("PNSKMAN1", 5, 12000);
    other.u32(0).u32(0).u8(0).u32(1);
    genesis_test::allocation(other, 0, 0x01, 5, 0);
    auto ma = Manifest::decode(a), mb = Manifest::decode(other.b);
    ASSERT_TRUE(ma.ok() && mb.ok());
    EXPECT_EQ(ma->genesis_mix(), Hash32{});
    EXPECT_EQ(ma->genesis_id(), mb->genesis_id());
    EXPECT_EQ(ma->genesis_id(), header_id());
    // One byte of an allocation changes the network digest, not the id.
    Bytes a2 = a;
    // The last 57 bytes are the final allocation, so the 20th byte from the end lies inside it.
    a2[a2.size() - 20] ^= 1;
    auto ma2 = Manifest::decode(a2);
    ASSERT_TRUE(ma2.ok());
    EXPECT_NE(pelun_crypto::sha3_256(a), pelun_crypto::sha3_256(a2));
    EXPECT_EQ(ma2->genesis_id(), ma->genesis_id());
}

TEST(GenesisIdentity, VersionTwoMixAndId) {
    // The mix is the SHA3-256 of 96 bytes: "PLUN4:RANDAO" (12), 4 zeros, 32 zeros, the carryover
    // file digest (the 0xd1 fill), then the time and the slot length as u64s.
    W w = head("PNSKMAN2", 1234, 6000);
    w.u32(0).u32(0).u8(1).fill(32, 0xd1).fill(32, 0x5e).u64(0).u128v(0).u32(0);
    auto m = Manifest::decode(w.b);
    ASSERT_TRUE(m.ok());
    W pre;
    pre.raw(std::string_view("PLUN4:RANDAO")).fill(4, 0).fill(32, 0).fill(32, 0xd1).u64(1234).u64(6000);
    ASSERT_EQ(pre.b.size(), 96u);
    const Hash32 mix = pelun_crypto::sha3_256(pre.b);
    EXPECT_EQ(m->genesis_mix(), mix);
    // Without a carryover the digest's place holds zeros.
    W nc = head("PNSKMAN2", 1234, 6000);
    nc.u32(0).u32(0).u8(0).u32(0);
    W pre0;
    pre0.raw(std::string_view("PLUN4:RANDAO")).fill(4, 0).fill(64, 0).u64(1234).u64(6000);
    EXPECT_EQ(Manifest::decode(nc.b)->genesis_mix(), pelun_crypto::sha3_256(pre0.b));

    // The id carries the mix and the cached state root; the root is anchored at the provisional id.
    const Hash32 root = m->genesis_state_root();
    EXPECT_EQ(m->genesis_id(), header_id(mix, root));
    auto provisional_state = m->state_anchored_at(header_id(mix));
    ASSERT_TRUE(provisional_state.ok());
    EXPECT_EQ(provisional_state->compute_root(), root);
    // The running state is anchored at the final id and has another root.
    auto running = m->genesis_state();
    ASSERT_TRUE(running.ok());
    EXPECT_EQ(running->head, m->genesis_id());
    EXPECT_NE(running->compute_root(), root);
}

// Allocations do not enter the mix, but they change the state root and through it the id.
TEST(GenesisIdentity, VersionTwoIdFollowsAllocations) {
    W a = head("PNSKMAN2");
    a.u32(0).u32(0).u8(0).u32(1);
    genesis_test::allocation(a, 0, 0x01, 5, 0);
    W b = head("PNSKMAN2");
    b.u32(0).u32(0).u8(0).u32(1);
    genesis_test::allocation(b, 0, 0x01, 6, 0);
    auto ma = Manifest::decode(a.b), mb = Manifest::decode(b.b);
    ASSERT_TRUE(ma.ok() && mb.ok());
    EXPECT_EQ(ma->genesis_mix(), mb->genesis_mix());
    EXPECT_NE(ma->genesis_id(), mb->genesis_id());
    // A copy carries the cached root.
    Manifest copy = *ma;
    EXPECT_EQ(copy.genesis_id(), ma->genesis_id());
}

// Without a carryover, the allocations may total up to the hard cap, and the sum saturates at the
// u128 maximum instead of wrapping. With a carryover, carryover plus allocations must equal the
// issued supply exactly: here issued - 100 plus 100. Validator stakes (7 + 8 = 15) are reported as
// bonded on top. Stakes whose sum overflows u128 are refused.
TEST(ManifestSupply, CapsAndTheIssuedSupply) {
    const u128 cap = u128(10'000'000'000'000'000'000ull);
    const u128 issued = u128(5'714'640'000'000'000'000ull);
    Manifest m;
    m.slot_ms = 1;
    // Without a carryover, anything up to the hard cap.
    m.allocations = {{0, {}, cap - 1, 0}, {0, {}, 1, 1}};
    EXPECT_EQ(m.check_supply(), std::nullopt);
    m.allocations.push_back({0, {}, 1, 2});
    EXPECT_EQ(m.check_supply(), "genesis issues 10000000000000000001 sat, above the hard cap 10000000000000000000");
    // The sum holds at the largest value instead of wrapping.
    m.allocations = {{0, {}, ~u128(0), 0}, {0, {}, 2, 1}};
    EXPECT_EQ(m.check_supply(),
              "genesis issues 340282366920938463463374607431768211455 sat, above the hard cap 10000000000000000000");

    // With a carryover, exactly the issued supply.
    m.carryover = CarryoverCommitment{{}, {}, 3, issued - 100};
    m.allocations = {{0, {}, 100, 0}};
    m.validators = {ManifestValidator{1, 7, {}, {}, {}, 0}, ManifestValidator{2, 8, {}, {}, {}, 0}};
    EXPECT_EQ(m.check_supply(), std::nullopt);
    m.allocations = {{0, {}, 99, 0}};
    EXPECT_EQ(m.check_supply(),
              "genesis funds 5714639999999999999 sat (carryover + allocations); tokenomics §3 says 5714640000000000000 "
              "(difference 1); 15 sat additionally bonded to 2 genesis validators");
    m.allocations = {{0, {}, 105, 0}};
    EXPECT_EQ(m.check_supply(),
              "genesis funds 5714640000000000005 sat (carryover + allocations); tokenomics §3 says 5714640000000000000 "
              "(difference 5); 15 sat additionally bonded to 2 genesis validators");
    // Stakes past 128 bits are refused even when the funding matches.
    m.allocations = {{0, {}, 100, 0}};
    m.validators[0].stake_sat = ~u128(0);
    ASSERT_TRUE(m.check_supply().has_value());
    EXPECT_EQ(*m.check_supply(), "genesis validator stakes add up to more than 2^128 - 1 sat");
}

}  // namespace
