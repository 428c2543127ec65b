/*
 * Keeps this node's validator moving through its lifecycle and turns what arrives from the network
 * into evidence or alarms. maintain_validator_lifecycle builds a withdrawal or a RANDAO re-commit
 * and sends it through on_transaction like any other transaction. observe_proposer_equivocation
 * keeps a bounded, slot-ordered window of seen proposals and makes slashing evidence from a
 * second, different header for the same (slot, proposer). note_possible_doppelganger raises the
 * engine's one-way doppelganger flag when the node's own validator is seen acting near the end of
 * the observation window.
 */
#include "pelun-pos-node/src/engine/evidence.hpp"

#include <fmt/format.h>
#include <limits>
#include <variant>

#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/staking.hpp"
#include "pelun-pos-committee/src/transition/block.hpp"
#include "pelun-pos-node/src/engine/mempool.hpp"
#include "pelun-pos-node/src/engine/views.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"

namespace pelun_pos::engine {

namespace tr = pelun_pos_committee::transition;
namespace beacon = pelun_pos_committee::beacon;
using pelun_pos_committee::interfaces::NO_EPOCH;
using pelun_pos_committee::interfaces::ProposalEnvelope;

void maintain_validator_lifecycle(Engine& e, std::uint64_t epoch) {
    // 1-4. The head in the wall epoch, a keystore, a registered validator.
    const SharedState head = e.state.current;
    // Acts only when the head state lies in the given epoch (32 slots each); a head in another
    // epoch does nothing.
    if (head->slot / 32 != epoch) return;
    if (!e.keystore) return;
    const auto v = duty_index(e, *head);
    if (!v) return;
    auto rec = head->validators->find(*v);
    if (rec == head->validators->end()) return;
    const auto& r = rec->second;

    // 5. A re-commit of this epoch is already pending.
    for (const auto& [key, entry] : e.mempool.entries()) {
        const auto* c = std::get_if<tr::RandaoRecommit>(&entry.tx.v);
        // A re-commit for this validator and epoch already pending in the mempool stops a
        // duplicate from being built.
        if (c != nullptr && c->validator == *v && c->epoch == epoch) return;
    }

    std::optional<PosTransaction> tx;
    // Withdrawal wins when the lifecycle epoch is reached, a withdrawable epoch is set and
    // reached, and stake remains. For example, withdrawable_epoch 10 at epoch 12 with stake 5
    // qualifies; with stake 0 it does not.
    if (epoch >= LIFECYCLE_EPOCH && r.withdrawable_epoch != NO_EPOCH && epoch >= r.withdrawable_epoch &&
        r.own_stake_sat != 0) {
        // 6. Withdrawal.
        tx = PosTransaction{tr::Withdraw{*v}};
    } else {
        // 7. Re-commit of a used-up chain.
        auto used = head->randao_reveals_used.find(*v);
        // A re-commit needs an unslashed, non-exiting validator whose used reveals equal exactly
        // CHAIN_REVEALS, and a network domain for the seed; any miss returns without a
        // transaction.
        if (epoch < LIFECYCLE_EPOCH || r.slashed || r.exit_epoch != NO_EPOCH || used == head->randao_reveals_used.end() ||
            used->second != beacon::CHAIN_REVEALS || !head->network_domain) {
            return;
        }
        const std::uint32_t g = pelun_pos_committee::staking::validator_randao_generation(*head, *v);
        // At the u32 maximum, g + 1 would wrap to 0, so no re-commit is built.
        if (g == std::numeric_limits<std::uint32_t>::max()) return;
        const Hash32 seed = e.keystore->randao_seed_for(*head->network_domain, g + 1);
        const beacon::RandaoChain chain = beacon::RandaoChain::generate(seed);
        const Hash32 commitment = chain.commitment();
        const Hash32 root = beacon::recommit_signing_root(*v, epoch, commitment);
        tx = PosTransaction{tr::RandaoRecommit{*v, commitment, epoch, e.keystore->sign(root)}};
    }
    // 8. Through admission, like any transaction.
    if (auto admitted = on_transaction(e, std::move(*tx)); !admitted) {
        e.output.err(fmt::format("validator lifecycle action for v{} deferred: {}", *v, admitted.error().debug()));
    }
}

void observe_proposer_equivocation(Engine& e, const BlockEnvelope& block) {
    // 1. Evidence is admitted only from the activation slot on.
    if (e.state.current->slot < tr::SLASHING_EVIDENCE_ACTIVATION_SLOT) return;
    // 2. The pair and the proposal.
    const std::pair<std::uint64_t, std::uint32_t> k{block.header.slot, block.header.proposer_index};
    ProposalEnvelope p{block.signature, block.header};
    // 3. A proposal already seen for the pair.
    if (auto it = e.seen_proposals.find(k); it != e.seen_proposals.end()) {
        // An identical header is a re-delivery, not equivocation.
        if (it->second.header == p.header) return;
        const std::uint32_t v = k.second;
        PosTransaction tx{tr::SlashingEvidence{tr::EvidencePair{tr::ProposalPair{it->second, std::move(p)}}}};
        metrics::raise(metrics::NODE.equivocations_observed_total);
        if (auto admitted = on_transaction(e, std::move(tx)); admitted) {
            e.output.err(fmt::format("slashing evidence against v{} admitted and broadcast", v));
        } else {
            e.output.err(fmt::format("slashing evidence against v{} not submitted: {}", v, admitted.error().debug()));
        }
        // The first-seen proposal stays stored, so each further conflicting header is paired
        // against it.
        return;
    }
    // 4. A new pair: the window behind the head, the count, then the insertion.
    const std::uint64_t cutoff = pelun::sat_sub(e.head_index_slot(), SEEN_PROPOSAL_SLOTS);
    // Keys sort by slot first, so lower_bound on (cutoff, 0) removes exactly the slots below the
    // cutoff.
    e.seen_proposals.erase(e.seen_proposals.begin(), e.seen_proposals.lower_bound({cutoff, 0}));
    while (e.seen_proposals.size() >= MAX_SEEN_PROPOSALS) e.seen_proposals.erase(e.seen_proposals.begin());
    e.seen_proposals.emplace(k, std::move(p));
}

void note_possible_doppelganger(Engine& e, std::uint32_t validator, std::uint64_t slot) {
    const auto mine = duty_index(e, *e.state.current);
    if (!mine || *mine != validator) return;
    if (e.doppelganger_detected || !e.observation_end || !e.live) return;
    const std::uint64_t end = *e.observation_end;
    // Counts a duty at or after end minus the window only while current_slot is below end. For
    // example, with end 100 and a 2-slot window, slots 98 and later count.
    if (slot < pelun::sat_sub(end, DOPPELGANGER_WINDOW_SLOTS) || e.current_slot >= end) return;
    // Once the flag is set, the early return above keeps later sightings from reporting again.
    e.doppelganger_detected = true;
    // From here on this node performs no duty.
    metrics::store(metrics::NODE.validator_active, 0);
    e.output.err(fmt::format(
        "DOPPELGANGER DETECTED: validator {} produced a duty at wall slot {} while this process was still inside its "
        "{}-slot observation window and had not yet started its own duties — another instance of this key is signing "
        "on the network right now. REFUSING to start duties. This requires an operator to confirm only one instance "
        "of this key is running before restarting; bypass with --no-doppelganger-check or PELUN_NO_DOPPELGANGER=1 "
        "(NOT recommended).",
        validator, e.current_slot, DOPPELGANGER_WINDOW_SLOTS));
}

}  // namespace pelun_pos::engine
