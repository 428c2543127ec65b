// The first half of the epoch close: the boundary tally, justification and finality, inactivity
// deductions and their recovery, and the divergence report for votes the tally cannot seat.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/src/finality.hpp"
#include "pelun-pos-committee/src/transition/epoch.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace fin = pelun_pos_committee::finality;
namespace tr = pelun_pos_committee::transition;
namespace itf = pelun_pos_committee::interfaces;
namespace cm = pelun_pos_committee::committees;
namespace at = pelun_pos_committee::attestation;
using pelun::Hash32;
using pelun::u128;

namespace {

// Fills all 32 bytes with b, giving distinct roots from small numbers.
Hash32 h(std::uint8_t b) {
    Hash32 x{};
    x.fill(b);
    return x;
}

// The root of the genesis checkpoint at epoch 0, which state_at records as justified, finalized
// and previous justified.
const Hash32 kAnchor = h(0xA0);

// A state at `epoch` whose validators have the given own stakes (indices 0, 1, …), all active,
// with the genesis finality record and the tally due for this epoch.
tr::CommittedState state_at(std::uint64_t epoch, const std::vector<u128>& stakes) {
    tr::CommittedState s;
    s.epoch = epoch;
    // Tests here assume 32 slots per epoch, so the state sits on its epoch's first slot.
    s.slot = epoch * 32;
    s.genesis_seed = h(0x5E);
    for (std::uint32_t i = 0; i < stakes.size(); ++i) {
        itf::ValidatorRecord v;
        v.index = i;
        v.own_stake_sat = stakes[i];
        // Activation at epoch 0 makes every validator active in any epoch these tests use.
        v.activation_epoch = 0;
        s.validators.mut()[i] = v;
    }
    s.finality.justified_roots = {{0, kAnchor}};
    s.finality.justified = s.finality.finalized = s.finality.previous_justified = fin::Checkpoint{kAnchor, 0};
    // Setting the due epoch to this one makes close_epoch run the tally; tests that want no tally
    // move it.
    s.finality.next_tally_epoch = epoch;
    return s;
}

// The slot of the state's epoch whose committee holds v (its own partition of the epoch).
std::uint64_t committee_slot(const tr::CommittedState& s, std::uint32_t v) {
    // Committee c of the epoch sits at its c-th slot; the first committee holding v gives the vote
    // its slot.
    const auto parts = cm::epoch_committees(s.seed_for_epoch(s.epoch), s.epoch, s.consensus_roster_at(s.epoch));
    for (std::uint64_t c = 0; c < parts.size(); ++c) {
        for (std::uint32_t m : parts[c]) {
            if (m == v) return s.epoch * 32 + c;
        }
    }
    ADD_FAILURE() << "validator " << v << " sits in no committee";
    return 0;
}

// Records v's vote in the state as block application would: target (root, state epoch).
void vote(tr::CommittedState& s, std::uint32_t v, const Hash32& target, fin::Checkpoint source,
          std::uint64_t slot_offset = 0, std::uint64_t target_epoch = ~0ull) {
    at::AttestationData d;
    d.slot = committee_slot(s, v) + slot_offset;
    d.head_root = target;
    d.source_epoch = source.epoch;
    d.source_root = source.root;
    // The default ~0 stands for the state's own epoch; any other value sets a target in another
    // epoch.
    d.target_epoch = target_epoch == ~0ull ? s.epoch : target_epoch;
    d.target_root = target;
    d.validator_index = v;
    // Votes are keyed by validator and signing root: identical data overwrites one entry, while
    // data with another signing root adds a second vote from the same validator.
    s.included_votes.mut()[{v, d.signing_root()}] = d;
}

// Collects divergence lines while alive.
struct SinkCapture {
    // Static so the plain function record can reach it; two live captures would share it.
    static inline std::vector<std::string> lines;
    tr::DivergenceSink previous;
    // Installs record, keeping the sink it replaces for the destructor to restore, and starts from
    // an empty list.
    SinkCapture() : previous(tr::set_divergence_sink(&record)) { lines.clear(); }
    ~SinkCapture() { tr::set_divergence_sink(previous); }
    static void record(std::string_view l) { lines.emplace_back(l); }
};

}  // namespace

TEST(InactivityDeductionTest, ProductAndMaximumAreCutToLow64BitsBeforeTheMinimum) {
    struct Case {
        std::uint64_t w, m, d;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The cases fit min(w, low 64 bits of max(1, ⌊w·m ÷ 64⌋)): for 2^63 and 256 the quotient is
    // 2^65, the maximum keeps it, and cutting gives 0, so the floor of 1 is applied before the
    // cut.
    const Case cases[] = {
        {10, 1, 1},      // max(1, 0)
        {6400, 1, 100},  // ⌊6400 ÷ 64⌋
        {64, 64, 64},    // capped at w
        {1, 1000, 1},
        // w·m ≥ 2^70: ⌊w·m ÷ 64⌋ ≥ 2^64 and only its low 64 bits reach the minimum.
        {max, 200, 2305843009213693948ull},
        {std::uint64_t(1) << 63, 256, 0},  // ⌊2^71 ÷ 64⌋ = 2^65, whose low 64 bits are 0
        {6148914691236517205ull, 1031, 6148914691236517205ull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fin::inactivity_deduction(c.w, c.m), c.d) << c.w << " × " << c.m;
    }
}

TEST(BoundaryTallyTest, ClosingEpochZeroTalliesNothing) {
    auto s = state_at(0, {100, 100, 100});
    // The tally is due, yet the close of epoch 0 must skip it: no rotation of previous_justified,
    // no justification from the epoch-1 vote, no drop counted.
    s.finality.next_tally_epoch = 1;
    s.finality.previous_justified = fin::Checkpoint{h(0x77), 0};
    vote(s, 0, h(1), {kAnchor, 0}, 0, 1);
    SinkCapture cap;
    const auto before = tr::BOUNDARY_VOTE_DROPS.load();
    const auto n = s.close_epoch();
    EXPECT_EQ(n.epoch, 1u);
    EXPECT_EQ(n.finality.previous_justified, (fin::Checkpoint{h(0x77), 0}));
    EXPECT_EQ(n.finality.justified, (fin::Checkpoint{kAnchor, 0}));
    EXPECT_EQ(n.finality.next_tally_epoch, 1u);
    EXPECT_EQ(tr::BOUNDARY_VOTE_DROPS.load(), before);
    EXPECT_TRUE(n.included_votes->empty());
}

TEST(BoundaryTallyTest, TwoThirdsJustifyAndTheNextEpochFinalizes) {
    // Two of three equal stakes give 200 of 300, exactly two thirds.
    auto s = state_at(1, {100, 100, 100});
    s.finality.next_tally_epoch = 1;
    vote(s, 0, h(1), {kAnchor, 0});
    vote(s, 1, h(1), {kAnchor, 0});
    auto n1 = s.close_epoch();
    EXPECT_EQ(n1.finality.justified, (fin::Checkpoint{h(1), 1}));
    EXPECT_EQ(n1.finality.finalized, (fin::Checkpoint{kAnchor, 0}));
    EXPECT_EQ(n1.finality.previous_justified, (fin::Checkpoint{kAnchor, 0}));
    EXPECT_EQ(n1.finality.justified_roots.at(1), h(1));
    EXPECT_EQ(n1.finality.next_tally_epoch, 2u);

    vote(n1, 1, h(2), {h(1), 1});
    vote(n1, 2, h(2), {h(1), 1});
    const auto n2 = n1.close_epoch();
    EXPECT_EQ(n2.finality.justified, (fin::Checkpoint{h(2), 2}));
    // Justifying epoch 2 from the justified epoch 1 finalizes epoch 1, and the old justified
    // checkpoint becomes previous_justified.
    EXPECT_EQ(n2.finality.finalized, (fin::Checkpoint{h(1), 1}));
    EXPECT_EQ(n2.finality.previous_justified, (fin::Checkpoint{h(1), 1}));
    // The given state is untouched.
    EXPECT_EQ(n1.epoch, 2u);
    EXPECT_EQ(n1.finality.finalized, (fin::Checkpoint{kAnchor, 0}));
}

TEST(BoundaryTallyTest, ExactlyTwoThirdsJustifiesOneSatLessDoesNot) {
    struct Case {
        u128 voter, other;
        bool justified;
    };
    // With a total of 300 and 200 voting, 3 × 200 = 600 meets 2 × 300 = 600; with 199, 597 falls
    // short of 2 × 299 = 598.
    for (const Case c : {Case{200, 100, true}, Case{199, 100, false}}) {
        auto s = state_at(3, {c.voter, c.other});
        vote(s, 0, h(3), {kAnchor, 0});
        const auto n = s.close_epoch();
        EXPECT_EQ(n.finality.justified.epoch == 3, c.justified) << int(c.voter);
        EXPECT_EQ(n.finality.justified_roots.contains(3), c.justified);
    }
}

TEST(BoundaryTallyTest, VotesThatDoNotCount) {
    // Each case: validators 0 and 1 (weight 100 each of 300) vote validly for h(3); validator 2's
    // vote decides whether two thirds are reached.
    struct Case {
        const char* name;
        void (*add)(tr::CommittedState&);
        bool justified;
    };
    const Case cases[] = {
        {"a third valid vote", [](tr::CommittedState& s) { vote(s, 2, h(3), {kAnchor, 0}); }, true},
        {"another source root", [](tr::CommittedState& s) { vote(s, 2, h(3), {h(9), 0}); }, false},
        {"source not before target", [](tr::CommittedState& s) { vote(s, 2, h(3), {kAnchor, 3}); }, false},
        {"two different votes",
         [](tr::CommittedState& s) {
             vote(s, 2, h(3), {kAnchor, 0});
             // The shifted slot changes the signing root, so validator 2 holds two entries and
             // counts for nobody.
             vote(s, 2, h(3), {kAnchor, 0}, 32 * 1000);  // another slot, another epoch's committee
         },
         false},
        {"another target epoch", [](tr::CommittedState& s) { vote(s, 2, h(3), {kAnchor, 0}, 0, 4); }, false},
    };
    for (const Case& c : cases) {
        auto s = state_at(3, {100, 100, 100});
        vote(s, 0, h(3), {kAnchor, 0});
        vote(s, 1, h(3), {kAnchor, 0});
        // After this only validator 1's 100 counts for certain, so a case justifies only if
        // validator 2 adds its 100 for 200 of 300.
        vote(s, 0, h(4), {kAnchor, 0});  // validator 0 also voted differently: it counts for nobody
        c.add(s);
        // Catches any divergence line these closes report.
        SinkCapture cap;
        const auto n = s.close_epoch();
        EXPECT_EQ(n.finality.justified.epoch == 3, c.justified) << c.name;
    }
}

TEST(BoundaryTallyTest, ZeroDenominatorJustifiesNothing) {
    auto s = state_at(6, {100, 100});
    // Both deductions reach or pass the stakes, so no weight is left and the tally has a zero
    // denominator even with both voting.
    s.finality.deductions = {{0, 100}, {1, 500}};
    vote(s, 0, h(6), {kAnchor, 0});
    vote(s, 1, h(6), {kAnchor, 0});
    const auto n = s.close_epoch();
    EXPECT_EQ(n.finality.justified.epoch, 0u);
    EXPECT_FALSE(n.finality.justified_roots.contains(6));
}

TEST(BoundaryTallyTest, NoTallyWhenItIsNotDue) {
    auto s = state_at(5, {100, 100, 100});
    // Due only at epoch 9, so the close at epoch 5 runs no tally and no inactivity step.
    s.finality.next_tally_epoch = 9;
    s.finality.justified = fin::Checkpoint{h(4), 4};
    s.finality.finalized = fin::Checkpoint{kAnchor, 0};  // gap 5 would deduct if the tally ran
    for (std::uint32_t v = 0; v < 3; ++v) vote(s, v, h(5), {h(4), 4});
    const auto n = s.close_epoch();
    EXPECT_EQ(n.finality.justified, (fin::Checkpoint{h(4), 4}));
    // previous_justified still takes the old justified checkpoint although no tally ran.
    EXPECT_EQ(n.finality.previous_justified, (fin::Checkpoint{h(4), 4}));
    EXPECT_EQ(n.finality.next_tally_epoch, 9u);
    EXPECT_TRUE(n.finality.deductions.empty());
}

TEST(BoundaryTallyTest, FromEpoch2880HalfTheUndeductedWeightBoundsTheDenominator) {
    // Validator 0 keeps 10 of 100, validator 1 keeps nothing; 0 votes alone.
    for (std::uint64_t e : {2879ull, 2880ull}) {
        // Total stake is 200, so half is 100, while the undeducted weight is 10 + 0.
        auto s = state_at(e, {100, 100});
        s.finality.justified = s.finality.finalized = fin::Checkpoint{h(7), e - 1};
        s.finality.deductions = {{0, 90}, {1, 100}};
        vote(s, 0, h(8), {h(7), e - 1});
        const auto n = s.close_epoch();
        // Before 2880: 3 × 10 ≥ 2 × 10. From 2880: T = max(10, 100).
        EXPECT_EQ(n.finality.justified.epoch == e, e < 2880) << e;
    }
}

TEST(InactivityTest, DeductionsStartAfterFourEpochsWithoutFinality) {
    struct Case {
        std::uint64_t gap;
        std::uint64_t d_light, d_heavy;
    };
    for (const Case c : {Case{4, 0, 0}, Case{5, 1, 100}, Case{6, 1, 200}}) {
        // Validator 2 votes validly but alone; 0 (weight 10) and 1 (weight 6,400) do not vote.
        auto s = state_at(100, {10, 6400, 100});
        // The gap is the state's epoch less the finalized epoch. For validator 1, 6,400 ÷ 64 = 100
        // per step: 100 at gap 5, 200 at gap 6; validator 0's 10·m ÷ 64 floors to 0 and is raised
        // to 1.
        s.finality.finalized = fin::Checkpoint{h(1), 100 - c.gap};
        // Justified at 99 so that validator 2's source matches and its vote is valid.
        s.finality.justified = fin::Checkpoint{h(2), 99};
        s.finality.deductions = {{3, 0}};
        vote(s, 2, h(5), {h(2), 99});
        const auto n = s.close_epoch();
        auto get = [&](std::uint32_t v) {
            auto it = n.finality.deductions.find(v);
            return it == n.finality.deductions.end() ? 0 : it->second;
        };
        EXPECT_EQ(get(0), c.d_light) << c.gap;
        EXPECT_EQ(get(1), c.d_heavy) << c.gap;
        EXPECT_FALSE(n.finality.deductions.contains(2));
    }
}

TEST(InactivityTest, AValidatorWithNoWeightLeftGetsNoNewEntry) {
    auto s = state_at(100, {10, 10});
    // Gap 10: validator 1, weight 10, gets the floor of 1; validator 0's 10 already equals its
    // stake and stays 10.
    s.finality.finalized = fin::Checkpoint{h(1), 90};
    s.finality.deductions = {{0, 10}};
    const auto n = s.close_epoch();
    EXPECT_EQ(n.finality.deductions.at(0), 10u);
    EXPECT_EQ(n.finality.deductions.at(1), 1u);
}

TEST(InactivityTest, DeductionsRecoverFromEpoch2880) {
    for (std::uint64_t e : {2879ull, 2880ull}) {
        auto s = state_at(e, {1000, 1000, 1000, 1000});
        s.finality.justified = s.finality.finalized = fin::Checkpoint{h(7), e - 1};
        s.finality.deductions = {{0, 20}, {1, 1}, {2, 320}};
        // From 2880: 20 − 1 = 19, 320 − 20 = 300, and 1 − 1 = 0 removes validator 1's entry;
        // before 2880 nothing changes at this gap.
        const auto n = s.close_epoch();
        if (e < 2880) {
            EXPECT_EQ(n.finality.deductions, s.finality.deductions);
        } else {
            // gap 1: everybody recovers, by max(1, ⌊d ÷ 16⌋).
            EXPECT_EQ(n.finality.deductions, (std::map<std::uint32_t, std::uint64_t>{{0, 19}, {2, 300}}));
        }
    }
}

TEST(DivergenceReportTest, VotesOutsideTheCommitteeAreDroppedAndReported) {
    // Total 301: the 200 left after dropping validator 2's 101 give 600 against 602, so the epoch
    // stays unjustified.
    auto s = state_at(2, {100, 100, 101});
    s.finality.next_tally_epoch = 2;
    vote(s, 0, h(2), {kAnchor, 0});
    vote(s, 1, h(2), {kAnchor, 0});
    // Validator 2's vote sits in a slot whose committee does not hold it.
    const auto parts = cm::epoch_committees(s.seed_for_epoch(2), 2, s.consensus_roster_at(2));
    std::uint64_t foreign = 0;
    while (std::count(parts[foreign].begin(), parts[foreign].end(), 2u) != 0) ++foreign;
    at::AttestationData d;
    // Epoch 2 starts at slot 64, so this is the foreign committee's slot.
    d.slot = 64 + foreign;
    d.source_root = kAnchor;
    d.target_epoch = 2;
    d.target_root = h(2);
    d.validator_index = 2;
    s.included_votes.mut()[{2, d.signing_root()}] = d;

    // Reset so the report shows occurrences=1.
    tr::BOUNDARY_VOTE_DROPS.store(0);
    SinkCapture cap;
    auto n = s.close_epoch();
    // 200 of 301 tallied: not two thirds.
    EXPECT_EQ(n.finality.justified.epoch, 0u);
    ASSERT_EQ(SinkCapture::lines.size(), 1u);
    EXPECT_EQ(SinkCapture::lines[0],
              "PELUN-CONSENSUS-DIVERGENCE boundary_partition_dropped_votes epoch=2 admitted=3 tallied=2 dropped=1 "
              "occurrences=1 note=the inclusion check at step 8 and the boundary tally partitioned different rosters; "
              "expected only after a mid-epoch slashing, a bug otherwise\n");
    // Without the foreign vote nothing is reported.
    SinkCapture::lines.clear();
    s.included_votes.mut().erase({2, d.signing_root()});
    n = s.close_epoch();
    EXPECT_TRUE(SinkCapture::lines.empty());
}

TEST(DivergenceReportTest, ThrottledToTheFirstEightThenPowersOfTwo) {
    tr::BOUNDARY_VOTE_DROPS.store(0);
    SinkCapture cap;
    std::vector<std::uint64_t> printed;
    for (std::uint64_t i = 1; i <= 40; ++i) {
        const auto before = SinkCapture::lines.size();
        tr::report_boundary_vote_drop(7, 5, 9);
        if (SinkCapture::lines.size() > before) printed.push_back(i);
    }
    // After eight lines only the 16th and 32nd calls print; the 64th is past 40, yet every call is
    // counted.
    EXPECT_EQ(printed, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 16, 32}));
    EXPECT_EQ(tr::BOUNDARY_VOTE_DROPS.load(), 40u);
    // admitted below tallied prints a drop of 0.
    EXPECT_NE(SinkCapture::lines[4].find(" admitted=5 tallied=9 dropped=0 occurrences=5 "), std::string::npos);
}

TEST(InactivityTest, TheCloseCutsALargeDeductionToItsLow64Bits) {
    // Weight 2^64 − 1 and m = 4,996: w·m ≥ 2^70, ⌊w·m ÷ 64⌋ mod 2^64 = 1,152,921,504,606,846,897.
    const u128 max64 = std::numeric_limits<std::uint64_t>::max();
    // Validator 1 votes alone, so validator 0, holding 2^64 − 1 with no vote, is deducted at a gap
    // of 5,000 from epoch 0.
    auto s = state_at(5000, {max64, 1000});
    s.finality.justified = fin::Checkpoint{h(2), 4999};
    s.finality.finalized = fin::Checkpoint{kAnchor, 0};
    vote(s, 1, h(5), {h(2), 4999});
    const auto n = s.close_epoch();
    EXPECT_EQ(n.finality.deductions.at(0), 1152921504606846897ull);
    EXPECT_FALSE(n.finality.deductions.contains(1));
}
