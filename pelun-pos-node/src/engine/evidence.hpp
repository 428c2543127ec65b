// What the engine does on its own validator's behalf around the block road: the lifecycle upkeep
// (a withdrawal once the stake is withdrawable, a RANDAO re-commit once the chain is used up), the
// proposer-equivocation check of every accepted block, and the doppelganger note for blocks and
// attestations of this node's key arriving from the network during the observation window.
#pragma once
#include <cstdint>

#include "pelun-pos-node/src/engine/engine.hpp"

namespace pelun_pos::engine {

inline constexpr std::size_t MAX_SEEN_PROPOSALS = 4096;
inline constexpr std::uint64_t SEEN_PROPOSAL_SLOTS = 64;
inline constexpr std::uint64_t LIFECYCLE_EPOCH = 2884;
inline constexpr std::uint64_t DOPPELGANGER_WINDOW_SLOTS = 64;

// Submits a Withdraw or a RandaoRecommit for this node's validator when the head lies in `epoch`
// and the validator's record calls for one; a refusal is reported as deferred.
void maintain_validator_lifecycle(Engine& e, std::uint64_t epoch);

// Remembers the block's proposal by (slot, proposer); a second, different header for the same
// pair becomes slashing evidence through mempool admission.
void observe_proposer_equivocation(Engine& e, const BlockEnvelope& block);

// Sets doppelganger detected when this node's validator is seen at work on the network while the
// node still observes before its duties.
void note_possible_doppelganger(Engine& e, std::uint32_t validator, std::uint64_t slot);

}  // namespace pelun_pos::engine
