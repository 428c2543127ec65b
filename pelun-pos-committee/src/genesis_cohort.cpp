#include "pelun-pos-committee/src/genesis_cohort.hpp"

#include <algorithm>

#include "common/src/arith.hpp"
#include "pelun-pos-committee/src/transition/smt.hpp"

namespace pelun_pos_committee::genesis_cohort {

using pelun::u128;

namespace {

u128 must(std::optional<u128> v, const char* what) {
    if (!v) state_root::internal_fault(what);
    return *v;
}

}  // namespace

std::uint64_t allowed_share_bps(std::uint64_t e) {
    if (e >= FLOOR_EPOCH) return FLOOR_SHARE_BPS;
    return 10'000 - static_cast<std::uint64_t>(u128(e) * SHARE_DECAY_BPS / FLOOR_EPOCH);
}

void apply(interfaces::Roster& roster, const std::vector<std::uint32_t>& cohort, std::uint64_t e) {
    // 1. The total; nothing to share out when it is 0.
    u128 total = 0;
    for (const auto& r : roster) total = must(pelun::checked_add(total, u128(r.weight)), "roster weight sum overflow");
    if (total == 0) return;
    // 2. The cohort's weight and the rest. Membership is looked up once per entry: the search
    //    resumes where the previous one ended while the roster ascends (as rosters do).
    std::vector<std::uint8_t> member(roster.size(), 0);
    u128 cohort_weight = 0;
    auto from = cohort.begin();
    for (std::size_t i = 0; i < roster.size(); ++i) {
        const std::uint32_t v = roster[i].validator;
        if (i > 0 && v < roster[i - 1].validator) from = cohort.begin();
        from = std::lower_bound(from, cohort.end(), v);
        if (from != cohort.end() && *from == v) {
            member[i] = 1;
            cohort_weight += roster[i].weight;  // bounded by total
        }
    }
    const u128 outside = total - cohort_weight;
    // 3. Not before the rule's first epoch.
    if (e < FIRST_EPOCH) return;
    // 4. The allowed share.
    const u128 share = allowed_share_bps(e);
    // 5. Too little weight outside the cohort to measure a share against.
    if (outside < MIN_OUTSIDE_WEIGHT) return;
    // 6. The cohort weight that share allows.
    const u128 target = must(pelun::checked_mul(outside, share), "cohort target overflow") / (10'000 - share);
    if (target >= cohort_weight) return;
    // 7. Scale the cohort down to it.
    for (std::size_t i = 0; i < roster.size(); ++i) {
        if (!member[i]) continue;
        const u128 scaled = must(pelun::checked_mul(u128(roster[i].weight), target), "cohort scaling overflow") / cohort_weight;
        roster[i].weight = static_cast<std::uint64_t>(scaled);  // target < cohort_weight, so scaled ≤ weight
    }
}

}  // namespace pelun_pos_committee::genesis_cohort
