/*
 * Splits a block's base charge and tips between the proposer and the burn, and treats an overflow
 * in either step as an internal fault.
 */
#include "pelun-pos-committee/src/rewards.hpp"

#include "common/src/arith.hpp"
#include "pelun-pos-committee/src/transition/smt.hpp"

namespace pelun_pos_committee::rewards {

FeeSplit split_fees_at(u128 base_total, u128 tip_total, std::uint64_t slot) {
    FeeSplit out;
    if (slot < BURN_END_SLOT) {
        const auto scaled = pelun::checked_mul(base_total, BURN_BPS);
        if (!scaled) state_root::internal_fault("fee burn overflows 128 bits");
        // Example: base 1,001 → 5,005,000 ÷ 10,000 = 500 burned. Burned never exceeds base, so the
        // subtraction below cannot wrap; from the end slot on it stays 0.
        out.burned = *scaled / BPS_DENOMINATOR;
    }
    const auto share = pelun::checked_add(base_total - out.burned, tip_total);
    if (!share) state_root::internal_fault("proposer fee share overflows 128 bits");
    out.proposer = *share;
    return out;
}

}  // namespace pelun_pos_committee::rewards
