/*
 * Moves the engine's head toward fork choice's best head. advance loops, taking as inputs the head
 * state's roster, its justified root and a vote total. It runs best_head, or reuses the last
 * result when neither those inputs nor the known-block count changed. It then walks from the best
 * head back to the canonical chain. The branch is then extended, handed to do_reorg, or refused
 * below the finality latch. extend applies blocks through apply_with_pipeline and, per applied
 * block, updates the head, canonical index, kept states, latch, votes, mempool and, when live, the
 * block log and output.
 */
#include "pelun-pos-node/src/engine/advance.hpp"

#include <algorithm>
#include <cassert>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/archive.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/mempool.hpp"
#include "pelun-pos-node/src/engine/preverify.hpp"
#include "pelun-pos-node/src/engine/reorg.hpp"
#include "pelun-pos-node/src/engine/views.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"

namespace pelun_pos::engine {

namespace tr = pelun_pos_committee::transition;
using codec::hex8;

// Uses the current head state's own epoch, so the stakes follow whichever state is head when
// called.
Roster head_roster(const Engine& e) {
    const CommittedState& h = *e.state.current;
    return h.consensus_roster_at(h.epoch);
}

namespace {

// Each recorded vote is observed as its head root and slot under its validator index; the store
// decides how several votes of one validator combine.
void observe_recorded(const Engine& e, fc::Store& s) {
    for (const auto& [key, a] : e.recorded_votes) {
        s.observe(a.data.validator_index, fc::Vote{a.data.head_root, a.data.slot});
    }
}

}  // namespace

// Stakes are set before the recorded votes are observed, on a store started from the engine's
// books, and only the blocks below `start` are offered to select_head.
Hash32 best_head(Engine& e, const Roster& roster, const Hash32& start) {
    fc::Store s = block_vote_store(e);
    for (const auto& r : roster) s.set_stake(r.validator, r.weight);
    observe_recorded(e, s);
    const auto blocks = blocks_below(e, start);
    return fc::select_head(blocks, s, start);
}

// Builds (id, parent) pairs from every known block, so it does not depend on the books; advance's
// assert compares it against best_head.
Hash32 plain_best_head(const Engine& e, const Roster& roster, const Hash32& start) {
    fc::Store s = plain_block_vote_store(e);
    for (const auto& r : roster) s.set_stake(r.validator, r.weight);
    observe_recorded(e, s);
    std::vector<std::pair<Hash32, Hash32>> pairs;
    pairs.reserve(e.blocks.size());
    for (const auto& [id, env] : e.blocks) pairs.emplace_back(id, env.header.parent);
    return fc::select_head(pairs, s, start);
}

pelun::Result<CommittedState, TransitionError> apply_with_pipeline(Engine& e, const CommittedState& parent,
                                                                   const BlockEnvelope& block,
                                                                   const std::vector<PosTransaction>& txs) {
    ChainBooks& b = books(e);
    // The workers are rebuilt when absent or sized differently, for example when worker_count
    // changes from 4 to 8.
    if (b.worker_count > 0 && (!b.workers || b.workers->size() != b.worker_count)) {
        b.workers = std::make_unique<SignatureWorkers>(b.worker_count);
    }
    PassedChecks passed;
    // With worker_count 0, no preverification runs and `passed` stays empty.
    if (b.worker_count > 0) passed = preverify(b.workers.get(), block_checks(parent, block, txs));
    const tr::Transition<PreverifiedVerifier> pipeline{PreverifiedVerifier{&passed}};
    // Counts every call, whether or not the block then applies.
    ++b.pipeline_calls;
    return pipeline.apply_block(parent, pelun_pos_committee::interfaces::ProposalEnvelope{block.signature, block.header},
                                block.body.attestations, txs);
}

void raise_latch(Engine& e, const CommittedState& s) {
    const Hash32& r = s.finality.finalized.root;
    const auto h = canonical_height(e, r);
    // An unknown finalized root or height 0 (genesis) leaves the latch alone.
    if (!h || *h == 0) return;
    // The latch only rises: with the latch at 40 and finalized at height 32, it stays at 40.
    if (!e.finality_latch || e.finality_latch->first < *h) e.finality_latch = std::make_pair(*h, r);
}

void prune_recorded_votes(Engine& e, std::uint64_t epoch) {
    // The epoch is slot / 32: for epoch 5, slot 159 (epoch 4) goes and slot 160 stays.
    std::erase_if(e.recorded_votes, [&](const auto& kv) { return kv.second.data.slot / 32 < epoch; });
}

void remove_included_votes(Engine& e, const BlockEnvelope& block) {
    for (const auto& a : block.body.attestations) {
        // The key is the validator index with the vote's signing root; only a vote that was
        // actually recorded raises the removal counter.
        if (e.recorded_votes.erase({a.data.validator_index, a.data.signing_root()}) != 0) {
            e.included_vote_removals.add();
        }
    }
}

bool announce_finality(Engine& e, const CommittedState& before, const CommittedState& after) {
    const auto& j = after.finality.justified;
    const auto& f = after.finality.finalized;
    // The JUSTIFIED line is independent of the finalized check below; only a rise in the finalized
    // epoch returns true.
    if (j.epoch > before.finality.justified.epoch) {
        e.output.out(fmt::format("*** JUSTIFIED epoch {} ({})", j.epoch, hex8(j.root)));
    }
    if (f.epoch <= before.finality.finalized.epoch) return false;
    // Whole seconds, from the engine clock in milliseconds.
    metrics::store(metrics::NODE.last_finality_advance_unix, e.now_ms() / 1000);
    e.output.out(fmt::format("*** FINALIZED epoch {} ({})", f.epoch, hex8(f.root)));
    return true;
}

namespace {

// Applies the branch blocks on the current head, in order, until one is refused.
void extend(Engine& e, const std::vector<BlockEnvelope>& branch) {
    for (const BlockEnvelope& block : branch) {
        const Hash32 id = pelun_pos_committee::header::BlockId::of(block.header);
        // Kept as a shared pointer so the pre-block state survives change_head and
        // announce_finality can compare against it.
        const SharedState before = e.state.current;

        auto txs = body_transactions(block.body.transactions);
        if (!txs) {
            e.output.err(fmt::format("apply refused: {}", txs.error()));
            // The refused block leaves the known blocks, and the return skips the rest of the
            // branch, whose blocks descend from it.
            known_erase(e, id);
            return;
        }
        auto applied = apply_with_pipeline(e, *before, block, *txs);
        if (!applied) {
            metrics::raise(metrics::NODE.blocks_rejected_total);
            if (e.live) {
                e.output.err(fmt::format("reject {} at slot {}: {}", hex8(id), block.header.slot,
                                         applied.error().debug()));
            }
            known_erase(e, id);
            return;
        }
        const SharedState s = std::make_shared<const CommittedState>(std::move(applied).value());

        // The order matters: keep_state takes its height from canonical.size() - 1, so it must
        // follow canonical_push.
        e.state.change_head(s);
        remember_state(e, id, s);
        canonical_push(e, block.header.slot, id);
        keep_state(e, e.canonical.size() - 1, id, s);  // a reorganisation may start from it
        e.head_slot->store(block.header.slot);
        e.last_head_change = e.now_ms();
        raise_latch(e, *s);
        remove_included_votes(e, block);
        mempool_after_block(e, block, *txs);
        // Votes are pruned against the new head's epoch, s->slot / 32.
        prune_recorded_votes(e, s->slot / 32);
        stale_input_sweep(e);
        metrics::raise(metrics::NODE.blocks_applied_total);

        // When not live (replay), the block-log append and the output lines are skipped, but all
        // state updates above still happen.
        if (!e.live) continue;
        if (auto r = e.store.append(block); !r) {
            metrics::raise(metrics::NODE.store_append_failures_total);
            // A block applied but not logged goes through the engine's fatal path rather than
            // continuing.
            e.fatal("FATAL: block log append failed: " + r.error().message);
        }
        e.output.out(fmt::format("[slot {}] applied {} by v{} — head root {}, justified e{}, finalized e{}",
                                 block.header.slot, hex8(id), block.header.proposer_index,
                                 hex8(block.header.state_root), s->finality.justified.epoch,
                                 s->finality.finalized.epoch));
        // enforce_ws_anchor runs only when this block raised the finalized epoch.
        if (announce_finality(e, *before, *s)) enforce_ws_anchor(e);
    }
}

// The fork-choice inputs of the last computed pass and the head they gave, for reuse on the next
// pass.
struct Memo {
    Roster roster;
    std::size_t known = 0;
    std::uint64_t votes = 0;
    Hash32 start{};
    Hash32 head{};
};

}  // namespace

void advance(Engine& e) {
    const std::uint64_t k = known_count(e);
    // Saturating 2k + 2. For k = 5, passes 0 to 12 run, which is at most 13 = 2k + 3.
    const std::uint64_t last_pass = pelun::sat_add(pelun::sat_mul<std::uint64_t>(2, k), std::uint64_t{2});
    std::optional<Memo> memo;
    for (std::uint64_t pass = 0;; ++pass) {
        // 1. Inputs.
        const SharedState head = e.state.current;
        Roster roster = head_roster(e);
        const Hash32 start = head->finality.justified.root;
        // The removal counter only rises, so the sum still changes when one vote is included and
        // another recorded: 10 recorded, then one removed and one added, moves the sum from 10 to
        // 11.
        const std::uint64_t votes = pelun::sat_add<std::uint64_t>(e.recorded_votes.size(), e.included_vote_removals.value);

        // 2-5. Fork choice, unless nothing that feeds it changed.
        Hash32 best;
        // All four inputs and the known-block count must match for the memo to be reused.
        if (memo && memo->roster == roster && memo->known == e.blocks.size() && memo->votes == votes &&
            memo->start == start) {
            best = memo->head;
        } else {
            best = best_head(e, roster, start);
            // In debug builds, checks the books-based result against the plain rebuild.
            assert(best == plain_best_head(e, roster, start));
            memo = Memo{std::move(roster), e.blocks.size(), votes, start, best};
        }

        // 6. Nothing to do.
        const Hash32 current = head_id(e);
        if (best == current) return;

        // 7. The fork point and the branch up to the best head.
        const std::uint64_t known = known_count(e);
        std::vector<BlockEnvelope> branch;
        Hash32 cursor = best;
        // Each step follows a parent. A block absent from the known blocks, or a branch longer
        // than the known count (known + 1 entries), stops the walk and asks for sync instead.
        while (!e.canonical_ids.contains(cursor)) {
            auto it = e.blocks.find(cursor);
            if (it == e.blocks.end() || branch.size() > known) {
                e.sync_wanted = true;
                return;
            }
            branch.push_back(it->second);
            cursor = it->second.header.parent;
        }
        // The walk collected blocks newest first; applying needs oldest first.
        std::reverse(branch.begin(), branch.end());

        // 8. Extend, or switch, or refuse.
        if (cursor == current) {
            extend(e, branch);
        } else if (auto latch = cut_below_finalized_latch(e, cursor)) {
            refuse_finality_rewind(e, *latch, branch);
            return;
        } else {
            do_reorg(e, cursor, std::move(branch));
        }
        // Otherwise another pass reruns fork choice on the changed state, since the head may still
        // differ from the best head.
        if (pass >= last_pass) return;
    }
}

}  // namespace pelun_pos::engine
