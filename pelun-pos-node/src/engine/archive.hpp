// What is final leaves memory: the canonical blocks at or below the head's finalized checkpoint
// leave the known blocks (their votes folded per validator, so fork choice counts them as before)
// and are read back from the block log through its index wherever they are still needed, with a
// small cache. Beside them, the states kept for reorganisations: the post states of the canonical
// blocks at every KEPT_STATE_EVERY-th height, the newest few and the highest one at or below the
// finalized checkpoint, from which a switch replays only the blocks after the nearest one at or
// below its fork point: fewer than KEPT_STATE_EVERY blocks for a fork among the newest heights,
// and never more than what is not final for any fork the latch allows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pelun-pos-committee/src/forkchoice.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"

namespace pelun_pos::engine {

namespace fc = pelun_pos_committee::forkchoice;

// Every how many heights a state is kept, and how many are kept, the one at or below the
// finalized checkpoint included. Few: a kept state may hold its own copy of the UTXO maps.
inline constexpr std::uint64_t KEPT_STATE_EVERY = 8;
inline constexpr std::size_t MAX_KEPT_STATES = 5;
// The read-back cache: at most this many envelopes, and at most this many encoded bytes.
inline constexpr std::size_t READ_BACK_ENTRIES = 32;
inline constexpr std::uint64_t READ_BACK_BYTES = 8ull * 1024 * 1024;

// What observing a validator's votes in order on a fresh fork-choice store leaves: none, a latest
// vote, or an equivocator.
struct FoldedVote {
    bool equivocator = false;
    std::optional<fc::Vote> latest;
    // The store's rule for one more vote.
    void observe(const fc::Vote& vote);
};

// The post state of the canonical block at `height`.
struct KeptState {
    std::uint64_t height = 0;
    Hash32 id{};
    SharedState state;
};

struct Archive {
    // Canonical positions 1..through are held only in the block log; held_out of them left the
    // known blocks (the others were not among them).
    std::uint64_t through = 0;
    std::uint64_t held_out = 0;
    // The votes those blocks carried, folded per validator in the order the blocks left.
    std::map<std::uint32_t, FoldedVote> votes;
    // Ascending by height.
    std::vector<KeptState> kept;
    // Envelopes read back, most recent first, with their encoding lengths.
    std::list<std::pair<Hash32, std::pair<BlockEnvelope, std::uint64_t>>> cache;
    std::uint64_t cache_bytes = 0;
    // Tests: nothing leaves the known blocks, and every reorganisation rebuilds its ancestor state
    // from genesis (the node as it was: the reference the archive and the kept states are checked
    // against).
    bool keep_in_memory = false;
    bool rebuild_from_genesis = false;
};

// The known blocks as the node counts them: those in memory and the canonical ones held only in
// the block log.
std::uint64_t known_count(const Engine& e);

// A known block, or a canonical one held only in the block log; none otherwise.
std::optional<BlockEnvelope> find_block(const Engine& e, const Hash32& id);
// The canonical block at position h (h ≥ 1), from memory or the block log.
std::optional<BlockEnvelope> canonical_block(const Engine& e, std::uint64_t h);
// For a canonical block held only in the log: the RANDAO mix of the newest canonical block at or
// below it whose slot is below `limit` (the manifest's genesis mix when none is); none for any
// other id or when the log cannot give it.
std::optional<Hash32> final_mix_before(const Engine& e, const Hash32& id, std::uint64_t limit);

// Takes a known block out of the known blocks, its votes folded into the archive's.
void fold_out(Engine& e, const Hash32& id);

// Brings the archive in line with the head's finalized checkpoint: the canonical blocks at or below
// it leave the known blocks (once the block log is seen to hold the checkpoint block), and after a
// switch that lowered it those above it come back; the kept states are trimmed.
void settle_archive(Engine& e);
// Takes every canonical block above position p that is held only in the log back into the known
// blocks; answers the first one that cannot be read back, as (slot, id), and then takes none.
std::optional<std::pair<std::uint64_t, Hash32>> restore_above(Engine& e, std::uint64_t p);

// Keeps the post state of the canonical block at `height` when the height is on the schedule
// (a multiple of KEPT_STATE_EVERY).
void keep_state(Engine& e, std::uint64_t height, const Hash32& id, SharedState state);
// Drops the kept states above `height` (their blocks are being abandoned).
void forget_kept_above(Engine& e, std::uint64_t height);
// The kept state of the highest canonical block at or below `height`.
std::optional<KeptState> nearest_kept(Engine& e, std::uint64_t height);

}  // namespace pelun_pos::engine
