/*
 * Sums the coins a state holds across UTXOs, stakes, delegations and balance maps, with every
 * addition checked for overflow. supply_conserved compares the parent and next totals to bound
 * what a block may add, and fails whenever either total cannot be summed.
 */
#include "pelun-pos-committee/src/transition/supply.hpp"

#include <map>

#include "common/src/arith.hpp"

namespace pelun_pos_committee::transition {

namespace {

bool add_into(u128& total, u128 v) {
    // On overflow total is left as it was, and false makes the caller abandon the whole sum.
    const auto s = pelun::checked_add(total, v);
    if (!s) return false;
    total = *s;
    return true;
}

bool add_map(u128& total, const std::map<std::uint32_t, u128>& m) {
    for (const auto& [k, v] : m) {
        if (!add_into(total, v)) return false;
    }
    return true;
}

}  // namespace

std::optional<u128> accounted_supply_sat(const CommittedState& s) {
    u128 total = s.utxos.total_sat();
    for (const auto& [index, record] : *s.validators) {
        if (!add_into(total, record.own_stake_sat)) return std::nullopt;
    }
    for (const DelegationEntry& d : *s.delegations) {
        if (!add_into(total, d.amount_sat)) return std::nullopt;
    }
    if (!add_map(total, s.fee_credits) || !add_map(total, s.balances_b) || !add_map(total, s.balances_c) ||
        !add_map(total, s.balances_d)) {
        return std::nullopt;
    }
    // balances_a is summed on its own so that it is subtracted rather than added; an overflow
    // there also yields none.
    u128 penalties = 0;
    if (!add_map(penalties, s.balances_a)) return std::nullopt;
    return pelun::sat_sub(total, penalties);
}

bool supply_conserved(const CommittedState& parent, const CommittedState& next, u128 minted) {
    const auto before = accounted_supply_sat(parent);
    const auto after = accounted_supply_sat(next);
    if (!before || !after) return false;
    // A next issued_supply below the parent's counts as zero issuance instead of wrapping to a
    // huge value.
    const u128 issued = pelun::sat_sub(next.issued_supply, parent.issued_supply);
    const u128 bound = pelun::sat_add(pelun::sat_add(*before, issued), minted);
    return *after <= bound;
}

}  // namespace pelun_pos_committee::transition
