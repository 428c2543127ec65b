// The proposer schedule: who proposes a slot.
#pragma once
#include <cstdint>
#include <optional>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"

namespace pelun_pos_committee::schedule {

// The stake-weighted pick for the slot (sample::sample with the slot number); none when no
// validator of the roster carries weight.
std::optional<std::uint32_t> proposer(const pelun::Hash32& seed, std::uint64_t slot, const interfaces::Roster& roster);

}  // namespace pelun_pos_committee::schedule
