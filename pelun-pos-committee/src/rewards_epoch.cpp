/*
 * Pays out at epoch close. pay_epoch_rewards mints issuance in proportion to roster weight onto
 * the own stake of validators that attested. settle_fee_credits drains the epoch's fee credits and
 * splits each between the validator and its delegators by stake. Both routines turn any 128-bit
 * overflow into a consensus fault through the two helpers below. Delegated amounts come from a
 * registry resolved at the given epoch and are found by binary search, so its lists must be sorted
 * as those searches assume.
 */
#include "pelun-pos-committee/src/rewards_epoch.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "common/src/arith.hpp"
#include "pelun-pos-committee/src/delegation.hpp"
#include "pelun-pos-committee/src/fault.hpp"
#include "pelun-pos-committee/src/fee_market_delegators.hpp"

namespace pelun_pos_committee::rewards {

namespace {

u128 add_or_halt(u128 a, u128 b, const char* what) {
    auto r = pelun::checked_add(a, b);
    if (!r) consensus_fault(what);
    return *r;
}

u128 mul_or_halt(u128 a, u128 b, const char* what) {
    auto r = pelun::checked_mul(a, b);
    if (!r) consensus_fault(what);
    return *r;
}

// The effective amount of a record at the resolved epoch, found by its four keys; none when it
// has none.
std::optional<u128> active_amount(const delegation::Registry& reg, const transition::DelegationEntry& r) {
    const auto key = std::make_tuple(r.start_epoch, r.validator, r.delegator, r.amount_sat);
    // This is a binary search, so reg.effective must be ordered by (start_epoch, validator,
    // delegator, amount). A record whose four keys match no entry has no active amount.
    auto it = std::lower_bound(reg.effective.begin(), reg.effective.end(), key, [](const auto& e, const auto& k) {
        return std::make_tuple(e.start_epoch, e.validator, e.delegator, e.amount) < k;
    });
    if (it == reg.effective.end() ||
        std::make_tuple(it->start_epoch, it->validator, it->delegator, it->amount) != key) {
        return std::nullopt;
    }
    return it->effective;
}

}  // namespace

u128 pay_epoch_rewards(transition::CommittedState& next, const interfaces::Roster& roster, u128 issuance) {
    u128 total = 0;
    for (const auto& e : roster) total = add_or_halt(total, e.weight, "roster weight total overflows");
    // An empty roster, or one with only zero weights, mints nothing and touches no record.
    if (total == 0) return 0;
    u128 minted = 0;
    for (const auto& e : roster) {
        if (e.weight == 0) continue;
        // The share is computed before the attestation check, so an overflow halts even for a
        // validator that is then skipped. Example: issuance 1,000 with weights 1 and 2 → 333 and
        // 666; the leftover 1 is never minted.
        const u128 q = mul_or_halt(issuance, e.weight, "epoch reward overflows") / total;
        auto flag = next.attested.find(e.validator);
        if (q == 0 || flag == next.attested.end() || !flag->second) continue;
        if (!next.validators->contains(e.validator)) continue;
        auto& rec = next.validators.mut().at(e.validator);
        rec.own_stake_sat = add_or_halt(rec.own_stake_sat, q, "own stake overflows");
        next.issued_supply = add_or_halt(next.issued_supply, q, "issued supply overflows");
        minted += q;
    }
    return minted;
}

void settle_fee_credits(const transition::CommittedState& given, transition::CommittedState& next,
                        std::uint64_t epoch) {
    if (next.fee_credits.empty()) return;
    const delegation::Registry reg = delegation::Registry::resolve(*next.delegations, epoch);
    // The credits are moved out and the map is cleared, so next.fee_credits ends empty. Settling
    // then runs in ascending validator order.
    const std::map<std::uint32_t, u128> credits = std::move(next.fee_credits);
    next.fee_credits.clear();
    for (const auto& [v, fee] : credits) {
        if (!next.validators->contains(v)) continue;  // dropped
        auto given_rec = given.validators->find(v);
        // Own stake is read from `given` when the validator is there, else from `next`, so changes
        // made to `next` before this call do not shift the split.
        const u128 own = given_rec != given.validators->end() ? given_rec->second.own_stake_sat
                                                              : next.validators->at(v).own_stake_sat;
        u128 delegated_total = 0;
        auto pv = std::lower_bound(reg.per_validator.begin(), reg.per_validator.end(), v,
                                   [](const auto& e, std::uint32_t x) { return e.validator < x; });
        if (pv != reg.per_validator.end() && pv->validator == v) delegated_total = pv->delegated;
        const u128 s = add_or_halt(own, delegated_total, "fee split stake overflows");

        u128 validator_part = fee;
        u128 net = 0;
        // With no stake at all, the whole fee stays with the validator. Example: fee 1,000, own
        // 3,000, delegated 1,000 → delegated part 250; commission at 1,000 bps takes 25, so the
        // validator gets 775 and the delegators share 225.
        if (s != 0) {
            const u128 delegated_part = mul_or_halt(fee, delegated_total, "fee split overflows") / s;
            validator_part = fee - delegated_part;
            // Capping at 10,000 bps keeps the commission at most the delegated part, so net cannot
            // wrap.
            const u128 c = std::min(next.validators->at(v).commission_bps, COMMISSION_CEILING_BPS);
            const u128 commission = mul_or_halt(delegated_part, c, "commission overflows") / COMMISSION_CEILING_BPS;
            validator_part += commission;
            net = delegated_part - commission;
        }

        std::map<std::uint32_t, u128> stakes;
        for (const auto& r : *next.delegations) {
            if (r.validator != v) continue;
            auto a = active_amount(reg, r);
            // Records with no active amount, or a zero one, are left out; one delegator's several
            // records to v are summed.
            if (!a || *a == 0) continue;
            u128& st = stakes[r.delegator];
            st = add_or_halt(st, *a, "delegator stake overflows");
        }
        const fee_market::DelegatorShares split =
            fee_market::split_delegator_fees({stakes.begin(), stakes.end()}, net);
        for (const auto& [d, share] : split.shares) {
            if (share == 0) continue;
            u128& b = next.balances_b[d];
            b = add_or_halt(b, share, "delegator balance overflows");
        }
        // Whatever the delegator split leaves undistributed goes back to the validator's own
        // stake.
        validator_part = add_or_halt(validator_part, split.remainder, "fee split overflows");
        auto& rec = next.validators.mut().at(v);
        rec.own_stake_sat = add_or_halt(rec.own_stake_sat, validator_part, "own stake overflows");
    }
}

}  // namespace pelun_pos_committee::rewards
