// Reorganisation and the finality guards: the switch of the canonical chain to another branch
// (with the block log rewritten once live), the finality latch a switch may not cross, the parked
// conflicting blocks of a refused switch, and the check of the finalized chain against the
// weak-subjectivity anchor.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pelun-pos-node/src/engine/engine.hpp"

namespace pelun_pos::engine {

using Latch = std::pair<std::uint64_t, Hash32>;  // (height, block id)

// The latch to defend against a switch at `fork_point`; none when the fork point is not below it,
// or when finality rewinds are allowed (said once live).
std::optional<Latch> cut_below_finalized_latch(Engine& e, const Hash32& fork_point);

// Counts and reports a refused switch, and parks its blocks (at most 512, no duplicates) after
// taking them out of the known blocks.
void refuse_finality_rewind(Engine& e, const Latch& latch, const std::vector<BlockEnvelope>& branch);

// Switches the canonical chain to the branch that grows from `fork_point`, or leaves it untouched.
void do_reorg(Engine& e, const Hash32& fork_point, std::vector<BlockEnvelope> branch);

// Compares the finalized chain with the weak-subjectivity anchor once the finalized epoch reaches
// it; a contradiction is reported once, and is fatal for a node without finality of its own.
void enforce_ws_anchor(Engine& e);

}  // namespace pelun_pos::engine
