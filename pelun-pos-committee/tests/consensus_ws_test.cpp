// Weak-subjectivity checkpoints: canonical bytes and digest against a hand layout and OpenSSL,
// every envelope refusal with real hybrid signatures, the windows, the shape policy and the choice
// between checkpoints.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "consensus_oracle.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-pos-committee/src/ws.hpp"

namespace {

using namespace pelun_pos_committee;
using namespace pelun_pos_committee::ws;
using consensus_oracle::Pre;
using consensus_oracle::h32;
using pelun::ByteView;
using pelun::Hash32;
using R = EnvelopeReject;

// Real hybrid keys and signatures. The Falcon-1024 half is checked the way the node's verifier does
// it (exact key length, at most 1,462 signature bytes, then Falcon-1024 verification), and counted.
int g_falcon_calls = 0;

struct CountingFalcon final : staking::HybridKeyVerifier {
    bool verify_falcon1024(ByteView key, const Hash32& msg, ByteView sig) const override {
        ++g_falcon_calls;
        if (key.size() != 1793 || sig.size() > 1462) return false;
        return pelun_crypto::falcon1024::verify(key, ByteView(msg.data(), msg.size()), sig);
    }
};

struct Member {
    std::vector<std::uint8_t> key;  // raw hybrid key: ML-DSA-65 key ‖ Falcon-1024 key
    pelun::SecretBytes sk;          // enveloped hybrid secret key
};

// Member keys, made once per label.
std::map<std::uint8_t, Member>& members() {
    static std::map<std::uint8_t, Member> made;
    return made;
}

std::vector<std::uint8_t> member_key(std::uint8_t label) {
    auto it = members().find(label);
    if (it == members().end()) {
        auto [pk, sk] = pelun_crypto::crypto::generate_keypair();
        EXPECT_EQ(pk.size(), 3749u);
        Member m{std::vector<std::uint8_t>(pk.begin() + 4, pk.end()), std::move(sk)};
        it = members().emplace(label, std::move(m)).first;
    }
    return it->second.key;
}

// The raw hybrid signature of `digest` by the member whose key is `key`.
std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& key, const Hash32& digest) {
    for (const auto& [label, m] : members()) {
        if (m.key != key) continue;
        auto sig = pelun_crypto::crypto::sign(m.sk.view(), digest);
        EXPECT_TRUE(sig.ok());
        EXPECT_GT(sig->size(), 4u + 3309u);
        return std::vector<std::uint8_t>(sig->begin() + 4, sig->end());  // without the suite envelope
    }
    ADD_FAILURE() << "no member holds this key";
    return {};
}

WeakSubjectivityCheckpoint sample_checkpoint() {
    WeakSubjectivityCheckpoint c;
    c.version = 1;
    c.network_id = 0x01020304;
    c.genesis_root = h32(0x10);
    c.epoch = 5'000;
    c.block_root = h32(0x40);
    c.state_root = h32(0x70);
    c.validator_set_root = h32(0xA0);
    c.issued_at = 1'767'225'600;
    c.signer_set_id = 7;
    return c;
}

// 2 of 3 with at least 1 external: member 1 is external.
SignerSet sample_set() {
    SignerSet s;
    for (std::uint8_t i = 0; i < 3; ++i) s.members.push_back({i == 1, member_key(static_cast<std::uint8_t>(11 * i + 3))});
    s.threshold = 2;
    s.min_external = 1;
    s.adopted_epoch = 1'000;
    s.id = 7;
    return s;
}

CheckpointEnvelope signed_by(const WeakSubjectivityCheckpoint& c, const SignerSet& s, std::vector<std::uint8_t> who) {
    CheckpointEnvelope e{c, {}};
    for (std::uint8_t i : who) e.signatures.push_back({i, sign(s.members[i].public_key, c.ws_digest())});
    return e;
}

constexpr std::uint32_t NET = 0x01020304;
const Hash32 GENESIS = h32(0x10);

pelun::Result<bool, EnvelopeReject> verify(const CheckpointEnvelope& e, const SignerSet& s) {
    return verify_envelope(e, s, NET, GENESIS, CountingFalcon{});
}

TEST(WsCheckpoint, CanonicalBytesAndDigestMatchHandLayout) {
    const WeakSubjectivityCheckpoint c = sample_checkpoint();
    Pre p;
    p.le(1, 2).u32(0x01020304).raw(h32(0x10)).u64(5'000).raw(h32(0x40)).raw(h32(0x70)).raw(h32(0xA0))
        .u64(1'767'225'600).u32(7);
    ASSERT_EQ(p.b.size(), 154u);
    const CheckpointBytes b = c.canonical_bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), p.b);

    Pre d;
    d.tag("PLUN4:WSCKPT").raw(p.b);
    ASSERT_EQ(d.b.size(), 170u);
    EXPECT_EQ(c.ws_digest(), d.hash());

    // Every field moves the digest.
    WeakSubjectivityCheckpoint c2 = c;
    c2.signer_set_id = 8;
    EXPECT_NE(c2.ws_digest(), c.ws_digest());
}

TEST(WsEnvelope, ValidEnvelopeVerifies) {
    const SignerSet s = sample_set();
    const auto c = sample_checkpoint();
    for (auto who : std::vector<std::vector<std::uint8_t>>{{0, 1}, {1, 2}, {2, 1, 0}}) {
        auto r = verify(signed_by(c, s, who), s);
        ASSERT_TRUE(r.ok()) << r.error().code();
        EXPECT_FALSE(*r);
    }
}

TEST(WsEnvelope, EveryRejectVariant) {
    const SignerSet s = sample_set();
    const auto c = sample_checkpoint();
    struct Case {
        std::string name;
        CheckpointEnvelope env;
        SignerSet set;
        R expected;
    };
    std::vector<Case> cases;
    auto with_ckpt = [&](auto edit) {
        auto cc = c;
        edit(cc);
        return signed_by(cc, s, {0, 1});
    };
    cases.push_back({"version", with_ckpt([](auto& x) { x.version = 2; }), s, {R::WrongVersion{2}}});
    cases.push_back({"network", with_ckpt([](auto& x) { x.network_id = 9; }), s, {R::WrongNetwork{9, NET}}});
    cases.push_back({"genesis", with_ckpt([](auto& x) { x.genesis_root[31] ^= 1; }), s, {R::WrongGenesisRoot{}}});
    {
        SignerSet s2 = s;
        s2.id = 8;
        cases.push_back({"set id", signed_by(c, s, {0, 1}), s2, {R::WrongSignerSet{7, 8}}});
    }
    cases.push_back({"reserved", with_ckpt([](auto& x) { x.signer_set_id = 0; }), s, {R::ReservedSignerSet{}}});
    cases.push_back({"expired", with_ckpt([](auto& x) { x.epoch = 1'000 + 41'041; }), s, {R::ArrangementExpired{42'040}}});
    {
        auto e = signed_by(c, s, {0, 1});
        e.signatures[1].signer_index = 3;
        cases.push_back({"unknown index", e, s, {R::UnknownSignerIndex{3}}});
    }
    cases.push_back({"duplicate", signed_by(c, s, {1, 0, 1}), s, {R::DuplicateSigner{1}}});
    cases.push_back({"quorum", signed_by(c, s, {1}), s, {R::QuorumNotReached{1, 2}}});
    cases.push_back({"external quorum", signed_by(c, s, {0, 2}), s, {R::ExternalQuorumNotReached{0, 1}}});
    {
        auto e = signed_by(c, s, {0, 1});
        e.signatures[1].signature[3309 + 5] ^= 1;  // the Falcon half of signer 1
        cases.push_back({"bad signature", e, s, {R::BadSignature{1}}});
    }

    for (const Case& k : cases) {
        auto r = verify(k.env, k.set);
        ASSERT_FALSE(r.ok()) << k.name;
        EXPECT_EQ(r.error(), k.expected) << k.name << " got code " << r.error().code();
    }

    // The twelfth: the arrangement lacks the required shape.
    auto r = verify_envelope_with_shape_policy(signed_by(c, s, {0, 1}), s, NET, GENESIS, 3, 5, 2, CountingFalcon{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (R{R::SignerSetShapeMismatch{3, 5, 2}}));

    // Numbering follows the refusal table.
    EXPECT_EQ((R{R::WrongVersion{0}}).code(), 0u);
    EXPECT_EQ((R{R::WrongSignerSet{0, 0}}).code(), 3u);
    EXPECT_EQ((R{R::ReservedSignerSet{}}).code(), 4u);
    EXPECT_EQ((R{R::BadSignature{0}}).code(), 10u);
    EXPECT_EQ((R{R::SignerSetShapeMismatch{0, 0, 0}}).code(), 11u);
}

// The debug forms that the node's texts print: the case name, then its fields in braces.
TEST(WsEnvelope, DebugForms) {
    const std::vector<std::pair<R, std::string>> cases = {
        {{R::WrongVersion{2}}, "WrongVersion { got: 2 }"},
        {{R::WrongNetwork{9, 16909060}}, "WrongNetwork { got: 9, expected: 16909060 }"},
        {{R::WrongGenesisRoot{}}, "WrongGenesisRoot"},
        {{R::WrongSignerSet{7, 8}}, "WrongSignerSet { got: 7, expected: 8 }"},
        {{R::ReservedSignerSet{}}, "ReservedSignerSet"},
        {{R::ArrangementExpired{18446744073709551615ull}}, "ArrangementExpired { hard_stop_epoch: 18446744073709551615 }"},
        {{R::UnknownSignerIndex{255}}, "UnknownSignerIndex { index: 255 }"},
        {{R::DuplicateSigner{1}}, "DuplicateSigner { index: 1 }"},
        {{R::QuorumNotReached{1, 2}}, "QuorumNotReached { got: 1, need: 2 }"},
        {{R::ExternalQuorumNotReached{0, 1}}, "ExternalQuorumNotReached { got: 0, need: 1 }"},
        {{R::BadSignature{0}}, "BadSignature { index: 0 }"},
        {{R::SignerSetShapeMismatch{3, 5, 2}}, "SignerSetShapeMismatch { threshold: 3, signers: 5, min_external: 2 }"},
    };
    for (const auto& [r, text] : cases) EXPECT_EQ(debug_string(r), text);
}

TEST(WsEnvelope, CheckOrderAndSignatureHalves) {
    const SignerSet s = sample_set();
    const auto c = sample_checkpoint();

    // Reserved id wins over the id mismatch, also when both are 0.
    {
        auto cc = c;
        cc.signer_set_id = 0;
        SignerSet s0 = s;
        s0.id = 0;
        EXPECT_EQ(verify(signed_by(cc, s, {0, 1}), s0).error(), R{R::ReservedSignerSet{}});
        EXPECT_EQ(verify(signed_by(c, s, {0, 1}), s0).error(), R{R::ReservedSignerSet{}});
    }
    // An unknown index before a later duplicate; a duplicate even when the quorum is also missed.
    {
        SignerSet s1 = s;
        s1.threshold = 3;
        auto e = signed_by(c, s, {0, 0, 1});
        e.signatures.push_back(e.signatures[0]);
        e.signatures[1].signer_index = 200;
        EXPECT_EQ(verify(e, s1).error(), R{R::UnknownSignerIndex{200}});
        s1.threshold = 10;
        EXPECT_EQ(verify(signed_by(c, s, {2, 2}), s1).error(), R{R::DuplicateSigner{2}});
    }
    // Structural refusals never reach a signature.
    {
        g_falcon_calls = 0;
        auto e = signed_by(c, s, {0, 2});
        EXPECT_EQ(verify(e, s).error(), (R{R::ExternalQuorumNotReached{0, 1}}));
        EXPECT_EQ(g_falcon_calls, 0);
    }
    // Each half of each signature, and the length floor of 3,310 bytes.
    struct SigCase {
        std::string name;
        std::size_t entry;
        int edit;  // 0 truncate to 3,309; 1 flip an ML-DSA byte; 2 flip the Falcon header; 3 another member's
                   // signature; 4 flip the last byte; 5 another member's Falcon half
    };
    for (const SigCase& k : std::vector<SigCase>{{"short 0", 0, 0}, {"short 1", 1, 0}, {"mldsa 0", 0, 1},
                                                  {"mldsa 1", 1, 1}, {"falcon 1", 1, 2}, {"other key", 1, 3},
                                                  {"last byte 0", 0, 4}, {"other falcon 1", 1, 5}}) {
        auto e = signed_by(c, s, {2, 1});
        auto& sig = e.signatures[k.entry].signature;
        if (k.edit == 0) sig.resize(3309);
        if (k.edit == 1) sig[10] ^= 0x80;
        if (k.edit == 2) sig[3309] ^= 0x80;
        if (k.edit == 3) sig = sign(s.members[0].public_key, c.ws_digest());
        if (k.edit == 4) sig.back() ^= 0x01;
        if (k.edit == 5) {  // a valid ML-DSA-65 half with another member's Falcon-1024 half
            const auto other = sign(s.members[0].public_key, c.ws_digest());
            sig.resize(3309);
            sig.insert(sig.end(), other.begin() + 3309, other.end());
        }
        const std::uint8_t idx = e.signatures[k.entry].signer_index;
        EXPECT_EQ(verify(e, s).error(), R{R::BadSignature{idx}}) << k.name;
    }
    // A signature with a one-byte Falcon half reaches the verifier.
    {
        auto e = signed_by(c, s, {0, 1});
        e.signatures[0].signature.resize(3310);
        g_falcon_calls = 0;
        EXPECT_EQ(verify(e, s).error(), R{R::BadSignature{0}});
        EXPECT_EQ(g_falcon_calls, 1);
    }
    // A member key too short for its halves never verifies.
    {
        SignerSet s2 = s;
        s2.members[0].public_key.resize(100);
        EXPECT_EQ(verify(signed_by(c, s, {0, 1}), s2).error(), R{R::BadSignature{0}});
    }
}

TEST(WsEnvelope, Windows) {
    const SignerSet s = sample_set();
    auto at = [&](std::uint64_t epoch, const SignerSet& set) {
        auto c = sample_checkpoint();
        c.epoch = epoch;
        return verify(signed_by(c, set, {0, 1}), set);
    };
    EXPECT_EQ(*at(1'000 + 41'040, s), true);
    EXPECT_EQ(at(1'000 + 41'041, s).error(), R{R::ArrangementExpired{42'040}});
    EXPECT_EQ(*at(1'000 + 32'850, s), false);
    EXPECT_EQ(*at(1'000 + 32'851, s), true);
    EXPECT_EQ(*at(0, s), false);  // before adoption: not refused here

    SignerSet late = s;
    late.adopted_epoch = std::numeric_limits<std::uint64_t>::max() - 10;
    EXPECT_EQ(*at(std::numeric_limits<std::uint64_t>::max(), late), false);
}

TEST(WsEnvelope, ShapePolicy) {
    const auto c = sample_checkpoint();
    SignerSet five;
    for (std::uint8_t i = 0; i < 5; ++i) five.members.push_back({i < 2, member_key(static_cast<std::uint8_t>(i + 90))});
    five.threshold = 3;
    five.min_external = 2;
    five.adopted_epoch = 1'000;
    five.id = 7;
    auto env = signed_by(c, five, {0, 2, 1});
    auto pol = [&](const SignerSet& set, std::uint64_t t, std::uint64_t n, std::uint64_t k) {
        return verify_envelope_with_shape_policy(env, set, NET, GENESIS, t, n, k, CountingFalcon{});
    };
    EXPECT_TRUE(pol(five, 3, 5, 2).ok());
    EXPECT_TRUE(five.matches_policy(3, 5, 2));
    EXPECT_FALSE(five.matches_policy(2, 3, 1));

    SignerSet one_ext = five;
    one_ext.members[1].external = false;
    EXPECT_EQ(pol(one_ext, 3, 5, 2).error(), (R{R::SignerSetShapeMismatch{3, 5, 2}}));
    EXPECT_FALSE(one_ext.matches_policy(3, 5, 2));

    // The shape check comes before everything else, even a wrong version.
    auto bad = env;
    bad.checkpoint.version = 9;
    EXPECT_EQ(verify_envelope_with_shape_policy(bad, one_ext, NET, GENESIS, 3, 5, 2, CountingFalcon{}).error(),
              (R{R::SignerSetShapeMismatch{3, 5, 2}}));
    EXPECT_EQ(verify_envelope_with_shape_policy(bad, five, NET, GENESIS, 3, 5, 2, CountingFalcon{}).error(),
              (R{R::WrongVersion{9}}));

    // A policy whose own numbers are out of order never holds, though the set matches it field by
    // field; matches_policy does not look at the order.
    SignerSet odd = five;
    odd.threshold = 6;
    EXPECT_TRUE(odd.matches_policy(6, 5, 2));
    EXPECT_EQ(pol(odd, 6, 5, 2).error(), (R{R::SignerSetShapeMismatch{6, 5, 2}}));
    odd.threshold = 1;
    EXPECT_EQ(pol(odd, 1, 5, 2).error(), (R{R::SignerSetShapeMismatch{1, 5, 2}}));
}

TEST(WsAccept, Decisions) {
    const auto a = sample_checkpoint();
    auto later = a;
    later.epoch += 1;
    auto other = a;
    other.issued_at += 1;
    EXPECT_EQ(accept(a, later), AcceptDecision::Adopt);
    EXPECT_EQ(accept(later, a), AcceptDecision::Keep);
    EXPECT_EQ(accept(a, a), AcceptDecision::Keep);
    EXPECT_EQ(accept(a, other), AcceptDecision::Conflict);
}

}  // namespace
