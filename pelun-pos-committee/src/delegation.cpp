#include "pelun-pos-committee/src/delegation.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/src/arith.hpp"
#include "pelun-pos-committee/src/genesis_cohort.hpp"
#include "pelun-pos-committee/src/transition/smt.hpp"

namespace pelun_pos_committee::delegation {

namespace {

constexpr u128 U128_MAX = std::numeric_limits<u128>::max();

u128 must(std::optional<u128> v, const char* what) {
    if (!v) state_root::internal_fault(what);
    return *v;
}

// An eligible record during resolution.
struct Pending {
    std::uint64_t start_epoch;
    std::uint32_t validator;
    std::uint32_t delegator;
    u128 amount;
    std::optional<std::uint64_t> end_epoch;
    u128 progress = 0;

    bool in_force(std::uint64_t e) const { return start_epoch <= e && (!end_epoch || e < *end_epoch); }
    bool ended(std::uint64_t e) const { return end_epoch && *end_epoch <= e; }
};

// Effective amounts per validator while resolving: ascending validator, nonzero sums only.
class PerValidator {
public:
    void add(std::uint32_t v, u128 amount) {
        auto it = find(v);
        if (it == list_.end() || it->validator != v) it = list_.insert(it, ValidatorDelegated{v, 0});
        it->delegated = must(pelun::checked_add(it->delegated, amount), "delegated amount overflow");
    }
    void sub(std::uint32_t v, u128 amount) {
        auto it = find(v);
        if (it == list_.end() || it->validator != v || it->delegated < amount) {
            state_root::internal_fault("delegated amount underflow");
        }
        it->delegated -= amount;
        if (it->delegated == 0) list_.erase(it);
    }
    std::vector<ValidatorDelegated> take() { return std::move(list_); }

private:
    std::vector<ValidatorDelegated>::iterator find(std::uint32_t v) {
        return std::lower_bound(list_.begin(), list_.end(), v,
                                [](const ValidatorDelegated& d, std::uint32_t x) { return d.validator < x; });
    }
    std::vector<ValidatorDelegated> list_;
};

// The first epoch after `e` in which a grant or a release can happen, or none. Between `e` and it
// no record is both in force and short of its amount, and none that has ended still counts, so
// those epochs change nothing and may be skipped.
std::optional<std::uint64_t> next_busy_epoch(const std::vector<Pending>& records, std::uint64_t e) {
    std::optional<std::uint64_t> next;
    const auto consider = [&](std::uint64_t c) {
        if (!next || c < *next) next = c;
    };
    const std::uint64_t after = e + 1;  // e < the epoch resolved at, so this cannot wrap
    for (const Pending& r : records) {
        if (r.progress < r.amount) {
            const std::uint64_t first = std::max(r.start_epoch, after);
            if (!r.end_epoch || first < *r.end_epoch) consider(first);
        }
        if (r.progress != 0 && r.end_epoch) consider(std::max(*r.end_epoch, after));
    }
    return next;
}

}  // namespace

Registry Registry::resolve(const std::vector<transition::DelegationEntry>& records, std::uint64_t e) {
    Registry out;
    out.epoch = e;
    // 1. Eligible records: active, and at least the minimum amount.
    std::vector<Pending> recs;
    for (const auto& r : records) {
        if (!r.active || r.amount_sat < MIN_DELEGATION_SAT) continue;
        recs.push_back(Pending{r.start_epoch, r.validator, r.delegator, r.amount_sat, r.end_epoch});
    }
    if (recs.empty()) return out;
    // 2. Grant order; records equal in all four keys keep their list order.
    std::stable_sort(recs.begin(), recs.end(), [](const Pending& a, const Pending& b) {
        if (a.start_epoch != b.start_epoch) return a.start_epoch < b.start_epoch;
        if (a.validator != b.validator) return a.validator < b.validator;
        if (a.delegator != b.delegator) return a.delegator < b.delegator;
        return a.amount < b.amount;
    });
    u128 total = 0;
    PerValidator per_validator;
    // 3. Epoch by epoch from 0 to e.
    std::uint64_t epoch = 0;
    for (;;) {
        // 3.1 The churn limit, from the total at the start of the epoch.
        u128 limit = U128_MAX;
        if (epoch != 0) {
            const u128 share = must(pelun::checked_mul(total, CHURN_BPS), "delegation churn overflow") / 10'000;
            limit = std::max(share, CHURN_FLOOR_SAT);
        }
        // 3.2 Activation pass.
        u128 used = 0;
        for (Pending& r : recs) {
            if (used >= limit) break;
            if (!r.in_force(epoch) || r.progress >= r.amount) continue;
            const u128 add = std::min(r.amount - r.progress, limit - used);
            r.progress += add;
            used += add;
            total = must(pelun::checked_add(total, add), "delegated total overflow");
            per_validator.add(r.validator, add);
        }
        // 3.3 Release pass.
        u128 released = 0;
        for (Pending& r : recs) {
            if (released >= limit) break;
            if (!r.ended(epoch) || r.progress == 0) continue;
            const u128 take = std::min(r.progress, limit - released);
            r.progress -= take;
            released += take;
            total -= take;  // take ≤ progress ≤ total
            per_validator.sub(r.validator, take);
        }
        if (epoch == e) break;
        const std::optional<std::uint64_t> next = next_busy_epoch(recs, epoch);
        if (!next || *next > e) break;
        epoch = *next;
    }
    // 4. The lists, ascending by their tuples.
    out.total = total;
    out.per_validator = per_validator.take();
    for (const Pending& r : recs) {
        if (r.progress == r.amount) out.fully_effective.push_back({r.start_epoch, r.validator, r.delegator, r.amount});
        if (r.progress != 0) out.effective.push_back({r.start_epoch, r.validator, r.delegator, r.amount, r.progress});
    }
    std::sort(out.fully_effective.begin(), out.fully_effective.end());
    std::sort(out.effective.begin(), out.effective.end());
    return out;
}

u128 one_percent_cap(std::span<const u128> amounts) {
    u128 sum = 0;
    for (u128 a : amounts) sum = must(pelun::checked_add(sum, a), "cap sum overflow");
    u128 cap = must(pelun::checked_mul(sum, CAP_BPS), "cap overflow") / 10'000;
    for (int i = 0; i < CAP_REFINEMENTS; ++i) {
        u128 clipped = 0;
        for (u128 a : amounts) clipped += std::min(a, cap);  // at most sum
        const u128 next = must(pelun::checked_mul(clipped, CAP_BPS), "cap overflow") / 10'000;
        if (next == cap) break;
        cap = next;
    }
    return cap;
}

void apply_genesis_mode_cap(interfaces::Roster& roster) {
    if (roster.empty()) return;
    std::vector<u128> weights;
    weights.reserve(roster.size());
    u128 sum = 0;
    u128 nonzero = 0;
    for (const auto& r : roster) {
        weights.push_back(r.weight);
        sum += r.weight;  // at most 2^32 weights below 2^64 each
        if (r.weight != 0) ++nonzero;
    }
    if (nonzero == 0) return;
    const u128 ceiling = std::max(sum / nonzero, one_percent_cap(weights));
    for (auto& r : roster) {
        if (r.weight > ceiling) r.weight = static_cast<std::uint64_t>(ceiling);
    }
}

}  // namespace pelun_pos_committee::delegation

namespace pelun_pos_committee::transition {

using delegation::u128;
using interfaces::Roster;
using interfaces::RosterEntry;

namespace {

std::uint64_t saturate_u64(u128 v) {
    return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(v);
}

}  // namespace

Roster CommittedState::duty_roster_at(std::uint64_t e) const {
    // 1. The delegation registry at e.
    const delegation::Registry reg = delegation::Registry::resolve(*delegations, e);
    // 2. Delegated weight per validator, capped at one percent of the delegated total; a cap that
    //    sinks to 0 caps nothing.
    std::vector<u128> amounts;
    amounts.reserve(reg.per_validator.size());
    for (const auto& d : reg.per_validator) amounts.push_back(d.delegated);
    const u128 cap = reg.total == 0 ? 0 : delegation::one_percent_cap(amounts);
    const auto delegated_weight = [&](std::uint32_t v) -> std::uint64_t {
        if (reg.total == 0) return 0;
        auto it = std::lower_bound(reg.per_validator.begin(), reg.per_validator.end(), v,
                                   [](const delegation::ValidatorDelegated& d, std::uint32_t x) { return d.validator < x; });
        if (it == reg.per_validator.end() || it->validator != v) return 0;
        return saturate_u64(cap > 0 ? std::min(it->delegated, cap) : it->delegated);
    };
    // 3. Every validator active at e: own stake plus delegated weight, saturating.
    Roster roster;
    for (const auto& [index, rec] : *validators) {
        if (!(rec.activation_epoch <= e && e < rec.exit_epoch)) continue;
        roster.push_back(RosterEntry{index, pelun::sat_add(saturate_u64(rec.own_stake_sat), delegated_weight(index))});
    }
    // 4. Genesis mode: no weight above max(average, one-percent cap).
    if (e == GENESIS_MODE_EPOCH) delegation::apply_genesis_mode_cap(roster);
    // 5. The genesis-cohort rule.
    genesis_cohort::apply(roster, genesis_cohort, e);
    return roster;
}

Roster CommittedState::consensus_roster_at(std::uint64_t e) const {
    Roster roster = duty_roster_at(e);
    if (e < delegation::DEDUCTIONS_FIRST_EPOCH) return roster;
    for (auto& r : roster) {
        auto it = finality.deductions.find(r.validator);
        if (it != finality.deductions.end()) r.weight = pelun::sat_sub(r.weight, it->second);
    }
    return roster;
}

Roster CommittedState::active_validators() const { return consensus_roster_at(epoch); }

}  // namespace pelun_pos_committee::transition
