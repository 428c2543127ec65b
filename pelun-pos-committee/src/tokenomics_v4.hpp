// The issuance schedule: a fixed reward per slot for year 0, then a series decaying by a tenth a
// year, ending after forty years; and the ceiling the issued supply never passes.
#pragma once
#include <cstdint>

#include "common/src/bytes.hpp"

namespace pelun_pos_committee::tokenomics_v4 {

using pelun::u128;

inline constexpr std::uint64_t YEAR_SLOTS = 1'051'920;
inline constexpr u128 YEAR0_SLOT_REWARD = 413'496'434'379;
inline constexpr u128 DECAY_BASE = 434'965'169'252'191'762;
inline constexpr u128 DECAY_DIVISOR = 1'168'800;
inline constexpr std::uint64_t ISSUANCE_END_SLOT = 42'076'800;  // first slot that issues nothing
inline constexpr u128 SUPPLY_CEILING = u128(10'000'000'000) * u128(1'000'000'000);  // 10^19 sat
inline constexpr u128 GENESIS_SUPPLY = u128(5'714'640'000) * u128(1'000'000'000);

// The reward of slot `slot`.
u128 slot_reward(std::uint64_t slot);

// The rewards of the 32 slots of `epoch`, cut to what is left under the ceiling given the supply
// issued so far. Halts the node for an epoch whose slots overflow u64.
u128 epoch_issuance(std::uint64_t epoch, u128 issued_supply);

}  // namespace pelun_pos_committee::tokenomics_v4
