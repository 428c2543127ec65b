/*
 * Judges attestations arriving from the network against the head state rolled to each
 * attestation's epoch, and records accepted ones as votes keyed by validator and signing root.
 * judge_gossip_attestation filters by epoch reach, gathers the rolled state, active validators and
 * seed, and hands the attestation to the engine's attestation pool. on_gossip_attestation turns
 * the pool's decision into side effects and a numeric verdict. preverify_votes batches the
 * signature checks of several attestations on the engine's worker pool, which it creates on first
 * use.
 */
#include "pelun-pos-node/src/engine/votes.hpp"

#include <array>
#include <fmt/format.h>
#include <utility>

#include "pelun-pos-committee/src/gossip.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/evidence.hpp"
#include "pelun-pos-node/src/engine/mempool.hpp"
#include "pelun-pos-node/src/engine/reject_lines.hpp"
#include "pelun-pos-node/src/engine/views.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"

namespace pelun_pos::engine {

namespace tr = pelun_pos_committee::transition;
namespace gossip = pelun_pos_committee::gossip;
using pelun_pos_committee::attestation::RejectReason;

std::string_view reject_reason_name(RejectReason r) {
    static constexpr std::array<std::string_view, 5> NAMES{
        "NotInCommittee", "BadSignature", "UnknownValidator", "FutureSlot", "NonMonotonicCheckpoints"};
    const auto i = static_cast<std::size_t>(r);
    // The lookup indexes by the enum's numeric value, so the array order must follow
    // RejectReason's order; any value past the end names Unknown.
    return i < NAMES.size() ? NAMES[i] : std::string_view("Unknown");
}

bool vote_epoch_in_reach(std::uint64_t slot, std::uint64_t wall) {
    const std::uint64_t e = slot / 32;
    const std::uint64_t w = wall / 32;
    // Example: wall 63 is epoch 1, so slot 64 (epoch 2) is in reach, while slot 96 (epoch 3) and
    // slot 31 (epoch 0) are not.
    return e == w || e == w + 1;
}

PreverifiedVotes preverify_votes(Engine& e, const std::vector<const Attestation*>& votes, std::uint64_t wall) {
    PreverifiedVotes out;
    ChainBooks& b = books(e);
    // Fewer than two votes, or no configured workers, return the result empty without any check.
    if (votes.size() < 2 || b.worker_count == 0) return out;
    std::vector<SigCheck> checks;
    checks.reserve(votes.size());
    for (const Attestation* a : votes) {
        if (!vote_epoch_in_reach(a->data.slot, wall)) continue;
        SharedState s = rolled_to(e, a->data.slot / 32);
        const auto key = s->pubkey(a->data.validator_index);
        if (!key) continue;
        checks.push_back(SigCheck{*key, a->data.signing_root(), a->signature});
        // The states are held so the keys the checks refer to stay alive. A state is pushed only
        // when it differs from the last one pushed, so a run of votes in one epoch shares a single
        // entry.
        if (out.states.empty() || out.states.back() != s) out.states.push_back(std::move(s));
    }
    if (checks.size() < 2) return out;
    // The worker pool is built on first use and rebuilt when the configured worker count changes.
    if (!b.workers || b.workers->size() != b.worker_count) b.workers = std::make_unique<SignatureWorkers>(b.worker_count);
    out.passed = preverify(b.workers.get(), checks);
    return out;
}

std::optional<gossip::GossipDecision> judge_gossip_attestation(
    Engine& e, const Attestation& a, std::uint64_t wall, const pelun_pos_committee::attestation::SignatureVerifier& verifier) {
    // 1. Only the wall epoch and the next.
    if (!vote_epoch_in_reach(a.data.slot, wall)) return std::nullopt;
    // 2. The rolled state, its active validators and the seed seen from the target.
    const std::uint64_t epoch = a.data.slot / 32;
    const SharedState rolled = rolled_to(e, epoch);
    const auto active = rolled->active_validators();
    const std::optional<Hash32> seed = seed_for_attestation(e, a.data.target_root, epoch);
    // 3-4. A known target without a seed is ignored here; everything else goes to the pool.
    gossip::GossipDecision d;
    // Only a target the engine knows, canonical or in the block map, is ignored for lacking a
    // seed; an unknown target reaches the pool with no seed.
    if (!seed && (e.canonical_ids.contains(a.data.target_root) || e.blocks.contains(a.data.target_root))) {
        d.v = gossip::GossipDecision::Ignore{gossip::IgnoreReason::NoSeed};
    } else {
        const gossip::BlockKnown known = [&e](const Hash32& root) {
            return e.canonical_ids.contains(root) || e.blocks.contains(root);
        };
        d = e.attestations.process(a, e.current_slot, seed, active, *rolled, known, verifier);
    }
    return d;
}

std::uint8_t on_gossip_attestation(Engine& e, const Attestation& a, std::uint64_t wall,
                                   const pelun_pos_committee::attestation::SignatureVerifier& verifier) {
    auto judged = judge_gossip_attestation(e, a, wall, verifier);
    if (!judged) return 1;
    gossip::GossipDecision& d = *judged;
    // 5. Per decision.
    if (auto* acc = std::get_if<gossip::GossipDecision::Accept>(&d.v)) {
        const std::uint32_t v = a.data.validator_index;
        // Equivocation evidence becomes a slashing transaction submitted through on_transaction,
        // and both outcomes are written to the error output.
        if (acc->evidence) {
            metrics::raise(metrics::NODE.equivocations_observed_total);
            PosTransaction tx{tr::SlashingEvidence{tr::EvidencePair{std::move(*acc->evidence)}}};
            if (auto admitted = on_transaction(e, std::move(tx)); admitted) {
                e.output.err(fmt::format("slashing evidence against v{} admitted and broadcast", v));
            } else {
                e.output.err(fmt::format("slashing evidence against v{} not submitted: {}", v, admitted.error().debug()));
            }
        }
        note_possible_doppelganger(e, v, a.data.slot);
        // A later attestation with the same validator and signing root replaces the stored one.
        e.recorded_votes.insert_or_assign({v, a.data.signing_root()}, a);
        return 0;
    }
    if (auto* rej = std::get_if<gossip::GossipDecision::Reject>(&d.v)) {
        reject_line(e, RejectCause::Attestation,
                    fmt::format("attestation from v{} REJECTED: {}", a.data.validator_index,
                                reject_reason_name(rej->reason)));
        return 2;
    }
    // Ignore, and any decision other than Accept or Reject, reports 1.
    return 1;
}

}  // namespace pelun_pos::engine
