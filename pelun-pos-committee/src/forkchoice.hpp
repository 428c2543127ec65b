// Fork choice: a latest-vote rule. Every validator counts once, with its stake, for the block its
// newest attestation names as head; the head is found by descending from a checkpoint root to the
// child whose subtree carries the most stake.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/attestation.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace pelun_pos_committee::forkchoice {

using pelun::Hash32;
using pelun::u128;

// Work counter of the head walk: blocks visited while summing weights plus children examined while
// descending. Nothing reads it for a decision.
inline std::atomic<std::uint64_t> FORKCHOICE_STEPS{0};

// The block root an attestation names as head, and the attestation's slot.
struct Vote {
    Hash32 root{};
    std::uint64_t slot = 0;
    bool operator==(const Vote&) const = default;
};

// Bucket hash of a root: all four words mixed (roots are mostly hash outputs already).
struct RootHash {
    std::size_t operator()(const Hash32& h) const noexcept {
        std::uint64_t w[4];
        std::memcpy(w, h.data(), sizeof w);
        std::uint64_t x = w[0] ^ (w[1] * 0x9E3779B97F4A7C15ull) ^ (w[2] * 0xC2B2AE3D27D4EB4Full) ^
                          (w[3] * 0x165667B19E3779F9ull);
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        return static_cast<std::size_t>(x ^ (x >> 29));
    }
};

// A transient vote store, built fresh for every use. No result depends on the iteration order of
// its maps.
struct Store {
    std::unordered_map<std::uint32_t, Vote> latest_votes;  // newest vote of each non-equivocator
    std::unordered_map<std::uint32_t, std::uint64_t> stakes;  // absent: weighs 0
    std::unordered_set<std::uint32_t> equivocators;  // two different roots for one slot

    // Records a vote; true when it became the validator's latest vote.
    bool observe(std::uint32_t validator, const Vote& vote);
    void set_stake(std::uint32_t validator, std::uint64_t stake);
};

// The head reached from `start`. `blocks` holds (block id, parent id) in block-id order.
Hash32 select_head(std::span<const std::pair<Hash32, Hash32>> blocks, const Store& store, const Hash32& start);

}  // namespace pelun_pos_committee::forkchoice

namespace pelun_pos_committee::transition {

// Brings the state's record of latest votes and equivocators up to date with a block's
// attestations (in body order); `slot` is the block's slot.
void accumulate_forkchoice(CommittedState& state, const interfaces::Roster& roster,
                           std::span<const attestation::Attestation> attestations, std::uint64_t slot);

}  // namespace pelun_pos_committee::transition
