/*
 * Computes a transfer's gas and its base and tip charges, and the base fee a block owes given its
 * parent's gas and byte use. Gas and charges saturate rather than overflow. The base-fee update
 * instead stops through state_root::internal_fault when a 128-bit product overflows.
 */
#include "pelun-pos-committee/src/fee_market.hpp"

#include <algorithm>

#include "common/src/arith.hpp"
#include "pelun-pos-committee/src/transition/smt.hpp"

namespace pelun_pos_committee::fee_market {

using pelun::ceil_div;
using pelun::sat_add;
using pelun::sat_mul;

std::uint64_t transfer_gas(std::uint64_t signatures, std::uint64_t declared_bytes) {
    const std::uint64_t per_bytes = sat_add(sat_mul(GAS_PER_BYTE, declared_bytes), GAS_BASE_TRANSFER);
    return sat_add(sat_mul(signatures, GAS_PER_SIGNATURE), per_bytes);
}

transition::TxEffect charge(std::uint32_t signatures, std::uint64_t declared_bytes, u128 base_fee, u128 tip_rate) {
    transition::TxEffect e;
    e.gas = transfer_gas(signatures, declared_bytes);
    // Rounded up per thousand. Example: one signature and no bytes give 72,748 + 5,000 = 77,748
    // gas, so base fee 10 charges ⌈777,480 ÷ 1000⌉ = 778.
    e.base = ceil_div(sat_mul(base_fee, u128(e.gas)), u128(1000));
    e.tip = ceil_div(sat_mul(tip_rate, u128(e.gas)), u128(1000));
    e.bytes = declared_bytes;
    return e;
}

u128 next_base_fee_at(const transition::CommittedState& s, std::uint64_t epoch) {
    // 1. The parent's fee within [floor, ceiling].
    const u128 f = std::min(std::max(s.base_fee, BASE_FEE_FLOOR), FEE_RATE_CEILING);

    // 2. The resource fuller relative to its target drives the fee; gas wins ties.
    const std::uint64_t byte_target = epoch < BYTE_TARGET_DOUBLING_EPOCH ? BYTE_TARGET : BYTE_TARGET_DOUBLED;
    // Compares gas ÷ GAS_TARGET with bytes ÷ byte_target by cross-multiplying, so no division is
    // needed. Each product of two u64 values fits in u128.
    const u128 gas_side = u128(s.block_gas) * byte_target;
    const u128 byte_side = u128(s.block_bytes) * GAS_TARGET;
    u128 measure;
    u128 target;
    if (gas_side >= byte_side) {
        measure = s.block_gas;
        target = GAS_TARGET;
    } else {
        measure = s.block_bytes;
        target = byte_target;
    }

    // 3. At the target: unchanged.
    if (measure == target) return f;

    // 4. Above the target: up by at least 1.
    if (measure > target) {
        const auto scaled = pelun::checked_mul(f, measure - target);
        if (!scaled) state_root::internal_fault("base fee increase overflows 128 bits");
        const u128 q = *scaled / target;
        // The max with 8 makes every step at least 1. Example: fee 10 and gas 31,000,000 give q =
        // 10 × 1,000,000 ÷ 30,000,000 = 0, so the step is 1 and the fee becomes 11.
        const u128 step = std::max(q, BASE_FEE_MAX_CHANGE_DENOMINATOR) / BASE_FEE_MAX_CHANGE_DENOMINATOR;
        return std::min(sat_add(f, step), FEE_RATE_CEILING);
    }

    // 5. Below the target: down, never below the floor.
    const auto scaled = pelun::checked_mul(f, target - measure);
    if (!scaled) state_root::internal_fault("base fee decrease overflows 128 bits");
    // The step is at most f ÷ 8, so the subtraction cannot wrap. Example: fee 10 and an empty
    // block give step 1 and 9, which the floor lifts back to 10.
    const u128 step = *scaled / target / BASE_FEE_MAX_CHANGE_DENOMINATOR;
    const u128 lowered = f - step;
    return std::min(std::max(lowered, BASE_FEE_FLOOR), FEE_RATE_CEILING);
}

}  // namespace pelun_pos_committee::fee_market
