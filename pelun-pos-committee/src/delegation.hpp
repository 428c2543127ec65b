// The delegation registry: which delegation records count at an epoch, and how much of each,
// under a per-epoch churn limit; and the one-percent concentration cap.
#pragma once
#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace pelun_pos_committee::delegation {

using pelun::u128;

// Least amount of a record that counts.
inline constexpr u128 MIN_DELEGATION_SAT = 1'000'000'000;
// Churn limit of an epoch after epoch 0: max(total × 25 ÷ 10,000, this floor).
inline constexpr u128 CHURN_BPS = 25;
inline constexpr u128 CHURN_FLOOR_SAT = 50'000'000'000'000;
// Concentration cap: 100 basis points of the total, refined at most 32 times.
inline constexpr u128 CAP_BPS = 100;
inline constexpr int CAP_REFINEMENTS = 32;
// First epoch at which the consensus roster subtracts the inactivity deductions.
inline constexpr std::uint64_t DEDUCTIONS_FIRST_EPOCH = 1'400;

struct ValidatorDelegated {
    std::uint32_t validator = 0;
    u128 delegated = 0;
    bool operator==(const ValidatorDelegated&) const = default;
};

// A record that counts in full; ordered by (start_epoch, validator, delegator, amount).
struct FullyEffective {
    std::uint64_t start_epoch = 0;
    std::uint32_t validator = 0;
    std::uint32_t delegator = 0;
    u128 amount = 0;
    auto operator<=>(const FullyEffective&) const = default;
};

// A record with a nonzero effective amount; ordered by all five fields.
struct Effective {
    std::uint64_t start_epoch = 0;
    std::uint32_t validator = 0;
    std::uint32_t delegator = 0;
    u128 amount = 0;
    u128 effective = 0;
    auto operator<=>(const Effective&) const = default;
};

// The delegation records resolved at one epoch.
struct Registry {
    u128 total = 0;                                   // sum of all effective amounts
    std::vector<ValidatorDelegated> per_validator;    // ascending validator, nonzero sums only
    std::vector<FullyEffective> fully_effective;      // ascending
    std::vector<Effective> effective;                 // ascending
    std::uint64_t epoch = 0;

    bool operator==(const Registry&) const = default;

    // Resolution at epoch `e` (0 … e walked in order, epochs in which nothing can be granted or
    // released skipped, so any epoch, u64::MAX included, finishes).
    static Registry resolve(const std::vector<transition::DelegationEntry>& records, std::uint64_t e);
};

// The one-percent cap of a list of amounts: ⌊T × 1%⌋, refined up to 32 times by the 1% of the
// amounts clipped at the cap; never above 1% of the sum.
u128 one_percent_cap(std::span<const u128> amounts);

// The genesis-mode cap of a roster: when it holds a nonzero weight, no weight stays above
// max(average nonzero weight, one-percent cap of the weights).
void apply_genesis_mode_cap(interfaces::Roster& roster);

}  // namespace pelun_pos_committee::delegation
