// The second half of the epoch close: issuance slot by slot, epoch rewards, fee credits and their
// delegator split, seeds, the activation queues and the advance to the next epoch.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "pelun-pos-committee/src/fee_market_delegators.hpp"
#include "pelun-pos-committee/src/tokenomics_v4.hpp"
#include "pelun-pos-committee/src/transition/epoch.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace tk = pelun_pos_committee::tokenomics_v4;
namespace fm = pelun_pos_committee::fee_market;
namespace tr = pelun_pos_committee::transition;
namespace itf = pelun_pos_committee::interfaces;
using pelun::Hash32;
using pelun::u128;

namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
const u128 kY0 = 413'496'434'379;
const u128 kX0 = u128(434'965'169) * u128(1'000'000'000) + 252'191'762;

Hash32 h(std::uint8_t b) {
    Hash32 x{};
    x.fill(b);
    return x;
}

u128 dec(const char* s) {
    u128 v = 0;
    for (; *s; ++s) v = v * 10 + u128(*s - '0');
    return v;
}

void add_validator(tr::CommittedState& s, std::uint32_t i, u128 stake, std::uint64_t activation = 0) {
    itf::ValidatorRecord v;
    v.index = i;
    v.own_stake_sat = stake;
    v.activation_epoch = activation;
    s.validators.mut()[i] = v;
}

tr::CommittedState state_at(std::uint64_t epoch) {
    tr::CommittedState s;
    s.epoch = epoch;
    s.slot = epoch * 32;
    s.genesis_seed = h(0x5E);
    s.finality.next_tally_epoch = epoch == 0 ? 1 : epoch;
    return s;
}

}  // namespace

TEST(IssuanceTest, FortyYearTotal) {
    u128 total = 0;
    const std::uint64_t epochs = tk::ISSUANCE_END_SLOT / 32;
    for (std::uint64_t e = 0; e <= epochs; ++e) total += tk::epoch_issuance(e, 0);
    EXPECT_TRUE(total == dec("4285359999999144720"));
    EXPECT_TRUE(total + tk::GENESIS_SUPPLY < tk::SUPPLY_CEILING);
}

TEST(IssuanceTest, EpochsAtTheScheduleBoundaries) {
    struct Case {
        std::uint64_t epoch;
        u128 expected;
    };
    // Year 1 pays ⌊X0 ÷ 1,168,800⌋ a slot; year 2 ⌊⌊X0 × 9 ÷ 10⌋ ÷ 1,168,800⌋.
    const u128 y1 = kX0 / 1'168'800;
    const u128 y2 = (kX0 * 9 / 10) / 1'168'800;
    const Case cases[] = {
        {0, 32 * kY0},
        {32'871, 32 * kY0},
        {32'872, 16 * kY0 + 16 * y1},  // holds slot 1,051,920
        {32'873, 32 * y1},
        {65'745, 32 * y2},
        {1'314'900, 0},  // slot 42,076,800
        {5'000'000, 0},
    };
    for (const Case& c : cases) EXPECT_TRUE(tk::epoch_issuance(c.epoch, 0) == c.expected) << c.epoch;
    EXPECT_TRUE(tk::epoch_issuance(1'314'899, 0) > 0);
}

TEST(IssuanceTest, AnEpochWhoseSlotsOverflowHaltsTheNode) {
    EXPECT_DEATH(tk::epoch_issuance(std::uint64_t(1) << 59, 0), "CONSENSUS INVARIANT VIOLATED");
    EXPECT_TRUE(tk::epoch_issuance((std::uint64_t(1) << 59) - 2, 0) == 0);
}

TEST(IssuanceTest, TheCeilingCutsTheLastEpoch) {
    EXPECT_TRUE(tk::epoch_issuance(0, tk::SUPPLY_CEILING - 5) == 5);
    EXPECT_TRUE(tk::epoch_issuance(0, tk::SUPPLY_CEILING) == 0);
    EXPECT_TRUE(tk::epoch_issuance(0, tk::SUPPLY_CEILING + 1) == 0);
}

TEST(EpochRewardsTest, OnlyAttestedValidatorsArePaidTheirDutyShare) {
    auto s = state_at(0);
    const std::vector<u128> stakes = {3'000'000, 5'000'000, 7'000'000, 11'000'000};
    for (std::uint32_t i = 0; i < stakes.size(); ++i) add_validator(s, i, stakes[i]);
    s.attested = {{0, true}, {1, false}, {3, true}};  // 2 has no flag
    s.issued_supply = tk::GENESIS_SUPPLY;
    s.finality.deductions = {{0, 2'000'000}};  // rewards ignore deductions
    const auto n = s.close_epoch();
    const u128 issuance = 32 * kY0;
    const u128 total = 26'000'000;
    const u128 q0 = issuance * 3'000'000 / total, q3 = issuance * 11'000'000 / total;
    EXPECT_TRUE(n.validators->at(0).own_stake_sat == stakes[0] + q0);
    EXPECT_TRUE(n.validators->at(1).own_stake_sat == stakes[1]);
    EXPECT_TRUE(n.validators->at(2).own_stake_sat == stakes[2]);
    EXPECT_TRUE(n.validators->at(3).own_stake_sat == stakes[3] + q3);
    EXPECT_TRUE(n.issued_supply == tk::GENESIS_SUPPLY + q0 + q3);
    // The advance: next epoch, fresh flags for the next roster, last epoch's flags kept.
    EXPECT_EQ(n.epoch, 1u);
    EXPECT_EQ(n.attested, (std::map<std::uint32_t, bool>{{0, false}, {1, false}, {2, false}, {3, false}}));
    EXPECT_EQ(n.attested_previous, s.attested);
    // The given state is unchanged.
    EXPECT_TRUE(s.validators->at(0).own_stake_sat == stakes[0]);
}

TEST(FeeCreditTest, SplitBetweenValidatorAndDelegators) {
    auto s = state_at(5);
    add_validator(s, 0, 3'000'000'000'000);
    s.validators.mut()[0].commission_bps = 1'000;
    add_validator(s, 1, 7);
    add_validator(s, 2, 0);
    // Delegated total 10^12 in two records of one delegator (5 × 10^11 each) and one of another.
    s.delegations.mut() = {
        {40, 0, 300'000'000'000, 0, std::nullopt, true},
        {41, 0, 500'000'000'000, 0, std::nullopt, true},
        {40, 0, 200'000'000'000, 0, std::nullopt, true},
        {42, 0, 900'000'000'000, 0, std::nullopt, false},  // inactive: not counted
    };
    s.fee_credits = {{0, 1'000}, {1, 50}, {2, 9}, {9, 70}};  // 9 is not registered
    const auto n = s.close_epoch();
    // Delegated part ⌊1000 × 10^12 ÷ 4 × 10^12⌋ = 250, commission 25, net 225 split 112 / 112,
    // remainder 1 back to the validator: 750 + 25 + 1.
    EXPECT_TRUE(n.validators->at(0).own_stake_sat == 3'000'000'000'000 + 776);
    EXPECT_EQ(n.balances_b, (std::map<std::uint32_t, u128>{{40, 112}, {41, 112}}));
    // No delegations: the whole credit; own stake 0 and none delegated: likewise.
    EXPECT_TRUE(n.validators->at(1).own_stake_sat == 57);
    EXPECT_TRUE(n.validators->at(2).own_stake_sat == 9);
    EXPECT_TRUE(n.fee_credits.empty());
}

TEST(FeeCreditTest, SplitDelegatorFees) {
    struct Case {
        std::vector<std::pair<std::uint32_t, u128>> stakes;
        u128 amount;
        std::vector<std::pair<std::uint32_t, u128>> shares;
        u128 remainder;
    };
    const Case cases[] = {
        {{{1, 1}, {2, 1}, {3, 1}}, 10, {{1, 3}, {2, 3}, {3, 3}}, 1},
        {{{1, 3}, {2, 1}}, 100, {{1, 75}, {2, 25}}, 0},
        {{{1, 0}, {2, 0}}, 100, {{1, 0}, {2, 0}}, 100},
        {{{1, 5}}, 0, {{1, 0}}, 0},
        {{}, 7, {}, 7},
    };
    for (const Case& c : cases) {
        const auto r = fm::split_delegator_fees(c.stakes, c.amount);
        EXPECT_EQ(r.shares, c.shares);
        EXPECT_TRUE(r.remainder == c.remainder);
    }
}

TEST(SeedTest, TheMixOfEachClosedEpochIsKeptForTwoEpochs) {
    auto s = state_at(0);
    add_validator(s, 0, 100);
    for (std::uint8_t e = 0; e < 4; ++e) {
        s.randao_mix = h(0x10 + e);
        s = s.close_epoch();
    }
    EXPECT_EQ(s.epoch_seeds, (std::map<std::uint64_t, Hash32>{{2, h(0x12)}, {3, h(0x13)}}));
    EXPECT_EQ(s.seed_for_epoch(4), h(0x13));
}

TEST(ActivationTest, FourDepositsAnEpochInKeyHashOrder) {
    auto s = state_at(17);
    add_validator(s, 100, 50);  // keeps a roster
    // Eight deposits of epoch 10 (listed in reverse key order) and one of epoch 11.
    for (std::uint32_t i = 0; i < 9; ++i) {
        const std::uint32_t v = 8 - i;
        add_validator(s, v, 1'000, kNone);
        const Hash32 key = h(static_cast<std::uint8_t>(v + 1));
        s.deposit_log.mut().push_back({key, 1'000, v == 8 ? 11u : 10u});
        s.key_hash_index.mut()[key] = v;
    }
    const auto a = s.close_epoch();  // closes 17: N = 18
    const auto b = a.close_epoch();  // N = 19
    const auto c = b.close_epoch();  // N = 20
    for (std::uint32_t v = 0; v < 4; ++v) EXPECT_EQ(a.validators->at(v).activation_epoch, 18u) << v;
    for (std::uint32_t v = 4; v < 8; ++v) EXPECT_EQ(a.validators->at(v).activation_epoch, kNone) << v;
    for (std::uint32_t v = 4; v < 8; ++v) EXPECT_EQ(b.validators->at(v).activation_epoch, 19u) << v;
    // The epoch-11 deposit could go at 19 but that epoch is full.
    EXPECT_EQ(b.validators->at(8).activation_epoch, kNone);
    EXPECT_EQ(c.validators->at(8).activation_epoch, 20u);
    // The next roster seats the newly active validators.
    EXPECT_EQ(a.attested.size(), 5u);
}

TEST(ActivationTest, FundedValidatorsWaitForFinalityAndTakeFourAnEpoch) {
    auto s = state_at(40);
    add_validator(s, 100, 50);
    s.finality.finalized = {h(1), 35};
    struct Dep {
        std::uint32_t v;
        std::uint64_t epoch;
        std::uint8_t key;
    };
    // Eligible at N = 41: the five deposits of epochs 20 and 21. Epoch 35 is not below the
    // finalized epoch; epoch 34 is, but is only 7 epochs old at N = 41.
    const Dep deps[] = {{1, 21, 9}, {2, 20, 7}, {3, 21, 2}, {4, 20, 8}, {5, 21, 5}, {6, 35, 1}, {7, 34, 3}};
    for (const Dep& d : deps) {
        add_validator(s, d.v, 1'000, kNone);
        s.funded_validators.insert(d.v);
        s.deposit_log.mut().push_back({h(d.key), 1'000, d.epoch});
        s.key_hash_index.mut()[h(d.key)] = d.v;
    }
    const auto a = s.close_epoch();
    // Order (epoch, key): (20,7)=2, (20,8)=4, (21,2)=3, (21,5)=5, (21,9)=1.
    for (std::uint32_t v : {2u, 4u, 3u, 5u}) EXPECT_EQ(a.validators->at(v).activation_epoch, 41u) << v;
    EXPECT_EQ(a.validators->at(1).activation_epoch, kNone);
    EXPECT_EQ(a.validators->at(7).activation_epoch, kNone);
    const auto b = a.close_epoch();
    EXPECT_EQ(b.validators->at(1).activation_epoch, 42u);
    EXPECT_EQ(b.validators->at(7).activation_epoch, 42u);
    EXPECT_EQ(b.validators->at(6).activation_epoch, kNone);
}
