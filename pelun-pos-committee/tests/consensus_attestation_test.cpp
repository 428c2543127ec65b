// The rule a block's attestations must pass: each of the five checks, and their order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "consensus_oracle.hpp"
#include "pelun-pos-committee/src/attestation_rules.hpp"

namespace {

using namespace pelun_pos_committee;
using attestation::Attestation;
using attestation::RejectReason;
using consensus_oracle::Pre;
using pelun::ByteView;
using pelun::Hash32;

// A fake signature is SHA3-256(key ‖ message), computed here with OpenSSL.
std::vector<std::uint8_t> fake_sign(const std::vector<std::uint8_t>& key, const Hash32& msg) {
    // Hashes the key, then the message, through the oracle's preimage builder and returns the
    // 32-byte digest as the signature bytes, so signatures here are deterministic.
    Pre p;
    p.raw(key).raw(msg);
    const auto h = p.hash();
    return {h.begin(), h.end()};
}

// Accepts a signature only if it equals fake_sign of the given key and digest. It counts each call
// so the test can see whether validation reached the signature check.
struct FakeVerifier final : attestation::SignatureVerifier {
    mutable int calls = 0;
    bool verify_with_key(ByteView key, const Hash32& msg, ByteView sig) const override {
        ++calls;
        const auto want = fake_sign({key.begin(), key.end()}, msg);
        // Byte-for-byte vector equality, so a signature of the wrong length fails just as one with
        // a flipped bit does.
        return std::vector<std::uint8_t>(sig.begin(), sig.end()) == want;
    }
};

// Registers only validators 3, 5 and 8, each with a 64-byte key built from its own index, so
// validators 1 and 9 in the tests' committee are unknown to the registry.
interfaces::ValidatorMap registry() {
    interfaces::ValidatorMap m;
    for (std::uint32_t v : {3u, 5u, 8u}) {
        m[v].index = v;
        m[v].pubkey = consensus_oracle::pattern(64, static_cast<std::uint8_t>(v));
    }
    return m;
}

// Validator 5's vote for slot 40, signed over the signing root laid out by hand.
Attestation good() {
    Attestation a;
    a.data.slot = 40;
    a.data.head_root = consensus_oracle::h32(1);
    a.data.source_epoch = 0;
    a.data.source_root = consensus_oracle::h32(2);
    a.data.target_epoch = 1;
    a.data.target_root = consensus_oracle::h32(3);
    a.data.validator_index = 5;
    Pre root;
    // The fields go in this order: tag, slot, head root, source epoch and root, then target epoch
    // and root. The validator index is not part of it, which is why relabelling the vote as
    // validator 3 fails only at the key.
    root.tag("PLUN4:ATTEST").u64(40).raw(a.data.head_root).u64(0).raw(a.data.source_root).u64(1).raw(a.data.target_root);
    a.signature = fake_sign(registry().at(5).pubkey, root.hash());
    return a;
}

// Each case breaks one check and also a later one, so the reason returned shows which check runs
// first: committee, slot, checkpoints, registry, then signature.
TEST(AttestationValidate, ChecksInOrder) {
    const interfaces::ValidatorMap reg = registry();
    const std::vector<std::uint32_t> committee = {1, 3, 5, 9};
    struct Case {
        std::string name;
        Attestation a;
        std::vector<std::uint32_t> committee;
        std::uint64_t reference;
        std::optional<RejectReason> expected;  // none: valid
    };
    // Starts from good() and mutates it after signing, so the signature stays the one made over
    // the original data.
    auto edit = [](auto f) {
        Attestation a = good();
        f(a);
        return a;
    };
    // One slot past the reference of 40. Slot 40 with reference 1000 passes, so only slots after
    // the reference are refused.
    const auto future = [](Attestation& a) { a.data.slot = 41; };
    // Equal epochs are refused, so the source must be strictly below the target.
    const auto flat = [](Attestation& a) { a.data.source_epoch = a.data.target_epoch = 1; };
    const auto stranger = [](Attestation& a) { a.data.validator_index = 9; };  // in the committee, not registered
    std::vector<Case> cases = {
        {"valid", good(), committee, 40, std::nullopt},
        {"valid, reference later", good(), committee, 1'000, std::nullopt},
        {"empty committee before the slot", edit(future), {}, 40, RejectReason::NotInCommittee},
        {"not in committee", good(), {1, 3, 9}, 40, RejectReason::NotInCommittee},
        {"future slot before the checkpoint order", edit([&](Attestation& a) { future(a); flat(a); }), committee, 40,
         RejectReason::FutureSlot},
        {"source equals target", edit(flat), committee, 40, RejectReason::NonMonotonicCheckpoints},
        {"source after target, before the registry",
         edit([&](Attestation& a) { a.data.source_epoch = 2; stranger(a); }), committee, 40,
         RejectReason::NonMonotonicCheckpoints},
        {"unknown validator before the signature", edit(stranger), committee, 40, RejectReason::UnknownValidator},
        {"signature altered", edit([](Attestation& a) { a.signature[0] ^= 1; }), committee, 40,
         RejectReason::BadSignature},
        {"signed data differs", edit([](Attestation& a) { a.data.target_root[0] ^= 1; }), committee, 40,
         RejectReason::BadSignature},
        {"another validator's key", edit([](Attestation& a) { a.data.validator_index = 3; }), committee, 40,
         RejectReason::BadSignature},
    };
    for (const Case& k : cases) {
        // A fresh verifier for each case keeps each call count to that case alone.
        FakeVerifier verifier;
        auto r = attestation::validate(k.a, k.committee, k.reference, verifier, reg);
        if (!k.expected) {
            EXPECT_TRUE(r.ok()) << k.name;
            // A valid attestation needs exactly one signature check.
            EXPECT_EQ(verifier.calls, 1) << k.name;
        } else {
            ASSERT_FALSE(r.ok()) << k.name;
            EXPECT_EQ(r.error(), *k.expected) << k.name;
            // Only the last check looks at the signature.
            EXPECT_EQ(verifier.calls, *k.expected == RejectReason::BadSignature ? 1 : 0) << k.name;
        }
    }
}

// Two identical calls both pass, so validate keeps no record of what it has already accepted and
// does not reject duplicates itself.
TEST(AttestationValidate, StatelessSoRepeatsStayValid) {
    // A block may carry the same attestation more than once; each copy passes on its own.
    const interfaces::ValidatorMap reg = registry();
    FakeVerifier verifier;
    const std::vector<std::uint32_t> committee = {5};
    EXPECT_TRUE(attestation::validate(good(), committee, 40, verifier, reg).ok());
    EXPECT_TRUE(attestation::validate(good(), committee, 40, verifier, reg).ok());
}

// Pins each reason to its numeric value, so reordering the enumerators breaks this test.
TEST(AttestationValidate, ReasonBytes) {
    EXPECT_EQ(static_cast<int>(RejectReason::NotInCommittee), 0);
    EXPECT_EQ(static_cast<int>(RejectReason::BadSignature), 1);
    EXPECT_EQ(static_cast<int>(RejectReason::UnknownValidator), 2);
    EXPECT_EQ(static_cast<int>(RejectReason::FutureSlot), 3);
    EXPECT_EQ(static_cast<int>(RejectReason::NonMonotonicCheckpoints), 4);
}

}  // namespace
