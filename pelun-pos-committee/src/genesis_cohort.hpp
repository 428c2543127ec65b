// The genesis-cohort rule: while the chain is young, the validators of the genesis cohort may hold
// at most a shrinking share of the roster's weight; above it their weights are scaled down.
#pragma once
#include <cstdint>
#include <vector>

#include "pelun-pos-committee/src/interfaces.hpp"

namespace pelun_pos_committee::genesis_cohort {

inline constexpr std::uint64_t FIRST_EPOCH = 5;
inline constexpr std::uint64_t FLOOR_EPOCH = 32'872;        // the share stops falling here
inline constexpr std::uint64_t SHARE_DECAY_BPS = 6'667;     // lost over FLOOR_EPOCH epochs
inline constexpr std::uint64_t FLOOR_SHARE_BPS = 3'333;
inline constexpr std::uint64_t MIN_OUTSIDE_WEIGHT = 2'500'000'000'000;

// The share of the total weight the cohort may hold at epoch e, in basis points.
std::uint64_t allowed_share_bps(std::uint64_t e);

// Applies the rule at epoch e to a roster; `cohort` is sorted ascending.
void apply(interfaces::Roster& roster, const std::vector<std::uint32_t>& cohort, std::uint64_t e);

}  // namespace pelun_pos_committee::genesis_cohort
