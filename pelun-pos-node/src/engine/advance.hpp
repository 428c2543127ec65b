// Head selection and chain advance: fork choice over the known blocks and the votes the node holds,
// then extension of the canonical chain block by block through the block pipeline, a switch to
// another branch (engine/reorg), or a refusal below the finality latch. The head moves only here
// and in the reorganisation.
#pragma once
#include <cstdint>
#include <vector>

#include "common/src/result.hpp"
#include "pelun-pos-committee/src/forkchoice.hpp"
#include "pelun-pos-committee/src/transition/block.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"

namespace pelun_pos::engine {

using pelun_pos_committee::interfaces::Roster;
using pelun_pos_committee::interfaces::TransitionError;

// Runs fork choice and moves the chain until the best head is the current head (at most 2k + 3
// passes for k known blocks).
void advance(Engine& e);

// The consensus roster of the head state at its epoch.
Roster head_roster(const Engine& e);
// Fork choice's best head from `start` with these stakes, over the known blocks and the recorded
// votes, from the engine's books.
Hash32 best_head(Engine& e, const Roster& roster, const Hash32& start);
// The same, rebuilt plainly from every known block and vote in order.
Hash32 plain_best_head(const Engine& e, const Roster& roster, const Hash32& start);

// The block pipeline on `parent`, with the signatures it will check verified on the engine's
// workers first.
pelun::Result<CommittedState, TransitionError> apply_with_pipeline(Engine& e, const CommittedState& parent,
                                                                   const BlockEnvelope& block,
                                                                   const std::vector<PosTransaction>& txs);

// The latch rises to the canonical position of `s`'s finalized root when that lies above genesis
// and above the latch.
void raise_latch(Engine& e, const CommittedState& s);
// Drops the recorded votes of epochs before `epoch`.
void prune_recorded_votes(Engine& e, std::uint64_t epoch);
// The recorded votes that `block` carries leave them (each counted in included-vote removals).
void remove_included_votes(Engine& e, const BlockEnvelope& block);
// The JUSTIFIED and FINALIZED lines (and the finality time) for a head that moved from `before` to
// `after`; true when the finalized epoch rose.
bool announce_finality(Engine& e, const CommittedState& before, const CommittedState& after);

}  // namespace pelun_pos::engine
