/*
 * Splits an amount among delegators in proportion to stake, each share rounded down. What rounding
 * leaves becomes the remainder. An overflow in the stake total or in a product halts the node.
 */
#include "pelun-pos-committee/src/fee_market_delegators.hpp"

#include "common/src/arith.hpp"
#include "pelun-pos-committee/src/fault.hpp"

namespace pelun_pos_committee::fee_market {

DelegatorShares split_delegator_fees(const std::vector<std::pair<std::uint32_t, u128>>& stakes, u128 amount) {
    DelegatorShares out;
    u128 total = 0;
    for (const auto& [d, s] : stakes) {
        auto t = pelun::checked_add(total, s);
        if (!t) consensus_fault("delegator stake total overflows");
        total = *t;
    }
    u128 paid = 0;
    for (const auto& [d, s] : stakes) {
        u128 share = 0;
        if (amount != 0 && total != 0) {
            auto p = pelun::checked_mul(amount, s);
            if (!p) consensus_fault("delegator fee share overflows");
            share = *p / total;
        }
        paid += share;  // the shares never sum above the amount
        out.shares.emplace_back(d, share);
    }
    // No underflow, since each share is at most amount × s ÷ total. Example: amount 10 and stakes
    // 1 and 2 give shares 3 and 6, remainder 1.
    out.remainder = amount - paid;
    return out;
}

}  // namespace pelun_pos_committee::fee_market
