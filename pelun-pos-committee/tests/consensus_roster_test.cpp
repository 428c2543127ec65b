// Rosters of a state: who is active at an epoch, own and delegated weight, the genesis-mode cap,
// the genesis-cohort rule and the inactivity deductions.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "pelun-pos-committee/src/delegation.hpp"
#include "pelun-pos-committee/src/genesis_cohort.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace dg = pelun_pos_committee::delegation;
namespace gc = pelun_pos_committee::genesis_cohort;
namespace tr = pelun_pos_committee::transition;
namespace itf = pelun_pos_committee::interfaces;
using pelun::u128;

namespace {

// Used both as the default exit epoch, so a validator stays active, and as an activation epoch, so
// a validator stays queued. At epoch kMax64 no validator is active, since none is before its exit.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Writes a record under key index through validators.mut(). A second call with the same index
// replaces the first. Fields not set here keep their defaults, so stake alone decides the weight.
void add_validator(tr::CommittedState& s, std::uint32_t index, u128 stake, std::uint64_t activation = 0,
                   std::uint64_t exit = kMax64) {
    itf::ValidatorRecord v;
    v.index = index;
    v.own_stake_sat = stake;
    v.activation_epoch = activation;
    v.exit_epoch = exit;
    s.validators.mut()[index] = v;
}

// Each entry shares the first field 77, starts at epoch 0, has no end and has its last flag set.
// This matches the entries the slashing tests call whole and active.
void delegate(tr::CommittedState& s, std::uint32_t validator, u128 amount) {
    s.delegations.mut().push_back(tr::DelegationEntry{77, validator, amount, 0, std::nullopt, true});
}

// Keeps entries in the order given, so each expected roster lists validators in the order
// duty_roster_at is expected to return them.
itf::Roster roster(std::initializer_list<itf::RosterEntry> e) { return itf::Roster(e); }

}  // namespace

// A validator is listed when activation ≤ epoch < exit. Validator 1 (3, 7) appears at 3 and 6 and
// is gone at 7. Validator 5 joins at 6.
TEST(DutyRosterTest, ActiveFromActivationUntilExit) {
    tr::CommittedState s;
    add_validator(s, 0, 1000);               // from genesis
    add_validator(s, 1, 2000, 3, 7);         // epochs 3 … 6
    add_validator(s, 2, 3000, kMax64);       // queued
    add_validator(s, 5, 4000, 6);            // from 6
    struct Case {
        std::uint64_t epoch;
        itf::Roster expected;
    };
    const Case cases[] = {
        {0, roster({{0, 1000}})},
        {2, roster({{0, 1000}})},
        {3, roster({{0, 1000}, {1, 2000}})},
        {6, roster({{0, 1000}, {1, 2000}, {5, 4000}})},
        {7, roster({{0, 1000}, {5, 4000}})},
        // At u64::MAX no validator is before its exit: every exit epoch is at most u64::MAX.
        {kMax64, roster({})},
    };
    for (const Case& c : cases) EXPECT_EQ(s.duty_roster_at(c.epoch), c.expected) << "epoch " << c.epoch;
}

// Roster weights are 64-bit, so sums above 2^64 − 1 clip to kMax64. Validator 1 clips on own stake
// alone; validator 2 clips once the whole 10^12 is added. Validator 0 with weight 0 is still
// listed.
TEST(DutyRosterTest, ZeroWeightsStayAndLargeStakesSaturate) {
    tr::CommittedState s;
    add_validator(s, 0, 0);
    add_validator(s, 1, u128(kMax64) + 5);
    add_validator(s, 2, u128(kMax64) - 10);
    delegate(s, 2, 1'000'000'000'000);  // the only delegation: the cap sinks to 0, so it counts whole
    EXPECT_EQ(s.duty_roster_at(0), roster({{0, 0}, {1, kMax64}, {2, kMax64}}));
}

TEST(DutyRosterTest, DelegatedWeightIsCappedAtOnePercent) {
    // Validator 0 holds 10^14 delegated, validators 1 … 99 hold 10^12 each: the cap is 10^12.
    tr::CommittedState s;
    for (std::uint32_t v = 0; v < 100; ++v) add_validator(s, v, 5'000);
    delegate(s, 0, 100'000'000'000'000);
    for (std::uint32_t v = 1; v < 100; ++v) delegate(s, v, 1'000'000'000'000);
    const itf::Roster r = s.duty_roster_at(0);
    ASSERT_EQ(r.size(), 100u);
    // Weight is own 5,000 plus delegated weight clipped to 10^12. Validator 0 loses 99 × 10^12 of
    // its 10^14; the others keep theirs whole.
    for (const auto& e : r) EXPECT_EQ(e.weight, 1'000'000'005'000u) << "validator " << e.validator;
}

TEST(DutyRosterTest, ACapThatSinksToZeroCapsNothing) {
    tr::CommittedState s;
    for (std::uint32_t v = 0; v < 10; ++v) {
        add_validator(s, v, 1);
        delegate(s, v, 1'000'000'000'000 * (v + 1));
    }
    const itf::Roster r = s.duty_roster_at(0);
    ASSERT_EQ(r.size(), 10u);
    // With the cap at 0 every delegation counts whole. For example, v = 9 gets 10 × 10^12
    // delegated plus 1 own, which is 10,000,000,000,001.
    for (std::uint32_t v = 0; v < 10; ++v) EXPECT_EQ(r[v].weight, 1'000'000'000'000 * (v + 1) + 1);
}

// Only nonzero weights are averaged: (100 + 1 + 1) ÷ 3 = 34, so 100 is clipped to 34. All-zero and
// empty rosters come back unchanged.
TEST(GenesisModeCapTest, ClipsAtTheAverageOrTheCap) {
    struct Case {
        itf::Roster in, out;
    };
    const Case cases[] = {
        {roster({{0, 100}, {1, 1}, {2, 1}}), roster({{0, 34}, {1, 1}, {2, 1}})},
        // Zero weights do not count towards the average.
        {roster({{0, 100}, {1, 0}, {2, 1}, {3, 1}}), roster({{0, 34}, {1, 0}, {2, 1}, {3, 1}})},
        {roster({{0, 0}, {1, 0}}), roster({{0, 0}, {1, 0}})},
        {roster({}), roster({})},
    };
    for (const Case& c : cases) {
        itf::Roster r = c.in;
        // Applies in place, so each case works on a copy of its input.
        dg::apply_genesis_mode_cap(r);
        EXPECT_EQ(r, c.out);
    }
}

TEST(GenesisCohortTest, AllowedShareByEpoch) {
    struct Case {
        std::uint64_t epoch, bps;
    };
    // The share starts at 10,000 bps, is 9,999 at epoch 5 and falls to 3,333 at 32,872, where it
    // stays up to kMax64.
    const Case cases[] = {{0, 10'000}, {5, 9'999}, {16'436, 6'667}, {32'871, 3'334}, {32'872, 3'333}, {kMax64, 3'333}};
    for (const Case& c : cases) EXPECT_EQ(gc::allowed_share_bps(c.epoch), c.bps) << "epoch " << c.epoch;
}

TEST(GenesisCohortTest, ScalesTheCohortDownToItsShare) {
    // Epoch 32,872: 4 × 10^12 outside, a cohort of 10^13 in two members of 5 × 10^12 (and one of 0).
    // target = ⌊4 × 10^12 × 3,333 ÷ 6,667⌋ = 1,999,700,014,999; each member ⌊5 × 10^12 × target ÷ 10^13⌋.
    tr::CommittedState s;
    add_validator(s, 1, 5'000'000'000'000);
    add_validator(s, 2, 5'000'000'000'000);
    add_validator(s, 3, 0);
    add_validator(s, 10, 4'000'000'000'000);
    // Member 3 has weight 0, so scaling leaves it at 0. Members 1 and 2 scaled sum to
    // 1,999,700,014,998, which is within the target.
    s.genesis_cohort = {1, 2, 3};
    EXPECT_EQ(s.duty_roster_at(32'872),
              roster({{1, 999'850'007'499}, {2, 999'850'007'499}, {3, 0}, {10, 4'000'000'000'000}}));
    // Before epoch 5 nothing changes.
    EXPECT_EQ(s.duty_roster_at(4),
              roster({{1, 5'000'000'000'000}, {2, 5'000'000'000'000}, {3, 0}, {10, 4'000'000'000'000}}));
    // Within its share (epoch 5 allows 9,999 bps) nothing changes either.
    EXPECT_EQ(s.duty_roster_at(5), s.duty_roster_at(4));
}

// At epoch 40,000 the share is 3,333 bps, yet the 9 × 10^12 cohort member keeps its full weight in
// both cases.
TEST(GenesisCohortTest, TooLittleOutsideOrNoCohortChangesNothing) {
    struct Case {
        const char* what;
        u128 outside;
        std::vector<std::uint32_t> cohort;
    };
    const Case cases[] = {
        {"just under the least outside weight", 2'499'999'999'999, {1}},
        {"an empty cohort", 4'000'000'000'000, {}},
    };
    for (const Case& c : cases) {
        tr::CommittedState s;
        add_validator(s, 1, 9'000'000'000'000);
        add_validator(s, 2, c.outside);
        s.genesis_cohort = c.cohort;
        // Roster weights are 64-bit, hence the cast from the u128 stake.
        EXPECT_EQ(s.duty_roster_at(40'000), roster({{1, 9'000'000'000'000}, {2, static_cast<std::uint64_t>(c.outside)}}))
            << c.what;
    }
}

// Deductions take effect only from epoch 1,400 and only in consensus_roster_at. Validator 0 has
// 100 − 150, which stops at 0; validator 1 has 500 − 200 = 300. The deduction for unregistered
// validator 9 adds no entry. duty_roster_at ignores deductions.
TEST(ConsensusRosterTest, DeductionsCountFromEpoch1400) {
    tr::CommittedState s;
    add_validator(s, 0, 100);
    add_validator(s, 1, 500);
    add_validator(s, 2, 700);
    s.finality.deductions = {{0, 150}, {1, 200}, {9, 1}};
    EXPECT_EQ(s.consensus_roster_at(1'399), roster({{0, 100}, {1, 500}, {2, 700}}));
    EXPECT_EQ(s.consensus_roster_at(1'400), roster({{0, 0}, {1, 300}, {2, 700}}));
    EXPECT_EQ(s.duty_roster_at(1'400), roster({{0, 100}, {1, 500}, {2, 700}}));
    s.epoch = 1'399;
    // active_validators reads the consensus roster at s.epoch. The StateReader reference below
    // shows that the interface call gives the same result.
    EXPECT_EQ(s.active_validators(), s.consensus_roster_at(1'399));
    s.epoch = 2'000;
    const itf::StateReader& reader = s;
    EXPECT_EQ(reader.active_validators(), roster({{0, 0}, {1, 300}, {2, 700}}));
}

TEST(GenesisCohortTest, MembershipHoldsForAnyEntryOrder) {
    // The example above given in another order: the same members are scaled.
    itf::Roster r = roster({{10, 4'000'000'000'000}, {2, 5'000'000'000'000}, {3, 0}, {1, 5'000'000'000'000}});
    // Cohort membership is by validator index, and entries keep their input positions after
    // scaling.
    gc::apply(r, {1, 2, 3}, 32'872);
    EXPECT_EQ(r, roster({{10, 4'000'000'000'000}, {2, 999'850'007'499}, {3, 0}, {1, 999'850'007'499}}));
}
