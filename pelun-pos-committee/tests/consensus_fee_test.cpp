// Gas and fee charges, the base-fee update between blocks, the fee split and supply accounting,
// with expected values worked by hand.
#include <gtest/gtest.h>

#include <limits>

#include "pelun-pos-committee/src/fee_market.hpp"
#include "pelun-pos-committee/src/rewards.hpp"
#include "pelun-pos-committee/src/transition/supply.hpp"

namespace pc = pelun_pos_committee;
namespace tr = pc::transition;
namespace fm = pc::fee_market;
using u128 = pelun::u128;

namespace {

constexpr u128 E22 = u128(10000000000ULL) * u128(1000000000000ULL);
constexpr u128 U128_MAX = std::numeric_limits<u128>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

}  // namespace

TEST(ConsensusFee, Charge) {
    struct Case {
        std::uint32_t sigs;
        std::uint64_t declared;
        u128 base_fee;
        u128 tip_rate;
        tr::TxEffect expected;
    };
    const Case cases[] = {
        // gas 72,748 + 1,600 + 5,000 = 79,348; ⌈793,480 ÷ 1000⌉ = 794; ⌈238,044 ÷ 1000⌉ = 239.
        {1, 100, 10, 3, {794, 239, 79348, 100}},
        // gas 2 × 72,748 + 16 × 250 + 5,000 = 154,496: exact thousands round to themselves.
        {2, 250, 1000, 0, {154496, 0, 154496, 250}},
        // No signature and no bytes still costs the base gas.
        {0, 0, 10, 1, {50, 5, 5000, 0}},
        // 16 × d saturates, so does the sum; the products saturate at u128::MAX before the division.
        {1, U64_MAX, 1, 0, {(u128(U64_MAX) + 999) / 1000, 0, U64_MAX, U64_MAX}},
        {0, U64_MAX, E22, E22, {U128_MAX / 1000 + 1, U128_MAX / 1000 + 1, U64_MAX, U64_MAX}},
        // n × 72,748 alone: 4,294,967,295 × 72,748 + 16 + 5,000.
        {std::numeric_limits<std::uint32_t>::max(), 1, 0, 0, {0, 0, 4294967295ULL * 72748 + 5016, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fm::charge(c.sigs, c.declared, c.base_fee, c.tip_rate), c.expected);
    }
}

TEST(ConsensusFee, NextBaseFee) {
    struct Case {
        const char* name;
        u128 fee;
        std::uint64_t gas;
        std::uint64_t bytes;
        std::uint64_t epoch;
        u128 expected;
    };
    const Case cases[] = {
        {"gas exactly at target", 80, 30000000, 0, 5, 80},
        {"empty block at the floor", 10, 0, 0, 5, 10},
        {"fee below the floor counts as 10", 0, 30000000, 0, 5, 10},
        // q = 80 × 30,000,000 ÷ 30,000,000 = 80, step 10.
        {"30,000,000 gas over target", 80, 60000000, 0, 5, 90},
        // q = 0, step = max(0, 8) ÷ 8 = 1.
        {"one gas over target", 16, 30000001, 0, 5, 17},
        // Empty block: step = ⌊80 × 30,000,000 ÷ 30,000,000⌋ ÷ 8 = 10.
        {"empty block from 80", 80, 0, 0, 5, 70},
        // Half empty: ⌊⌊80 × 15,000,000 ÷ 30,000,000⌋ ÷ 8⌋ = 5.
        {"half the gas target", 80, 15000000, 0, 5, 75},
        {"from 11, an empty block stays at the floor", 11, 0, 0, 5, 10},
        // Bytes fuller than gas: 196,608 is 1.5 × 131,072; q = 40, step 5.
        {"bytes over the early byte target", 80, 1000, 196608, 799, 85},
        // From epoch 800 the target is 262,144: under by 65,536; ⌊⌊80 × 65,536 ÷ 262,144⌋ ÷ 8⌋ = 2.
        {"the same bytes under the doubled target", 80, 1000, 196608, 800, 78},
        {"ceiling holds", E22, 60000000, 0, 5, E22},
        {"a fee above the ceiling is clamped first", E22 * 3, 30000000, 0, 5, E22},
        {"below the ceiling by one, raised to it", E22 - 1, 60000000, 0, 5, E22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tr::CommittedState s;
        s.base_fee = c.fee;
        s.block_gas = c.gas;
        s.block_bytes = c.bytes;
        EXPECT_EQ(fm::next_base_fee_at(s, c.epoch), c.expected);
    }
}

TEST(ConsensusFee, SplitFees) {
    struct Case {
        u128 base;
        u128 tip;
        std::uint64_t slot;
        u128 proposer;
        u128 burned;
    };
    const Case cases[] = {
        {3, 0, 42076799, 2, 1},
        {3, 0, 42076800, 3, 0},
        {1001, 5, 0, 506, 500},
        {0, 7, 0, 7, 0},
        {U128_MAX / 5000, 0, 0, U128_MAX / 5000 - U128_MAX / 5000 / 2, U128_MAX / 5000 / 2},
        {U128_MAX - 10, 10, 42076800, U128_MAX, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::rewards::split_fees_at(c.base, c.tip, c.slot), (pc::rewards::FeeSplit{c.proposer, c.burned}));
    }
}

TEST(ConsensusFee, AccountedSupplyAndConservation) {
    tr::CommittedState p;
    p.utxos.insert(tr::EutxoEntry{pelun::Hash32{1}, pelun::Hash32{2}, 1000, 0});
    pc::interfaces::ValidatorRecord v;
    v.own_stake_sat = 500;
    p.validators.mut().try_emplace(0, v);
    v.own_stake_sat = 250;
    p.validators.mut().try_emplace(4, v);
    p.delegations.mut().push_back(tr::DelegationEntry{1, 0, 40, 0, std::nullopt, false});
    p.fee_credits.try_emplace(0, 7);
    p.balances_b.try_emplace(3, 11);
    p.balances_c.try_emplace(3, 13);
    p.balances_d.try_emplace(3, 17);
    p.balances_a.try_emplace(1, 30);
    // 1,000 + 750 + 40 + 7 + 11 + 13 + 17 - 30.
    EXPECT_EQ(tr::accounted_supply_sat(p), u128(1808));

    tr::CommittedState n = p.clone();
    EXPECT_TRUE(tr::supply_conserved(p, n, 0));
    n.fee_credits.insert_or_assign(0, u128(8));  // one sat from nowhere
    EXPECT_FALSE(tr::supply_conserved(p, n, 0));
    EXPECT_TRUE(tr::supply_conserved(p, n, 1));  // minted by the block
    n.issued_supply = 1;
    EXPECT_TRUE(tr::supply_conserved(p, n, 0));  // or issued
    p.issued_supply = 5;                          // a fall of the issued supply counts as 0
    EXPECT_FALSE(tr::supply_conserved(p, n, 0));
    n.fee_credits.insert_or_assign(0, u128(0));  // burning is allowed
    EXPECT_TRUE(tr::supply_conserved(p, n, 0));

    // Penalties above everything floor the supply at 0.
    tr::CommittedState z;
    z.balances_a.try_emplace(9, 5);
    EXPECT_EQ(tr::accounted_supply_sat(z), u128(0));

    // A sum past 128 bits is no supply at all, and never conserved.
    tr::CommittedState big;
    big.fee_credits.try_emplace(0, U128_MAX);
    big.balances_b.try_emplace(0, 1);
    EXPECT_EQ(tr::accounted_supply_sat(big), std::nullopt);
    EXPECT_FALSE(tr::supply_conserved(p, big, U128_MAX));
    // The bound saturates instead of wrapping.
    tr::CommittedState top;
    top.fee_credits.try_emplace(0, U128_MAX);
    EXPECT_TRUE(tr::supply_conserved(p, top, U128_MAX));
}
