// Justification, finality and inactivity deductions: the boundary tally that closes an epoch.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/attestation.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace pelun_pos_committee::finality {

using pelun::u128;

// From this epoch the two-thirds denominator never falls below half of the undeducted weight, and
// deductions recover.
inline constexpr std::uint64_t DENOMINATOR_FLOOR_EPOCH = 2880;
// Finality may lag this many epochs before validators without a valid vote lose weight.
inline constexpr std::uint64_t INACTIVITY_GRACE_EPOCHS = 4;
inline constexpr std::uint64_t INACTIVITY_QUOTIENT = 64;
inline constexpr std::uint64_t RECOVERY_QUOTIENT = 16;

// The deduction of a validator of weight w when finality lags m epochs beyond the grace:
// min(w, low64(max(1, ⌊w·m ÷ 64⌋))) — the product and the maximum are 128-bit and the maximum is
// cut to its low 64 bits before the minimum is taken.
std::uint64_t inactivity_deduction(std::uint64_t w, std::uint64_t m);

// One boundary vote: the validator and what it voted.
using BoundaryVote = std::pair<std::uint32_t, attestation::AttestationData>;

// The tally of epoch `epoch` over the votes that survived the committee filter (in vote-map order):
// justification and finalization from two thirds of the weight voting from `state.justified`,
// then the inactivity deductions and, from DENOMINATOR_FLOOR_EPOCH, their recovery. `roster` is
// the duty roster of the epoch.
void tally_epoch(FinalityState& state, std::uint64_t epoch, const interfaces::Roster& roster,
                 const std::vector<BoundaryVote>& kept);

}  // namespace pelun_pos_committee::finality
