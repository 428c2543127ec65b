// The split of a block's fees between its proposer and the burn.
#pragma once
#include <cstdint>

#include "common/src/bytes.hpp"

namespace pelun_pos_committee::rewards {

using pelun::u128;

// From this slot no part of the base charge is burned.
inline constexpr std::uint64_t BURN_END_SLOT = 42076800;
inline constexpr u128 BURN_BPS = 5000;
inline constexpr u128 BPS_DENOMINATOR = 10000;

struct FeeSplit {
    u128 proposer = 0;  // credited to the proposer
    u128 burned = 0;    // credited nowhere

    bool operator==(const FeeSplit&) const = default;
};

// Before BURN_END_SLOT: burned = ⌊base × 5,000 ÷ 10,000⌋ and the proposer gets the rest of the
// base charge plus every tip; from then on the proposer gets base + tip. An overflow is a
// consensus fault (block totals stay within the supply).
FeeSplit split_fees_at(u128 base_total, u128 tip_total, std::uint64_t slot);

}  // namespace pelun_pos_committee::rewards
