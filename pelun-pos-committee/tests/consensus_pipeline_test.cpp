// The block pipeline's refusals: one valid block, mutated field by field, each mutation refused
// with its own error and the parent left as it was; and the pipeline's limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "consensus_chain_kit.hpp"
#include "pelun-pos-committee/src/slashing.hpp"

using namespace chain_kit;
using E = pelun_pos_committee::interfaces::TransitionError;
using K = E::Kind;
using PR = pelun_pos_committee::interfaces::ProposalReason;

// Compile-time check that the transition over SimVerifier satisfies the StateTransition concept,
// so a signature change breaks the build rather than the tests.
static_assert(pelun_pos_committee::interfaces::StateTransition<tr::Transition<SimVerifier>>);

namespace {

// A chain some way into epoch 1, and the next block a node would propose on it.
struct Fixture {
    Chain chain;
    Block valid;
    std::uint64_t slot = 0;

    // Builds the chain by proposing for slots 1 to 43 and applying each block through a fresh
    // node. Slots where propose returns nothing are skipped. A refused setup block throws, which
    // fails every test that touches the fixture.
    Fixture() {
        const tr::Transition<SimVerifier> node{SimVerifier{}};
        for (std::uint64_t s = 1; s < 44; ++s) {
            auto b = chain.propose(s);
            if (!b) continue;
            auto n = node.apply_block(chain.state, b->header, b->atts, b->txs);
            if (!n) throw std::runtime_error("setup block refused");
            chain.advance(*b, std::move(n).value());
        }
        // Scans upward from slot 44 for the first proposal carrying at least two attestations. The
        // mutation cases swap atts[0] with atts[1] and edit atts[1], so they need both. The loop
        // has no upper bound.
        for (slot = 44;; ++slot) {
            auto b = chain.propose(slot);
            if (b && b->atts.size() >= 2) {
                valid = *b;
                break;
            }
        }
    }
};

// Function-local static, built once on first use and shared by every test. Tests copy `valid` or
// clone the state before changing anything.
Fixture& fx() {
    static Fixture f;
    return f;
}

// Applies a block to the shared parent state with a fresh node over SimVerifier and returns the
// Result without advancing the chain.
pelun::Result<tr::CommittedState, E> apply(const Block& b) {
    const tr::Transition<SimVerifier> node{SimVerifier{}};
    return node.apply_block(fx().chain.state, b.header, b.atts, b.txs);
}

// Toggles the low bit of the first byte, so the hash differs from the original in exactly one bit.
void flip(Hash32& h) { h[0] ^= 1; }

struct CountingVerifier : SimVerifier {
    // The counter sits behind a shared_ptr so every copy of this verifier bumps one count. It also
    // lets the const override increment it, and the test can read it back through verifier().
    std::shared_ptr<std::size_t> calls = std::make_shared<std::size_t>(0);
    bool verify_with_key(ByteView key, const Hash32& msg, ByteView sig) const override {
        ++*calls;
        return SimVerifier::verify_with_key(key, msg, sig);
    }
};

// What a header at `slot` with the valid block's proposer meets at the proposer check: the
// schedule of that slot decides whether the proposer passes (and then the signature fails).
E moved_slot_error(std::uint64_t slot) {
    // A slot at or below the parent's is refused before the schedule is consulted. For example,
    // with the valid block at slot 44 and a parent at 43, slot - 1 gives NonMonotonicSlot.
    const Chain& c = fx().chain;
    if (slot <= c.state.slot) return E::of(K::NonMonotonicSlot);
    // Otherwise the parent is rolled to the header's epoch (slot / 32) and its scheduled proposer
    // is compared with the valid block's proposer.
    const auto r = Chain::rolled(c.state, slot / 32);
    return c.proposer_of(r, slot) == fx().valid.header.header.proposer_index ? E::proposal(PR::BadSignature)
                                                                           : E::proposal(PR::NotScheduledProposer);
}

}  // namespace

TEST(PipelineTest, TheValidBlockIsAccepted) {
    auto n = apply(fx().valid);
    ASSERT_TRUE(n) << int(n.error().kind);
    EXPECT_EQ(n.value().slot, fx().slot);
    EXPECT_EQ(n.value().compute_root(), fx().valid.header.header.state_root);
    // Every attesting validator of the valid block must end up flagged in `attested`.
    for (const auto& a : fx().valid.atts) EXPECT_TRUE(n.value().attested.at(a.data.validator_index));
}

TEST(PipelineTest, EachMutationHasItsError) {
    // Root and validator set are snapshotted so the end of the test can show that no refused block
    // changed the parent.
    const Hash32 parent_root = fx().chain.state.compute_root();
    const auto parent_validators = *fx().chain.state.validators;
    const std::uint64_t s = fx().slot;
    struct Case {
        std::string name;
        std::function<void(Block&)> mutate;
        E expected;
    };
    const auto hdr = [](Block& b) -> pelun_pos_committee::header::BlockHeaderV4& { return b.header.header; };
    // A re-signed state root expects StateRootMismatch, while an unsigned header change expects
    // BadSignature. By these expectations, the signature is judged before the state root.
    const std::vector<Case> cases = {
        {"version", [&](Block& b) { hdr(b).version ^= 1; }, E::proposal(PR::WrongVersion)},
        {"parent", [&](Block& b) { flip(hdr(b).parent); }, E::of(K::WrongParent)},
        {"state root", [&](Block& b) { flip(hdr(b).state_root); b.header.signature = Chain::resign(hdr(b)); },
         E::of(K::StateRootMismatch)},
        {"body root", [&](Block& b) { flip(hdr(b).body_root); }, E::of(K::BodyRootMismatch)},
        {"slot equal to the parent's", [&](Block& b) { hdr(b).slot = fx().chain.state.slot; },
         E::of(K::NonMonotonicSlot)},
        {"slot + 1", [&](Block& b) { hdr(b).slot = s + 1; }, moved_slot_error(s + 1)},
        {"slot - 1", [&](Block& b) { hdr(b).slot = s - 1; }, moved_slot_error(s - 1)},
        {"4,097 epochs ahead", [&](Block& b) { hdr(b).slot = (s / 32 + 4097) * 32; },
         E::of(K::EpochAdvanceTooLarge)},
        {"proposer index", [&](Block& b) { hdr(b).proposer_index = (hdr(b).proposer_index + 1) % kRealKeys; },
         E::proposal(PR::NotScheduledProposer)},
        {"unknown proposer", [&](Block& b) { hdr(b).proposer_index = 999; }, E::proposal(PR::NotScheduledProposer)},
        {"randao reveal", [&](Block& b) { flip(hdr(b).randao_reveal); }, E::proposal(PR::BadRandaoReveal)},
        {"randao mix", [&](Block& b) { flip(hdr(b).randao_mix); }, E::proposal(PR::BadRandaoReveal)},
        {"justified root", [&](Block& b) { flip(hdr(b).justified_root); }, E::of(K::FinalityRegression)},
        {"finalized root", [&](Block& b) { flip(hdr(b).finalized_root); }, E::of(K::FinalityRegression)},
        {"attestation root", [&](Block& b) { flip(hdr(b).attestation_root); }, E::of(K::AttestationRootMismatch)},
        {"coherence root", [&](Block& b) { flip(hdr(b).coherence_root); }, E::of(K::CoherenceRootMismatch)},
        {"signature", [&](Block& b) { b.header.signature[100] ^= 1; }, E::proposal(PR::BadSignature)},
        {"signature of another header", [&](Block& b) { hdr(b).state_root = Hash32{}; },
         E::proposal(PR::BadSignature)},
        {"attestation order", [&](Block& b) { std::swap(b.atts[0], b.atts[1]); }, E::of(K::AttestationRootMismatch)},
        {"4,097 attestations",
         [&](Block& b) {
             // Pads with copies of the first attestation to one past the 4,096 accepted in
             // RepeatedAttestationsAndAnyOrderStayValid. Rebody follows each body change here so
             // the expected error is the one the change itself causes.
             b.atts.resize(4097, b.atts[0]);
             Chain::rebody(b);
         },
         E::of(K::TooManyAttestations)},
        {"attestation of the previous epoch",
         [&](Block& b) {
             // Slot 31 lies in epoch 0 (31 / 32 = 0), one epoch behind the chain, so attestation
             // index 1 is refused.
             b.atts[1].data.slot = 31;
             Chain::rebody(b);
         },
         E::attestation(1)},
        {"attestation signature",
         [&](Block& b) {
             b.atts[1].signature[0] ^= 1;
             Chain::rebody(b);
         },
         E::attestation(1)},
        {"duplicated input",
         [&](Block& b) {
             // The input is duplicated, then declared_bytes is recomputed from the canonical
             // bytes, so the refusal is DuplicateInput rather than a size disagreement.
             auto& t = std::get<tr::Transfer>(b.txs[0].v);
             t.inputs.push_back(t.inputs[0]);
             t.declared_bytes = b.txs[0].canonical_bytes().size();
             Chain::rebody(b);
         },
         E::transfer(0, tr::SpendReject::DuplicateInput)},
        {"transfer value",
         [&](Block& b) {
             std::get<tr::Transfer>(b.txs[0].v).outputs[1].value_sat += 1;
             Chain::rebody(b);
         },
         E::transfer(0, tr::SpendReject::ValueNotConserved)},
        {"slashing evidence before its flag day",
         [&](Block& b) {
             // The two attestations are wrapped as slashing evidence and appended after the
             // transfer, so the refused transaction is index 1.
             pelun_pos_committee::slashing::SlashingEvidence ev{b.atts[0], b.atts[1]};
             b.txs.push_back(tr::PosTransaction{tr::SlashingEvidence{tr::EvidencePair{ev}}});
             Chain::rebody(b);
         },
         E::transaction(1)},
    };
    for (const Case& c : cases) {
        // Each case mutates its own copy of the valid block, and ASSERT_FALSE stops at the first
        // mutation that is wrongly accepted.
        Block b = fx().valid;
        c.mutate(b);
        auto r = apply(b);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name << ": got kind " << int(r.error().kind) << " index "
                                         << r.error().index << " reason " << int(r.error().reason);
    }
    EXPECT_EQ(fx().chain.state.compute_root(), parent_root);
    EXPECT_EQ(*fx().chain.state.validators, parent_validators);
}

TEST(PipelineTest, RepeatedAttestationsAndAnyOrderStayValid) {
    Chain& c = fx().chain;
    const Block& v = fx().valid;
    // The first attestation repeated up to 4,096 in all, and the order of the first two swapped.
    std::vector<pelun_pos_committee::attestation::Attestation> atts = v.atts;
    // Swapping the first two attestations tests order independence. The resize then fills up to
    // exactly 4,096 with copies of the new first one.
    std::swap(atts[0], atts[1]);
    atts.resize(4096, atts[0]);
    Block b = c.seal(v.header.header, atts, v.txs);
    Chain::rebody(b);
    // Sealing a second time signs the header as rebody left it, so the block is valid apart from
    // the repeats and the order.
    b = c.seal(b.header.header, atts, v.txs);
    // Each distinct attestation signature is checked once, besides the transfer's.
    const tr::Transition<CountingVerifier> counting{CountingVerifier{}};
    auto r = counting.apply_block(c.state, b.header, b.atts, b.txs);
    ASSERT_TRUE(r) << int(r.error().kind);
    // Copies of one attestation cost no extra signature check. The count is the distinct
    // attestations plus the single transfer signature.
    EXPECT_EQ(*counting.verifier().calls, v.atts.size() + 1);
    // The same votes and flags as the block without the repeats.
    auto plain = apply(v);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*r.value().included_votes, *plain.value().included_votes);
    EXPECT_EQ(r.value().attested, plain.value().attested);
}

TEST(PipelineTest, BlockGasAndByteLimits) {
    Chain& c = fx().chain;
    const Block& v = fx().valid;
    const auto r = Chain::rolled(c.state, fx().slot / 32);
    // Transfers pay the base fee computed for the block's epoch, so fee rules do not refuse them
    // before the size and gas checks.
    const u128 fee = pelun_pos_committee::fee_market::next_base_fee_at(c.state, fx().slot / 32);
    struct Case {
        std::vector<std::uint64_t> declared;  // one transfer each
        std::optional<K> expected;
    };
    const Case cases[] = {
        {{262'144}, std::nullopt},  // exactly the limit before slot 25,600
        {{262'145}, K::BlockByteLimitExceeded},
        {{200'000, 62'145}, K::BlockByteLimitExceeded},
        {{2'000'000, 2'000'000}, K::BlockGasLimitExceeded},  // 64M gas: gas is checked first
    };
    for (const Case& k : cases) {
        std::vector<tr::PosTransaction> txs;
        for (std::size_t i = 0; i < k.declared.size(); ++i) {
            // Each transfer's declared size comes from the case, and i gives each transfer of a
            // block its own index argument.
            txs.push_back(c.transfer(static_cast<std::uint32_t>(i), 7, 1'000, fee, r.epoch, k.declared[i]));
        }
        Block b = c.seal(v.header.header, v.atts, txs);
        Chain::rebody(b);
        // Sealed, rebodied and sealed again so the header's roots and signature match the new
        // transaction list.
        b = c.seal(b.header.header, v.atts, txs);
        auto res = apply(b);
        if (!k.expected) {
            EXPECT_TRUE(res) << k.declared[0] << " kind " << int(res.error().kind);
        } else {
            ASSERT_FALSE(res) << k.declared[0];
            EXPECT_EQ(res.error().kind, *k.expected) << k.declared[0];
        }
    }
}

TEST(PipelineTest, ABlockWithoutFeesLeavesTheFeeCreditsAlone) {
    Chain& c = fx().chain;
    const Block& v = fx().valid;
    ASSERT_EQ(fx().slot / 32, c.state.epoch);  // no close in between
    // The block keeps the valid attestations but carries no transactions, so no fee is paid.
    Block b = c.seal(v.header.header, v.atts, {});
    Chain::rebody(b);
    b = c.seal(b.header.header, v.atts, {});
    auto r = apply(b);
    ASSERT_TRUE(r) << int(r.error().kind);
    EXPECT_EQ(r.value().fee_credits, c.state.fee_credits);
    // The map is non-empty, so the equality above shows the credits were kept rather than both
    // sides being empty.
    EXPECT_FALSE(c.state.fee_credits.empty());
    EXPECT_EQ(r.value().block_gas, 0u);
    EXPECT_EQ(r.value().block_bytes, 0u);
}

TEST(PipelineTest, ParentsThatRefuseEveryBlock) {
    struct Case {
        const char* name;
        void (*mutate)(tr::CommittedState&);
        K expected;
    };
    const Case cases[] = {
        {"genesis mode", [](tr::CommittedState& p) { p.epoch = tr::GENESIS_MODE_EPOCH; }, K::NonMonotonicSlot},
        {"issued supply above the ceiling",
         [](tr::CommittedState& p) { p.issued_supply = u128(10'000'000'000'000'000'000ull) + 1; },
         K::SupplyCapExceeded},
    };
    const tr::Transition<SimVerifier> node{SimVerifier{}};
    for (const Case& c : cases) {
        // Each case works on a clone, so the shared fixture's state stays untouched for later
        // tests.
        tr::CommittedState parent = fx().chain.state.clone();
        c.mutate(parent);
        auto r = node.apply_block(parent, fx().valid.header, fx().valid.atts, fx().valid.txs);
        ASSERT_FALSE(r) << c.name;
        // Both parent faults are refused with the bare kind, with no index or reason attached.
        EXPECT_EQ(r.error(), E::of(c.expected)) << c.name;
    }
}
