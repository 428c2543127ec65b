#include "pelun-pos-node/src/engine/ingest.hpp"

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "pelun-crypto/src/crypto.hpp"
#include "pelun-pos-committee/src/derive.hpp"
#include "pelun-pos-committee/src/schedule.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/advance.hpp"
#include "pelun-pos-node/src/engine/archive.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/duties.hpp"
#include "pelun-pos-node/src/engine/evidence.hpp"
#include "pelun-pos-node/src/engine/reject_lines.hpp"
#include "pelun-pos-node/src/engine/side_blocks.hpp"
#include "pelun-pos-node/src/engine/views.hpp"
#include "pelun-pos-node/src/net/frames.hpp"

namespace pelun_pos::engine {

namespace tr = pelun_pos_committee::transition;
namespace gossip = pelun_pos_committee::gossip;
using codec::hex8;

namespace {

bool registry_changing(const std::vector<PosTransaction>& txs) {
    return std::any_of(txs.begin(), txs.end(), [](const PosTransaction& t) {
        return std::holds_alternative<tr::Deposit>(t.v) || std::holds_alternative<tr::FundedDeposit>(t.v);
    });
}

// Whether the header's proposer is not the one the schedule names for its slot, judged on the
// state the block pipeline would use; false when that state is not at hand.
bool off_schedule(const Engine& e, const pelun_pos_committee::header::BlockHeaderV4& h) {
    const auto s = state_at_hand_for(e, h.parent, h.slot);
    if (!s) return false;
    const DutyBasis basis = duty_basis(**s, (*s)->epoch);
    const auto scheduled = pelun_pos_committee::schedule::proposer(basis.seed, h.slot, basis.roster);
    return !scheduled || *scheduled != h.proposer_index;
}

bool parked_conflict(const Engine& e, const Hash32& id) {
    return std::any_of(e.parked_conflicts.begin(), e.parked_conflicts.end(),
                       [&](const auto& p) { return p.first == id; });
}

// Judges one envelope; an accepted one appends the orphans it brings back to `queue`.
IngestVerdict judge(Engine& e, BlockEnvelope env, IngestSource source, std::deque<BlockEnvelope>& queue) {
    const Hash32 id = pelun_pos_committee::header::BlockId::of(env.header);
    const auto& h = env.header;

    // 1. Known, canonical or parked.
    if (e.blocks.contains(id) || e.canonical_ids.contains(id) || parked_conflict(e, id)) {
        return IngestVerdict::Ignored;
    }
    // 2. Commitments.
    if (pelun_pos_committee::derive::attestation_root(env.body.attestations) != h.attestation_root ||
        pelun_pos_committee::derive::body_root(env.body.transactions) != h.body_root) {
        reject_line(e, RejectCause::Commitments,
                    fmt::format("reject {}: body/attestation commitment mismatch", hex8(id)));
        return IngestVerdict::Rejected;
    }
    // 3. Body decoding.
    auto txs = body_transactions(env.body.transactions);
    if (!txs) {
        reject_line(e, RejectCause::Body, fmt::format("reject {}: {}", hex8(id), txs.error()));
        return IngestVerdict::Rejected;
    }
    // 4. Slot zero.
    if (h.slot == 0) return IngestVerdict::Rejected;
    // 5. Horizon, network blocks only.
    if (source == IngestSource::Network) {
        const std::uint64_t wall = e.wall_slot();
        const std::uint64_t horizon = pelun::sat_add(wall, HORIZON_SLOTS);
        if (h.slot > horizon) {
            reject_line(e, RejectCause::Horizon,
                        fmt::format("reject {}: slot {} is past this node's horizon {} (wall {} + {})", hex8(id), h.slot,
                                    horizon, wall, HORIZON_SLOTS));
            return IngestVerdict::Rejected;
        }
        if (e.live && h.slot > pelun::sat_add(wall, AHEAD_SLOTS)) {
            e.future_blocks_ignored.add();
            reject_line(e, RejectCause::Ahead,
                        fmt::format("reject {}: slot {} is more than {} ahead of wall slot {}", hex8(id), h.slot,
                                    AHEAD_SLOTS, wall));
            return IngestVerdict::Ignored;
        }
    }
    // 6. Proposer key.
    const SharedState head = e.state.current;
    const auto key = head->pubkey(h.proposer_index);
    if (!key) {
        park_orphan(e, id, std::move(env));
        return IngestVerdict::Ignored;
    }
    // 7. Proposer signature.
    if (!pelun_crypto::crypto::verify(*key, h.proposal_signing_root(), env.signature)) {
        if (h.proposer_index < e.genesis_validator_count) {
            e.signature_rejections.add();
            reject_line(e, RejectCause::Signature,
                        fmt::format("reject {}: proposer {} signature does not verify", hex8(id), h.proposer_index));
            return IngestVerdict::Rejected;
        }
        park_orphan(e, id, std::move(env));
        return IngestVerdict::Ignored;
    }
    // 8. Parent.
    if (!e.canonical_ids.contains(h.parent) && !e.blocks.contains(h.parent)) {
        park_orphan(e, id, std::move(env));
        return IngestVerdict::Ignored;
    }
    // 9. Accept.
    const bool changes_registry = registry_changing(*txs);
    observe_proposer_equivocation(e, env);
    // A network block whose proposer the schedule does not name could never apply: refused here,
    // where the parent's state for the block's epoch is at hand, rather than kept until finality.
    if (source == IngestSource::Network && off_schedule(e, h)) {
        reject_line(e, RejectCause::Schedule,
                    fmt::format("reject {}: proposer {} is not the scheduled proposer of slot {}", hex8(id),
                                h.proposer_index, h.slot));
        return IngestVerdict::Rejected;
    }
    const std::uint32_t proposer = h.proposer_index;
    const std::uint64_t slot = h.slot;
    known_insert(e, id, std::move(env));
    if (source == IngestSource::Network) note_possible_doppelganger(e, proposer, slot);
    advance(e);
    release_held(e, id);
    prune_below_finalized(e);
    cap_side_blocks(e);
    // Orphans that may now be judged differently, in pool order.
    const std::size_t n = take_orphans(
        e, [&](const BlockEnvelope& o) { return changes_registry || o.header.parent == id; },
        [&](BlockEnvelope o) { queue.push_back(std::move(o)); });
    e.orphan_requeues.add(n);
    return IngestVerdict::Accepted;
}

}  // namespace

IngestVerdict ingest_from_judged(Engine& e, BlockEnvelope envelope, IngestSource source) {
    std::deque<BlockEnvelope> queue;
    queue.push_back(std::move(envelope));
    std::optional<IngestVerdict> verdict;
    while (!queue.empty()) {
        BlockEnvelope next = std::move(queue.front());
        queue.pop_front();
        const IngestVerdict v = judge(e, std::move(next), source, queue);
        if (!verdict) verdict = v;
    }
    return *verdict;
}

void park_orphan(Engine& e, const Hash32& id, BlockEnvelope envelope) {
    for (const auto& [pid, env] : e.orphans) {
        if (pid == id) return;
    }
    ChainBooks& b = books(e);
    sync_pool_sizes(e);
    const std::uint64_t size = codec::envelope_len(envelope);
    while (!e.orphans.empty() && (e.orphans.size() >= MAX_ORPHANS || b.orphan_bytes + size > b.orphan_byte_cap)) {
        e.orphans.pop_front();
        b.orphan_bytes -= b.orphan_sizes.front();
        b.orphan_sizes.pop_front();
        e.orphans_dropped.add();
    }
    e.orphans.emplace_back(id, std::move(envelope));
    b.orphan_sizes.push_back(size);
    b.orphan_bytes += size;
    e.sync_wanted = true;
}

void release_held(Engine& e, const Hash32& id) {
    // 1. Nothing held at all.
    if (e.attestations.pending.empty()) return;
    // 2. The pool leaves the record while it judges.
    gossip::AttestationPool pool = std::move(e.attestations);
    e.attestations = gossip::AttestationPool{};

    std::vector<std::pair<Attestation, gossip::GossipDecision>> judged;
    {
        // 3. The judging state, roster and seed.
        const std::uint64_t now = e.current_slot;
        const std::uint64_t epoch = now / 32;
        const SharedState judging = rolled_to(e, epoch);
        const auto roster = judging->consensus_roster_at(judging->epoch);
        std::optional<Hash32> seed = seed_for_attestation(e, id, epoch);
        if (!seed) {
            if (now < 32) {
                seed = judging->genesis_seed;
            } else {
                auto it = judging->epoch_seeds.find(epoch - 1);
                seed = it != judging->epoch_seeds.end() ? it->second : judging->genesis_seed;
            }
        }
        // 4-5. The attestations held for this block, in hold order, as fresh arrivals.
        const keys::HybridVerifier verifier;
        const gossip::BlockKnown known = [&e](const Hash32& root) {
            return e.canonical_ids.contains(root) || e.blocks.contains(root);
        };
        for (Attestation& a : pool.release(id)) {
            gossip::GossipDecision d = pool.process(a, now, seed, roster, *judging, known, verifier);
            judged.emplace_back(std::move(a), std::move(d));
        }
        // 6. The roster and the judging state go here.
    }
    // 7. The pool goes back.
    e.attestations = std::move(pool);
    // 8. Accepted votes are recorded, and sent on once live.
    for (auto& [a, d] : judged) {
        if (!std::holds_alternative<gossip::GossipDecision::Accept>(d.v)) continue;
        e.recorded_votes.insert_or_assign({a.data.validator_index, a.data.signing_root()}, a);
        if (e.live) e.net.broadcast(net::att_frame(a));
    }
}

void prune_below_finalized(Engine& e) {
    const std::uint64_t f = e.state.current->finality.finalized.epoch;
    if (f == 0 || f > std::numeric_limits<std::uint64_t>::max() / 32) return;
    const std::uint64_t cut = 32 * f;
    const ChainBooks& b = books(e);
    // 1. Non-canonical known blocks below the cut (canonical ones stay).
    std::vector<Hash32> stale;
    for (auto it = b.off_chain.begin(); it != b.off_chain.end() && it->first < cut; ++it) stale.push_back(it->second);
    std::sort(stale.begin(), stale.end());
    for (const Hash32& id : stale) {
        if (known_erase(e, id)) e.stale_blocks_pruned.add();
    }
    // 2. Orphans below the cut.
    e.orphans_dropped.add(take_orphans(e, [&](const BlockEnvelope& o) { return o.header.slot < cut; }));
    // Canonical blocks at or below the finalized checkpoint leave memory for the block log.
    settle_archive(e);
}

}  // namespace pelun_pos::engine
