// The two arrangement shapes and the refusal of any other, combine's checks in their order with each
// refusal's debug form, and the Falcon-1024 half of verification with real hybrid signatures.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "pelun-pos-node/src/chain/ws_boot.hpp"
#include "ws_test_util.hpp"

using namespace wstest;
namespace wb = pelun_pos::ws_boot;
namespace ws = pelun_pos_committee::ws;
using R = wb::CombineReject;

namespace {

// Upper end of the epoch range, used to check that the hard stop clamps rather than wraps.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Builds a signer set with one member per flag, where flag 1 marks an external member. Member i
// takes signer(i)'s key, so its position in `flags` is its signer index. The default id 7 matches
// the default set id in ckpt_at, so the two pass combine's set-id check unless a case changes one
// of them.
ws::SignerSet arrangement(std::uint64_t threshold, std::uint64_t min_external, std::vector<int> flags,
                          std::uint64_t adopted = 1'000, std::uint32_t id = 7) {
    ws::SignerSet s;
    for (std::size_t i = 0; i < flags.size(); ++i) s.members.push_back({flags[i] == 1, signer(i).key});
    s.threshold = threshold;
    s.min_external = min_external;
    s.adopted_epoch = adopted;
    s.id = id;
    return s;
}

// Every field except epoch and set id is fixed, so two checkpoints at different epochs have
// different digests (see the digest case). The version is left at its default, which combine
// accepts.
Ckpt ckpt_at(std::uint64_t epoch, std::uint32_t set_id = 7) {
    Ckpt c;
    c.network_id = 0x0A0B0C0D;
    c.genesis_root = h32(0x10);
    c.epoch = epoch;
    c.block_root = h32(0x40);
    c.state_root = h32(0x70);
    c.issued_at = 1'767'225'600;
    c.signer_set_id = set_id;
    return c;
}


// Partials with garbage signatures over the checkpoint's digest (combine never verifies).
std::vector<wb::PartialSignature> garbage(const Ckpt& c, std::vector<std::uint8_t> who) {
    std::vector<wb::PartialSignature> out;
    // Each partial carries a correct digest and its own index, so only the structural checks in
    // combine can fail; the signature bytes are never looked at.
    for (auto i : who) out.push_back({consensus_oracle::pattern(4'700, i), c.digest(), i});
    return out;
}

}  // namespace

// A shape matches only if threshold, member count and min_external are exactly 2/3/1 (Phase A) or
// 3/5/2 (Phase B), and at least min_external members are external. For example, 2-of-3 with
// min_external 2 is refused, and so is 3-of-5 with only one external member.
TEST(WsShape, PolicyOf) {
    struct Case {
        ws::SignerSet set;
        std::optional<wb::ShapePolicy> expected;
    };
    const std::vector<Case> cases = {
        {arrangement(2, 1, {0, 0, 0}), std::nullopt},
        {arrangement(2, 1, {1, 1, 0}), wb::PHASE_A},
        {arrangement(2, 1, {0, 0, 1}), wb::PHASE_A},
        {arrangement(2, 2, {1, 1, 0}), std::nullopt},
        {arrangement(2, 1, {1, 0}), std::nullopt},
        {arrangement(3, 2, {1, 0, 0, 0, 0}), std::nullopt},
        {arrangement(3, 2, {1, 0, 0, 0, 1}), wb::PHASE_B},
        {arrangement(3, 2, {1, 1, 1, 1, 1}), wb::PHASE_B},
        {arrangement(3, 1, {1, 1, 1, 1, 1}), std::nullopt},
        {arrangement(3, 2, {1, 1, 0, 0}), std::nullopt},  // 3-of-4 never matches
        {arrangement(4, 2, {1, 1, 0, 0, 0}), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(wb::shape_policy_of(cases[i].set), cases[i].expected) << i;
}

// The refusal names the file, states the actual shape, and lists both accepted shapes.
TEST(WsShape, RefusalText) {
    EXPECT_EQ(wb::shape_policy_refusal("ceremony/arrangement-4.bin", arrangement(3, 1, {1, 1, 0, 0})),
              "signer set ceremony/arrangement-4.bin REFUSED: its shape (3-of-4, >= 1 external) is neither Phase A "
              "(2-of-3, >= 1 external) nor Phase B (3-of-5, >= 2 external); a weak-subjectivity root of trust with "
              "any other arrangement is not accepted by this node");
}

TEST(WsCombine, RefusalsInOrder) {
    // With adoption at 1,000, epochs 999 and 42,041 fall just outside the window on either side.
    const auto set = arrangement(2, 1, {0, 1, 0});  // adopted 1,000: hard stop 42,040
    struct Case {
        std::string name;
        Ckpt c;
        ws::SignerSet set;
        std::vector<wb::PartialSignature> partials;
        R expected;
        std::string debug;
    };
    std::vector<Case> cases;
    {
        Ckpt c = ckpt_at(5'000);
        c.version = 2;
        // Cases follow combine's check order: version, reserved set id 0 (on the checkpoint or the
        // arrangement), set-id mismatch, epoch window, then per-partial index checks, digest,
        // total quorum and external quorum.
        cases.push_back({"version", c, set, garbage(c, {0, 1}), {R::WrongVersion{2}}, "WrongVersion { got: 2 }"});
    }
    cases.push_back({"reserved checkpoint id", ckpt_at(5'000, 0), set, garbage(ckpt_at(5'000, 0), {0, 1}),
                     {R::ReservedSignerSet{}}, "ReservedSignerSet"});
    cases.push_back({"reserved arrangement id", ckpt_at(5'000), arrangement(2, 1, {0, 1, 0}, 1'000, 0),
                     garbage(ckpt_at(5'000), {0, 1}), {R::ReservedSignerSet{}}, "ReservedSignerSet"});
    cases.push_back({"other arrangement", ckpt_at(5'000, 8), set, garbage(ckpt_at(5'000, 8), {0, 1}),
                     {R::WrongSignerSet{8, 7}}, "WrongSignerSet { got: 8, expected: 7 }"});
    cases.push_back({"past the hard stop", ckpt_at(42'041), set, garbage(ckpt_at(42'041), {0, 1}),
                     {R::OutsideArrangementWindow{1'000, 42'040}},
                     "OutsideArrangementWindow { adopted_epoch: 1000, hard_stop_epoch: 42040 }"});
    cases.push_back({"before adoption", ckpt_at(999), set, garbage(ckpt_at(999), {0, 1}),
                     {R::OutsideArrangementWindow{1'000, 42'040}},
                     "OutsideArrangementWindow { adopted_epoch: 1000, hard_stop_epoch: 42040 }"});
    {
        // Adoption near the top of the range makes the hard stop saturate at U64_MAX. Epoch
        // U64_MAX - 11 is one below adoption, so it is refused with the clamped window.
        const auto late = arrangement(2, 1, {0, 1, 0}, U64_MAX - 10);
        cases.push_back({"saturated hard stop", ckpt_at(U64_MAX - 11), late, garbage(ckpt_at(U64_MAX - 11), {0, 1}),
                         {R::OutsideArrangementWindow{U64_MAX - 10, U64_MAX}},
                         "OutsideArrangementWindow { adopted_epoch: 18446744073709551605, hard_stop_epoch: "
                         "18446744073709551615 }"});
    }
    // Set `set` has three members, so index 3 is the first out of range.
    cases.push_back({"unknown index", ckpt_at(5'000), set, garbage(ckpt_at(5'000), {0, 3}),
                     {R::UnknownSignerIndex{3}}, "UnknownSignerIndex { index: 3 }"});
    // The walk stops at the first failure in list order: the duplicate comes before the unknown index.
    cases.push_back({"duplicate before unknown", ckpt_at(5'000), set, garbage(ckpt_at(5'000), {1, 1, 9}),
                     {R::DuplicateSigner{1}}, "DuplicateSigner { index: 1 }"});
    // The same partials in reverse order, so the unknown index 9 is now met first.
    cases.push_back({"unknown before duplicate", ckpt_at(5'000), set, garbage(ckpt_at(5'000), {9, 1, 1}),
                     {R::UnknownSignerIndex{9}}, "UnknownSignerIndex { index: 9 }"});
    {
        auto p = garbage(ckpt_at(5'000), {0, 1, 2});
        // Only the middle partial's digest is changed, to the digest of epoch 5,001.
        p[1].ws_digest = ckpt_at(5'001).digest();
        cases.push_back({"digest", ckpt_at(5'000), set, p, {R::DigestMismatch{1}}, "DigestMismatch { index: 1 }"});
    }
    // One valid partial against threshold 2.
    cases.push_back({"quorum", ckpt_at(5'000), set, garbage(ckpt_at(5'000), {1}), {R::QuorumNotReached{1, 2}},
                     "QuorumNotReached { got: 1, need: 2 }"});
    // Two partials meet the threshold, but members 2 and 0 are both internal in {0, 1, 0}, so zero
    // external signers are counted against the one required.
    cases.push_back({"external quorum", ckpt_at(5'000), set, garbage(ckpt_at(5'000), {2, 0}),
                     {R::ExternalQuorumNotReached{0, 1}}, "ExternalQuorumNotReached { got: 0, need: 1 }"});

    for (const Case& k : cases) {
        auto r = wb::combine(k.c.record(), k.set, k.partials);
        ASSERT_FALSE(r.ok()) << k.name;
        EXPECT_EQ(r.error(), k.expected) << k.name;
        EXPECT_EQ(wb::debug_string(r.error()), k.debug) << k.name;
    }
}

TEST(WsCombine, WindowEdgesAndOrder) {
    const auto set = arrangement(2, 1, {0, 1, 0});
    // Both window ends are inclusive: adoption epoch 1,000 and hard stop 42,040 each combine.
    for (std::uint64_t epoch : {1'000ull, 42'040ull}) {
        auto r = wb::combine(ckpt_at(epoch).record(), set, garbage(ckpt_at(epoch), {0, 1}));
        EXPECT_TRUE(r.ok()) << epoch;
    }
    const auto late = arrangement(2, 1, {0, 1, 0}, U64_MAX - 10);
    // Epoch U64_MAX is accepted because the saturated hard stop equals it.
    EXPECT_TRUE(wb::combine(ckpt_at(U64_MAX).record(), late, garbage(ckpt_at(U64_MAX), {0, 1})).ok());
    EXPECT_EQ(wb::hard_stop_epoch(late), U64_MAX);

    // Partials for indices 2 and 0 give entries 0, 2, each with its own signature.
    const Ckpt c = ckpt_at(5'000);
    const auto set2 = arrangement(2, 1, {1, 0, 1});
    auto p = garbage(c, {2, 0});
    // Combine orders entries by ascending signer index whatever the input order, and keeps each
    // signature with its own index.
    auto r = wb::combine(c.record(), set2, p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->checkpoint, c.record());
    ASSERT_EQ(r->signatures.size(), 2u);
    EXPECT_EQ(r->signatures[0].signer_index, 0);
    EXPECT_EQ(r->signatures[0].signature, p[1].signature);
    EXPECT_EQ(r->signatures[1].signer_index, 2);
    EXPECT_EQ(r->signatures[1].signature, p[0].signature);

    // Garbage signatures combine; verification refuses them afterwards.
    auto v = ws::verify_envelope(*r, set2, c.network_id, c.genesis_root, wb::WsHybridVerifier{});
    ASSERT_FALSE(v.ok());
    // Verification reports the first entry, index 0, as the failing one.
    EXPECT_EQ(ws::debug_string(v.error()), "BadSignature { index: 0 }");
}

TEST(WsCombine, RealPartialsVerify) {
    const Ckpt c = ckpt_at(5'000);
    const auto set = arrangement(3, 2, {1, 0, 1, 0, 1});  // Phase B
    std::vector<wb::PartialSignature> partials;
    // All five members sign over the real digest, in shuffled order; combine must still produce an
    // envelope that verifies under the explicit 3-of-5, >= 2 external policy.
    for (std::uint8_t i : {4, 0, 2, 1, 3}) partials.push_back({sign(i, c.digest()), c.digest(), i});
    auto e = wb::combine(c.record(), set, partials);
    ASSERT_TRUE(e.ok());
    auto v = ws::verify_envelope_with_shape_policy(*e, set, c.network_id, c.genesis_root, 3, 5, 2,
                                                   wb::WsHybridVerifier{});
    ASSERT_TRUE(v.ok()) << ws::debug_string(v.error());
    // The call succeeds and the value it returns is false.
    EXPECT_FALSE(*v);
}

TEST(WsVerifier, FalconHalf) {
    const H32 d = h32(0x31);
    const Buf sig = sign(0, d);
    const Buf& key = signer(0).key;
    // The Falcon-1024 public key is the final 1,793 bytes of the signer's hybrid key.
    const pelun::ByteView falcon_key = pelun::ByteView(key).last(1'793);
    // The Falcon-1024 signature is everything from byte 3,309 of the hybrid signature onward. Its
    // length varies, hence the upper-bound check.
    const pelun::ByteView falcon_sig = pelun::ByteView(sig).subspan(3'309);
    ASSERT_LE(falcon_sig.size(), 1'462u);
    const wb::WsHybridVerifier v;

    EXPECT_TRUE(v.verify_falcon1024(falcon_key, d, falcon_sig));
    // A different digest with the same key and signature must fail.
    EXPECT_FALSE(v.verify_falcon1024(falcon_key, h32(0x32), falcon_sig));
    Buf flipped(falcon_sig.begin(), falcon_sig.end());
    // Flipping a single bit in the middle of the signature is enough for it to be refused.
    flipped[flipped.size() / 2] ^= 0x10;
    EXPECT_FALSE(v.verify_falcon1024(falcon_key, d, flipped));
    // The key must be exactly 1,793 bytes.
    Buf longer_key(falcon_key.begin(), falcon_key.end());
    longer_key.push_back(0);
    EXPECT_FALSE(v.verify_falcon1024(longer_key, d, falcon_sig));
    EXPECT_FALSE(v.verify_falcon1024(falcon_key.first(1'792), d, falcon_sig));
    // A signature over 1,462 bytes is refused before Falcon-1024 sees it.
    Buf padded(falcon_sig.begin(), falcon_sig.end());
    padded.resize(1'463, 0);
    EXPECT_FALSE(v.verify_falcon1024(falcon_key, d, padded));
    // An empty signature is refused as well.
    EXPECT_FALSE(v.verify_falcon1024(falcon_key, d, {}));
}
