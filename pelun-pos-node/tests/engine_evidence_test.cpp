// Proposer equivocation, the doppelganger note and the lifecycle upkeep: evidence from accepted
// blocks past the slashing flag day, the window and the count bound of the seen proposals, this
// node's key seen at work during its observation window, and the withdrawal and re-commit table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_chain_builder.hpp"
#include "pelun-pos-node/src/engine/evidence.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/mempool.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"

namespace engine_test {
namespace {

using eng::IngestSource;
using eng::IngestVerdict;

constexpr std::uint64_t FIRST = 92'300;  // past slot 92,288, the slashing evidence flag day

// A block of `proposer` at `slot` on `parent` with correct commitments and signature; whether the
// pipeline would take it does not matter to judging.
BlockEnvelope signed_block(std::uint64_t slot, std::uint32_t proposer, const Hash32& parent, std::uint8_t salt) {
    BlockEnvelope b;
    b.header.slot = slot;
    b.header.proposer_index = proposer;
    b.header.parent = parent;
    b.header.randao_reveal = h32(salt);
    b.header.body_root = pc::derive::body_root(b.body.transactions);
    b.header.attestation_root = pc::derive::attestation_root(b.body.attestations);
    ChainBuilder::resign(b);
    return b;
}

// A head past the flag day (the genesis state moved to slot 92,300; no block can cross the
// 2,884 epochs to it, as inactivity leaves the four validators no weight by then), and three
// different blocks of proposer 1 for the next slot.
struct Late {
    pelun_pos::genesis::Manifest m = chain_manifest();
    std::vector<BlockEnvelope> ys;
    Late() {
        const Hash32 g = m.genesis_id();
        for (std::uint8_t salt = 0; salt < 3; ++salt) ys.push_back(signed_block(FIRST + 1, 1, g, salt));
    }
    static Late& get() {
        static Late l;
        return l;
    }
};

const tr::ProposalPair* evidence_in(const eng::Engine& e, std::size_t n) {
    std::size_t seen = 0;
    for (const auto& [key, entry] : e.mempool.entries()) {
        const auto* ev = std::get_if<tr::SlashingEvidence>(&entry.tx.v);
        if (ev == nullptr) continue;
        if (seen++ == n) return &std::get<tr::ProposalPair>(ev->pair.v);
    }
    return nullptr;
}

pelun_pos_committee::interfaces::ProposalEnvelope proposal(const BlockEnvelope& b) { return {b.signature, b.header}; }

TEST(EngineEvidence, ConflictingHeadersOfOneProposerBecomeEvidence) {
    Late& l = Late::get();
    EngineHarness h(false, std::nullopt, l.m);
    auto& e = *h.engine;
    e.live = true;
    h.at_wall_slot(FIRST + 2);
    tr::CommittedState late = h.genesis_state.clone();
    late.slot = FIRST;
    late.epoch = FIRST / 32;
    h.set_head(std::move(late));
    const std::uint32_t v = l.ys[0].header.proposer_index;
    ASSERT_EQ(l.ys[1].header.proposer_index, v);
    ASSERT_EQ(l.ys[2].header.proposer_index, v);

    const std::uint64_t counted = pelun_pos::metrics::NODE.equivocations_observed_total.load();
    // Judging accepts each (the pipeline then refuses them, which does not matter here).
    for (const auto& y : l.ys) EXPECT_EQ(eng::ingest_from_judged(e, y, IngestSource::Network), IngestVerdict::Accepted);
    EXPECT_EQ(pelun_pos::metrics::NODE.equivocations_observed_total.load() - counted, 2u);
    const std::string admitted = fmt::format("slashing evidence against v{} admitted and broadcast", v);
    EXPECT_EQ(std::count(h.err.begin(), h.err.end(), admitted), 2) << (h.err.empty() ? "" : h.err.back());
    // The first seen stays first in both pairs.
    std::vector<tr::ProposalPair> pairs;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* p = evidence_in(e, i);
        ASSERT_NE(p, nullptr);
        pairs.push_back(*p);
    }
    for (const auto& p : pairs) EXPECT_EQ(p.first, proposal(l.ys[0]));
    std::set<Hash32> seconds{ChainBuilder::id_of(BlockEnvelope{pairs[0].second.signature, {}, pairs[0].second.header}),
                             ChainBuilder::id_of(BlockEnvelope{pairs[1].second.signature, {}, pairs[1].second.header})};
    EXPECT_EQ(seconds, (std::set<Hash32>{ChainBuilder::id_of(l.ys[1]), ChainBuilder::id_of(l.ys[2])}));

    // The same header signed again is no evidence.
    BlockEnvelope again = l.ys[0];
    ChainBuilder::resign(again);
    ASSERT_NE(again.signature, l.ys[0].signature);
    eng::observe_proposer_equivocation(e, again);
    EXPECT_EQ(pelun_pos::metrics::NODE.equivocations_observed_total.load() - counted, 2u);
}

BlockEnvelope synthetic(std::uint64_t slot, std::uint32_t proposer, std::uint8_t salt = 0) {
    BlockEnvelope b;
    b.header.slot = slot;
    b.header.proposer_index = proposer;
    b.header.parent = h32(salt);
    return b;
}

TEST(EngineEvidence, SeenProposalsKeepA64SlotWindowAnd4096Pairs) {
    EngineHarness h;
    auto& e = *h.engine;
    // Below the flag day nothing is remembered.
    eng::observe_proposer_equivocation(e, synthetic(10, 1));
    EXPECT_TRUE(e.seen_proposals.empty());

    tr::CommittedState late = h.genesis_state.clone();
    late.slot = FIRST;
    late.epoch = FIRST / 32;
    h.set_head(std::move(late));
    h.push_canonical(FIRST);
    const std::uint64_t counted = pelun_pos::metrics::NODE.equivocations_observed_total.load();

    // 65 slots behind the head: kept until the next insertion, then forgotten.
    eng::observe_proposer_equivocation(e, synthetic(FIRST - 65, 1));
    EXPECT_TRUE(e.seen_proposals.contains({FIRST - 65, 1}));
    eng::observe_proposer_equivocation(e, synthetic(FIRST - 64, 2));
    EXPECT_FALSE(e.seen_proposals.contains({FIRST - 65, 1}));
    EXPECT_TRUE(e.seen_proposals.contains({FIRST - 64, 2}));
    eng::observe_proposer_equivocation(e, synthetic(FIRST - 65, 1, 9));  // a conflict, too late
    EXPECT_EQ(pelun_pos::metrics::NODE.equivocations_observed_total.load(), counted);
    EXPECT_EQ(e.seen_proposals.at({FIRST - 65, 1}).header.parent, h32(9));

    // 4,096 pairs inside the window; the next evicts the lowest (slot, proposer).
    e.seen_proposals.clear();
    for (std::uint32_t i = 0; i < 4096; ++i) {
        eng::observe_proposer_equivocation(e, synthetic(FIRST - 60 + i % 60, 100 + i / 60));
    }
    ASSERT_EQ(e.seen_proposals.size(), 4096u);
    const auto lowest = e.seen_proposals.begin()->first;
    EXPECT_EQ(lowest, std::make_pair(FIRST - 60, 100u));
    eng::observe_proposer_equivocation(e, synthetic(FIRST, 5000));
    EXPECT_EQ(e.seen_proposals.size(), 4096u);
    EXPECT_FALSE(e.seen_proposals.contains(lowest));
    EXPECT_TRUE(e.seen_proposals.contains({FIRST, 5000}));
}

constexpr std::uint64_t END = 1000;  // the observation window's end (a wall slot)

TEST(EngineDoppelganger, OurKeyAtWorkInsideTheWindowOnceLive) {
    struct Case {
        std::string name;
        std::uint32_t validator;
        std::uint64_t slot;
        std::uint64_t now;
        bool live;
        bool detected;
    };
    const std::vector<Case> cases = {
        {"inside the window", 0, END - 64, 990, true, true},
        {"during the replay", 0, END - 10, 990, false, false},
        {"below the window's end - 64", 0, END - 65, 990, true, false},
        {"another validator", 1, END - 10, 990, true, false},
        {"the window is over", 0, END - 10, END, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(false, validator_keystore(0), chain_manifest());
        auto& e = *h.engine;
        e.observation_end = END;
        e.live = c.live;
        e.current_slot = c.now;
        pelun_pos::metrics::store(pelun_pos::metrics::NODE.validator_active, 1);  // as start-up armed it
        eng::note_possible_doppelganger(e, c.validator, c.slot);
        EXPECT_EQ(e.doppelganger_detected, c.detected);
        // The node performs no duty from the moment it is detected.
        EXPECT_EQ(pelun_pos::metrics::NODE.validator_active.load(), c.detected ? 0u : 1u);
        if (c.detected) {
            EXPECT_EQ(h.err, (std::vector<std::string>{fmt::format(
                                 "DOPPELGANGER DETECTED: validator 0 produced a duty at wall slot {} while this process "
                                 "was still inside its 64-slot observation window and had not yet started its own "
                                 "duties — another instance of this key is signing on the network right now. REFUSING "
                                 "to start duties. This requires an operator to confirm only one instance of this key "
                                 "is running before restarting; bypass with --no-doppelganger-check or "
                                 "PELUN_NO_DOPPELGANGER=1 (NOT recommended).",
                                 c.now)}));
            // Once set, it stays, and is not said again.
            eng::note_possible_doppelganger(e, c.validator, c.slot);
            EXPECT_EQ(h.err.size(), 1u);
        } else {
            EXPECT_TRUE(h.err.empty());
        }
    }
}

TEST(EngineDoppelganger, ANetworkBlockOfOurValidatorSetsTheFlag) {
    ChainBuilder b;
    std::uint64_t slot = 1;
    while (b.proposer_of(b.genesis_id, slot) != 0) ++slot;
    const BlockEnvelope mine = b.build(b.genesis_id, slot);
    for (IngestSource source : {IngestSource::Replay, IngestSource::Network}) {
        EngineHarness h(false, validator_keystore(0), b.manifest);
        auto& e = *h.engine;
        e.live = true;
        e.observation_end = slot + 10;
        e.current_slot = slot;
        h.at_wall_slot(slot);
        EXPECT_EQ(eng::ingest_from_judged(e, mine, source), IngestVerdict::Accepted);
        EXPECT_EQ(e.doppelganger_detected, source == IngestSource::Network);
    }
}

// The lifecycle upkeep over head states made from genesis with the consensus library's records.
struct LifeRow {
    std::string name;
    std::uint64_t epoch = 2884;  // the head's epoch and the wall epoch
    std::optional<std::uint32_t> reveals = 8192;
    std::function<void(tr::CommittedState&)> change = {};
    std::uint64_t passed_epoch = 0;  // 0: the head's epoch
    std::uint64_t wall_slot = 0;     // 0: the head's first slot
    bool pending_recommit = false;
    std::string want;  // "", "withdraw", "recommit"
    std::string err = {};
};

TEST(EngineLifecycle, WithdrawalsAndReCommitsAsOneTable) {
    const std::vector<LifeRow> rows = {
        {.name = "epoch 2,883", .epoch = 2883, .want = ""},
        {.name = "8,191 reveals", .reveals = 8191, .want = ""},
        {.name = "no reveals recorded", .reveals = std::nullopt, .want = ""},
        {.name = "8,192 reveals", .want = "recommit"},
        {.name = "a pending re-commit blocks both",
         .change = [](tr::CommittedState& s) {
             auto& r = s.validators.mut().at(0);
             r.exit_epoch = 2800;
             r.withdrawable_epoch = 2880;
         },
         .pending_recommit = true,
         .want = "pending"},
        {.name = "withdrawable", .change = [](tr::CommittedState& s) {
             auto& r = s.validators.mut().at(0);
             r.exit_epoch = 2800;
             r.withdrawable_epoch = 2880;
         }, .want = "withdraw"},
        {.name = "exiting", .change = [](tr::CommittedState& s) { s.validators.mut().at(0).exit_epoch = 2900; }, .want = ""},
        {.name = "slashed", .change = [](tr::CommittedState& s) { s.validators.mut().at(0).slashed = true; }, .want = ""},
        {.name = "no network domain", .change = [](tr::CommittedState& s) { s.network_domain.reset(); }, .want = ""},
        {.name = "head behind the wall epoch", .passed_epoch = 2885, .want = ""},
        {.name = "refused by admission",
         .wall_slot = 92'287,
         .want = "",
         .err = "validator lifecycle action for v0 deferred: Invalid(\"" +
                std::string(eng::invalid_text::RECOMMIT_NOT_ACTIVE) + "\")"},
    };
    for (const LifeRow& r : rows) {
        SCOPED_TRACE(r.name);
        const pelun_pos::keys::Keystore ks = validator_keystore(0);
        EngineHarness h(false, ks, chain_manifest());
        auto& e = *h.engine;
        e.live = true;
        tr::CommittedState s = h.genesis_state.clone();
        s.epoch = r.epoch;
        s.slot = r.epoch * 32;
        if (r.reveals) s.randao_reveals_used[0] = *r.reveals;
        s.randao_generations[0] = 3;
        if (r.change) r.change(s);
        const tr::CommittedState head = s;
        h.set_head(std::move(s));
        h.at_wall_slot(r.wall_slot ? r.wall_slot : r.epoch * 32);
        // A pending re-commit of this epoch for v0 (its signature is not what matters here).
        std::optional<Bytes> pending;
        if (r.pending_recommit) {
            e.live = false;
            tr::CommittedState ready = head.clone();
            ready.validators.mut().at(0).exit_epoch = pelun_pos_committee::interfaces::NO_EPOCH;
            ready.validators.mut().at(0).withdrawable_epoch = pelun_pos_committee::interfaces::NO_EPOCH;
            h.set_head(ready);
            eng::maintain_validator_lifecycle(e, r.epoch);
            ASSERT_EQ(e.mempool.size(), 1u);
            pending = e.mempool.entries().begin()->first;
            h.set_head(head);
            e.live = true;
        }
        h.frames();
        eng::maintain_validator_lifecycle(e, r.passed_epoch ? r.passed_epoch : r.epoch);

        if (r.want.empty()) {
            EXPECT_EQ(e.mempool.size(), 0u);
        } else if (r.want == "pending") {
            ASSERT_EQ(e.mempool.size(), 1u);
            EXPECT_EQ(e.mempool.entries().begin()->first, *pending);
        } else {
            ASSERT_EQ(e.mempool.size(), 1u) << (h.err.empty() ? "" : h.err.back());
            const tr::PosTransaction& tx = e.mempool.entries().begin()->second.tx;
            if (r.want == "withdraw") {
                EXPECT_EQ(tx, wrap(tr::Withdraw{0}));
            } else {
                const auto& c = std::get<tr::RandaoRecommit>(tx.v);
                EXPECT_EQ(c.validator, 0u);
                EXPECT_EQ(c.epoch, r.epoch);
                // Element 8,192 of generation 4's chain, signed over the re-commit root.
                const auto chain = pc::beacon::RandaoChain::generate(ks.randao_seed_for(*head.network_domain, 4));
                EXPECT_EQ(c.commitment, chain.values()[8192]);
                EXPECT_TRUE(pelun_crypto::crypto::verify(Keys::get().validator(0),
                                                         pc::beacon::recommit_signing_root(0, r.epoch, c.commitment),
                                                         c.signature));
            }
            EXPECT_EQ(h.frames().size(), 1u);  // admitted and broadcast
        }
        if (r.err.empty()) {
            EXPECT_TRUE(h.err.empty()) << h.err.front();
        } else {
            EXPECT_EQ(h.err, std::vector<std::string>{r.err});
        }
    }
}

}  // namespace
}  // namespace engine_test
