#include "pelun-pos-node/src/engine/reorg.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <string>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/advance.hpp"
#include "pelun-pos-node/src/engine/archive.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/mempool.hpp"
#include "pelun-pos-node/src/engine/views.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"

namespace pelun_pos::engine {

using codec::hex32;
using codec::hex8;
using pelun_pos_committee::header::BlockId;

std::optional<Latch> cut_below_finalized_latch(Engine& e, const Hash32& fork_point) {
    if (!e.finality_latch) return std::nullopt;
    const auto h = canonical_height(e, fork_point);
    if (!h || *h >= e.finality_latch->first) return std::nullopt;
    if (e.rewind_allowed) {
        if (e.live) {
            e.output.err(fmt::format(
                "FINALITY_LATCH: PELUN_ALLOW_FINALITY_REWIND is set — ALLOWING a reorg below this node's finalized "
                "checkpoint (height {}, {}) that would otherwise have been refused. This must only happen with a "
                "human operator's deliberate, informed consent.",
                e.finality_latch->first, hex8(e.finality_latch->second)));
        }
        return std::nullopt;
    }
    return *e.finality_latch;
}

void refuse_finality_rewind(Engine& e, const Latch& latch, const std::vector<BlockEnvelope>& branch) {
    e.refused_rewinds.add();
    if (e.live) {
        e.output.err(fmt::format(
            "FINALITY_LATCH: refused a reorg below this node's finalized checkpoint (height {}, {}); parking the {} "
            "conflicting block(s) (cap {}, {} currently parked) instead of deleting them, so a re-offer is refused at "
            "the door rather than re-judged from scratch. Refusals so far: {}. If this rewind is EXPECTED, restart "
            "with --allow-finality-rewind or PELUN_ALLOW_FINALITY_REWIND=1.",
            latch.first, hex8(latch.second), branch.size(), MAX_PARKED, e.parked_conflicts.size(),
            e.refused_rewinds.value));
    }
    ChainBooks& b = books(e);
    sync_pool_sizes(e);
    for (const BlockEnvelope& block : branch) {
        const Hash32 id = BlockId::of(block.header);
        known_erase(e, id);
        const bool parked = std::any_of(e.parked_conflicts.begin(), e.parked_conflicts.end(),
                                        [&](const auto& p) { return p.first == id; });
        if (parked) continue;
        const std::uint64_t size = codec::envelope_len(block);
        while (!e.parked_conflicts.empty() &&
               (e.parked_conflicts.size() >= MAX_PARKED || b.parked_bytes + size > b.parked_byte_cap)) {
            e.parked_conflicts.pop_front();
            b.parked_bytes -= b.parked_sizes.front();
            b.parked_sizes.pop_front();
        }
        e.parked_conflicts.emplace_back(id, block);
        b.parked_sizes.push_back(size);
        b.parked_bytes += size;
    }
}

namespace {

// The state after canonical position p: from the recent states, else replayed from the nearest
// kept state at or below p (from genesis when none is) over the canonical blocks after it.
std::optional<SharedState> ancestor_state(Engine& e, const Hash32& f, std::size_t p) {
    const bool from_genesis = books(e).archive.rebuild_from_genesis;
    if (!from_genesis) {
        for (const auto& [id, s] : e.recent_states) {
            if (id == f) return s;
        }
    }
    std::size_t from = 0;
    SharedState s;
    if (auto kept = from_genesis ? std::nullopt : nearest_kept(e, p)) {
        from = static_cast<std::size_t>(kept->height);
        s = kept->state;
    } else {
        auto genesis = e.manifest.state_anchored_at(e.manifest.genesis_id());
        if (!genesis) {
            e.output.err(fmt::format("reorg refused: the genesis state cannot be rebuilt: {}", genesis.error().text));
            return std::nullopt;
        }
        s = std::make_shared<const CommittedState>(std::move(genesis).value());
    }
    for (std::size_t h = from + 1; h <= p; ++h) {
        const auto& [slot, id] = e.canonical[h];
        const auto block = canonical_block(e, h);
        if (!block) {
            e.output.err(fmt::format("reorg refused: canonical block {} at slot {} is not held", hex8(id), slot));
            return std::nullopt;
        }
        auto txs = body_transactions(block->body.transactions);
        auto next = txs ? apply_with_pipeline(e, *s, *block, *txs)
                        : pelun::Result<CommittedState, TransitionError>(
                              pelun::Err(TransitionError::of(TransitionError::Kind::BodyRootMismatch)));
        if (!next) {
            e.output.err(fmt::format("reorg refused: canonical block {} at slot {} no longer applies: {}", hex8(id),
                                     slot, txs ? next.error().debug() : txs.error()));
            return std::nullopt;
        }
        s = std::make_shared<const CommittedState>(std::move(next).value());
    }
    return s;
}

// Forgets that the transactions of an abandoned block were included at its slot.
void forget_inclusions(Engine& e, const BlockEnvelope& block) {
    auto txs = body_transactions(block.body.transactions);
    if (!txs) return;
    for (const PosTransaction& tx : *txs) e.included_txs.forget(tx.txid(), block.header.slot);
}

[[noreturn]] void rewrite_failed(const Engine& e, const std::string& why) {
    e.fatal("FATAL: block log rewrite failed: " + why);
}

// The log holds exactly the new chain: what follows the fork point's frame (canonical position
// p) is replaced by the branch. A log that does not hold the fork point is written anew whole.
void rewrite_log(Engine& e, std::size_t p, const std::vector<BlockEnvelope>& branch) {
    std::optional<store::StoredFrame> kept;
    if (p > 0) {
        auto found = e.store.find_block(e.canonical[p].first, e.canonical[p].second);
        if (!found) rewrite_failed(e, found.error().message);
        kept = std::move(*found);
    }
    if (p == 0 || kept) {
        std::vector<Bytes> encodings;
        encodings.reserve(branch.size());
        for (const BlockEnvelope& block : branch) encodings.push_back(codec::encode_envelope(block));
        if (auto r = e.store.replace_tail(kept, encodings); !r) rewrite_failed(e, r.error().message);
        return;
    }
    std::vector<Bytes> encodings;
    encodings.reserve(e.canonical.size());
    for (std::size_t h = 1; h < e.canonical.size(); ++h) {
        auto block = canonical_block(e, h);
        if (!block) {
            rewrite_failed(e, fmt::format("canonical block {} is not held in memory", hex8(e.canonical[h].second)));
        }
        encodings.push_back(codec::encode_envelope(*block));
    }
    if (auto r = e.store.rewrite(encodings); !r) rewrite_failed(e, r.error().message);
}

}  // namespace

void do_reorg(Engine& e, const Hash32& fork_point, std::vector<BlockEnvelope> branch) {
    // 1. The fork point's position.
    const auto position = canonical_height(e, fork_point);
    if (!position) {
        e.output.err(fmt::format("reorg refused: ancestor {} is not on the canonical chain", hex8(fork_point)));
        return;
    }
    const std::size_t p = static_cast<std::size_t>(*position);
    // 2. The latch.
    if (auto latch = cut_below_finalized_latch(e, fork_point)) {
        refuse_finality_rewind(e, *latch, branch);
        return;
    }
    // A switch below the finalized checkpoint (rewind allowed) first takes back into memory what
    // it abandons.
    if (auto missing = restore_above(e, p)) {
        e.output.err(fmt::format("reorg refused: canonical block {} at slot {} is not held", hex8(missing->second),
                                 missing->first));
        return;
    }
    // 3. The state at the fork point.
    const auto ancestor = ancestor_state(e, fork_point, p);
    if (!ancestor) return;
    // 4. The branch on top of it. Its transactions are recorded as included only once the switch
    // is certain (after the abandoned blocks' records went), so that an abandoned switch leaves the
    // records as they were and a transaction both branches carry keeps the new branch's record.
    struct Applied {
        Hash32 id;
        SharedState state;
        std::vector<PosTransaction> txs;
    };
    std::vector<Applied> applied;
    applied.reserve(branch.size());
    SharedState tip = *ancestor;
    for (const BlockEnvelope& block : branch) {
        const Hash32 id = BlockId::of(block.header);
        auto txs = body_transactions(block.body.transactions);
        if (!txs) {
            e.output.err(fmt::format("reorg candidate rejected at slot {}: {}", block.header.slot, txs.error()));
            return;
        }
        auto next = apply_with_pipeline(e, *tip, block, *txs);
        if (!next) {
            metrics::raise(metrics::NODE.blocks_rejected_total);
            e.output.err(fmt::format("reorg candidate {} invalid at slot {}: {}", hex8(id), block.header.slot,
                                     next.error().debug()));
            known_erase(e, id);
            return;
        }
        tip = std::make_shared<const CommittedState>(std::move(next).value());
        applied.push_back(Applied{id, tip, std::move(txs).value()});
    }

    const SharedState before = e.state.current;
    const std::uint64_t slot_before = e.head_index_slot();
    // 5. What the abandoned blocks included is no longer included.
    // (Read back from the block log when one is no longer held in memory.)
    for (std::size_t h = p + 1; h < e.canonical.size(); ++h) {
        if (auto block = canonical_block(e, h)) forget_inclusions(e, *block);
    }
    for (std::size_t i = 0; i < branch.size(); ++i) note_tx_slots(e, branch[i].header.slot, applied[i].txs);
    // 6. The new head state.
    e.state.change_head(tip);
    // 7. Recent states.
    e.recent_states.clear();
    remember_state(e, fork_point, *ancestor);
    for (const Applied& a : applied) remember_state(e, a.id, a.state);
    // 8. The canonical chain.
    canonical_cut(e, p);
    for (std::size_t i = 0; i < branch.size(); ++i) {
        // Canonical blocks above the finalized checkpoint are held among the known blocks.
        if (!e.blocks.contains(applied[i].id)) known_insert(e, applied[i].id, branch[i]);
        canonical_push(e, branch[i].header.slot, applied[i].id);
    }
    forget_kept_above(e, p);
    for (std::size_t i = 0; i < applied.size(); ++i) keep_state(e, p + 1 + i, applied[i].id, applied[i].state);
    // 9. Head slot and time.
    e.head_slot->store(e.head_index_slot());
    e.last_head_change = e.now_ms();
    // 10. The latch only rises.
    raise_latch(e, *tip);
    // The branch blocks are now canonical: their votes and transactions are no longer pending.
    for (std::size_t i = 0; i < branch.size(); ++i) {
        remove_included_votes(e, branch[i]);
        for (const Bytes& b : branch[i].body.transactions) e.mempool.erase(b);
        metrics::raise(metrics::NODE.blocks_applied_total);
    }
    // 11. Votes of earlier epochs.
    prune_recorded_votes(e, tip->slot / 32);
    // 12. Lifecycle transactions the new head no longer admits.
    revalidate_lifecycle_mempool(e);
    // What the new head's finalized checkpoint leaves in memory.
    settle_archive(e);
    // 13. During the replay the log already holds this chain.
    if (!e.live) return;
    // 14. The log holds exactly the new chain.
    rewrite_log(e, p, branch);
    // 15. The lines.
    announce_finality(e, *before, *tip);
    Hash32 root{};
    if (!branch.empty()) {
        root = branch.back().header.state_root;
    } else if (auto block = find_block(e, fork_point)) {
        root = block->header.state_root;
    } else {
        root = tip->compute_root();
    }
    e.output.out(fmt::format("REORG: adopted branch of {} blocks at ancestor {} (head slot {} -> {}), root {}",
                             branch.size(), hex8(fork_point), slot_before, e.head_index_slot(), hex8(root)));
    // 16. The anchor.
    enforce_ws_anchor(e);
}

void enforce_ws_anchor(Engine& e) {
    if (!e.ws_anchor || e.ws_conflict_reported) return;
    const auto& [a, r] = *e.ws_anchor;
    if (e.state.current->finality.finalized.epoch < a) return;
    const std::uint64_t limit = pelun::sat_mul<std::uint64_t>(a, 32);
    if (e.canonical.empty()) return;
    // The last canonical entry below the anchor epoch's first slot, entry 0 when none is (slots rise
    // along the index).
    const auto after = std::partition_point(e.canonical.begin() + 1, e.canonical.end(),
                                            [&](const auto& entry) { return entry.first < limit; });
    const Hash32 checkpoint = std::prev(after)->second;
    if (checkpoint == r) return;
    e.ws_conflict_reported = true;
    e.output.err(fmt::format("WS_CONFLICT at epoch {}: this node finalized {} where its weak-subjectivity anchor says {}.",
                             a, hex32(checkpoint), hex32(r)));
    if (e.started_without_own_finality) {
        e.fatal(
            "FATAL: this node synced with no finality of its own — the anchor was its only defense against a forged "
            "history, and the chain it followed contradicts it. Stopping rather than serving a history nothing vouches "
            "for. Re-check the checkpoint digest across independent publication channels before restarting.");
    }
    e.output.err(
        "Own finality stands: NOT reorganizing (a checkpoint can never override a running node's finality). Alert the "
        "operator and compare the published digest across independent channels.");
}

}  // namespace pelun_pos::engine
