// What the block road keeps beside the record's maps so that neither replay nor steady operation
// grows quadratic: the votes of the known blocks folded per validator, the children of every
// block, the canonical height of every canonical id, the non-canonical known blocks by slot, the
// byte totals of the orphan pool and the parked conflicting blocks, and the signature workers.
//
// Every change of the known blocks and of the canonical index goes through the helpers below. The
// books notice when someone changed those maps behind their back (a count or the tip differs) and
// rebuild themselves from the record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelun-pos-committee/src/forkchoice.hpp"
#include "pelun-pos-node/src/engine/archive.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"
#include "pelun-pos-node/src/engine/preverify.hpp"
#include "pelun-pos-node/src/engine/side_blocks.hpp"

namespace pelun_pos::engine {

namespace fc = pelun_pos_committee::forkchoice;

inline constexpr std::size_t MAX_ORPHANS = 256;
inline constexpr std::size_t MAX_PARKED = 512;
// Envelope bytes (encoding length) each of the two pools may hold.
inline constexpr std::uint64_t POOL_BYTE_CAP = 128ull * 1024 * 1024;

// The votes the known blocks carry for one validator, in the order fork choice observes them
// (block id, then position in the body).
struct ValidatorVotes {
    std::map<std::pair<Hash32, std::uint32_t>, fc::Vote> by_source;
    std::map<std::uint64_t, std::map<Hash32, std::uint32_t>> roots_at;  // slot -> root -> count
    std::uint32_t split_slots = 0;  // slots that carry two or more roots

    // The result of observing `before` (the votes of blocks held only in the log, when there are
    // any) and then by_source in order on a fresh store: none, a latest vote, or an equivocator.
    // While no slot carries two roots the order cannot matter and the latest vote is the one of the
    // highest slot; otherwise the votes are folded in order.
    bool dirty = true;
    bool equivocator = false;
    std::optional<fc::Vote> latest;
    void refold(const FoldedVote* before = nullptr);
};

struct ChainBooks {
    std::map<std::uint32_t, ValidatorVotes> votes;
    std::unordered_map<Hash32, std::vector<Hash32>, fc::RootHash> children;  // parent -> known children
    std::unordered_map<Hash32, std::uint64_t, fc::RootHash> height;         // canonical id -> position
    std::set<std::pair<std::uint64_t, Hash32>> off_chain;  // (slot, id) of non-canonical known blocks
    SideBlocks side;  // the same blocks with their bytes, under their cap

    // What the books were last brought in line with.
    std::size_t tracked_blocks = 0;
    std::size_t tracked_canonical = 0;
    Hash32 tracked_tip{};

    // Encoding lengths of the orphan pool and the parked conflicting blocks, entry by entry.
    std::deque<std::uint64_t> orphan_sizes;
    std::deque<std::uint64_t> parked_sizes;
    std::uint64_t orphan_bytes = 0;
    std::uint64_t parked_bytes = 0;
    std::uint64_t orphan_byte_cap = POOL_BYTE_CAP;
    std::uint64_t parked_byte_cap = POOL_BYTE_CAP;

    // Signature pre-verification: the number of worker threads (0: none) and the pool, made on
    // first use.
    std::size_t worker_count = default_worker_count();
    std::unique_ptr<SignatureWorkers> workers;

    // Calls of the block pipeline (tests count them).
    std::uint64_t pipeline_calls = 0;

    // The canonical blocks held only in the log, and the states kept for reorganisations.
    Archive archive;
};

// The engine's books, made on first use and brought in line with the record.
ChainBooks& books(Engine& e);

// Known blocks.
void known_insert(Engine& e, const Hash32& id, BlockEnvelope envelope);
// Removes the block when known; false when it was not.
bool known_erase(Engine& e, const Hash32& id);

// Canonical index: appends (slot, id) and adds the id to the canonical-id set.
void canonical_push(Engine& e, std::uint64_t slot, const Hash32& id);
// Keeps positions 0..p; the canonical-id set keeps their ids.
void canonical_cut(Engine& e, std::size_t p);
// The position of a canonical id.
std::optional<std::uint64_t> canonical_height(Engine& e, const Hash32& id);

// The vote store after observing the votes of the blocks held only in the log (as folded when they
// left) and then every known block's attestations, in block-id order and body order, with no
// stakes set.
fc::Store block_vote_store(Engine& e);
// The same, built plainly from the folded votes and the known blocks (the reference the books are
// checked against).
fc::Store plain_block_vote_store(const Engine& e);
// (id, parent) of every known block below `start`, in id order.
std::vector<std::pair<Hash32, Hash32>> blocks_below(Engine& e, const Hash32& start);

// The pools' byte totals, brought in line with the record's deques.
void sync_pool_sizes(Engine& e);
// Takes out the orphans `which` selects, in pool order (the others keep theirs), handing each to
// `taken`; returns how many left.
std::size_t take_orphans(Engine& e, const std::function<bool(const BlockEnvelope&)>& which,
                         const std::function<void(BlockEnvelope)>& taken = {});

}  // namespace pelun_pos::engine
