/*
 * Judges gossip attestations and keeps the pool's maps in step with each other. process runs cheap
 * checks first: the slot window, checkpoint order, duplicates and the duty's vote limit. Then come
 * committee membership, the key and the signature. A vote whose head or target block is unknown
 * goes to hold; any other vote is recorded under its duty. hold, evict and release each touch the
 * same four structures: pending, held_keys, waiting and held_per_duty. A hold written to one of
 * them must be undone in the others. prune trims by slot, using the ordering of the maps keyed by
 * Duty.
 */
#include "pelun-pos-committee/src/gossip.hpp"

#include <algorithm>

#include "common/src/arith.hpp"
#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/src/transition/smt.hpp"

namespace pelun_pos_committee::gossip {

namespace {

GossipDecision ignore(IgnoreReason r) { return {GossipDecision::Ignore{r}}; }
GossipDecision reject(RejectReason r) { return {GossipDecision::Reject{r}}; }

}  // namespace

GossipDecision AttestationPool::process(const Attestation& attestation, std::uint64_t current_slot,
                                        const std::optional<Hash32>& seed, const interfaces::Roster& roster,
                                        const attestation::KeyLookup& keys, const BlockKnown& block_known,
                                        const attestation::SignatureVerifier& verifier) {
    const attestation::AttestationData& d = attestation.data;
    const Duty duty{d.slot, d.validator_index};

    // 1. The window around the current slot.
    if (d.slot > pelun::sat_add(current_slot, std::uint64_t{1}) ||
        pelun::sat_add(d.slot, SLOT_WINDOW) < current_slot) {
        return ignore(IgnoreReason::OutsideWindow);
    }
    // 2. Checkpoint order.
    if (d.source_epoch >= d.target_epoch) return reject(RejectReason::NonMonotonicCheckpoints);
    // 3.
    const Hash32 root = d.signing_root();
    // 4-5. Duplicates and the duty's vote limit.
    if (auto rec = duties.find(duty); rec != duties.end()) {
        // A duty holds at most two votes, so a linear scan over signing roots is enough.
        for (const auto& [r, _] : rec->second.votes) {
            if (r == root) return ignore(IgnoreReason::Duplicate);
        }
        // This comes after the duplicate scan, so resending a vote that is already recorded
        // reports Duplicate, not DutyFull.
        if (rec->second.votes.size() >= MAX_VOTES_PER_DUTY) return ignore(IgnoreReason::DutyFull);
    }
    // Catches the same vote while it is still held and not yet recorded under duties.
    if (held_keys.contains(HeldKey{d.slot, d.validator_index, root})) return ignore(IgnoreReason::Duplicate);

    // 6. Committee of the slot; without a seed, the whole roster.
    std::vector<std::uint32_t> committee;
    if (seed) {
        committee = committees::committee_for_slot(*seed, d.slot, roster);
    } else {
        // The roster is sorted here because the binary_search below needs ascending order.
        committee.reserve(roster.size());
        for (const interfaces::RosterEntry& e : roster) committee.push_back(e.validator);
        std::sort(committee.begin(), committee.end());
    }
    if (!std::binary_search(committee.begin(), committee.end(), d.validator_index)) {
        return reject(RejectReason::NotInCommittee);
    }
    // 7-8. Key and signature.
    const std::optional<pelun::ByteView> key = keys.pubkey(d.validator_index);
    // A missing key ignores the vote rather than rejecting it.
    if (!key) return ignore(IgnoreReason::UnknownKey);
    if (!verifier.verify_with_key(*key, root, attestation.signature)) return reject(RejectReason::BadSignature);

    // 9. Blocks it refers to that have not arrived: hold it for them.
    std::optional<Hash32> awaited;
    // The head root is checked first, so only one awaited root is recorded even when both blocks
    // are missing.
    if (!block_known(d.head_root)) {
        awaited = d.head_root;
    } else if (!block_known(d.target_root)) {
        awaited = d.target_root;
    }
    if (awaited) {
        auto h = held_per_duty.find(duty);
        // Released holds keep their count until prune, so a duty whose held votes were released
        // can still be refused here.
        if (h != held_per_duty.end() && h->second >= MAX_HOLDS_PER_DUTY) return ignore(IgnoreReason::HoldsFull);
        return hold(d.slot, d.validator_index, attestation, *awaited, root);
    }

    // 10. Record it; a second vote for the duty comes with evidence against the first.
    DutyRecord& rec = duties[duty];
    std::optional<slashing::SlashingEvidence> evidence;
    // Duplicate roots returned earlier, so any recorded vote has a different signing root.
    // Evidence pairs the first recorded vote with the new one.
    if (!rec.votes.empty()) evidence = slashing::SlashingEvidence{rec.votes.front().second, attestation};
    rec.votes.emplace_back(root, attestation);
    return {GossipDecision::Accept{std::move(evidence)}};
}

// pending, waiting and held_keys all key on one sequence number or signing root, and evict and
// release must find the same keys later.
GossipDecision AttestationPool::hold(std::uint64_t slot, std::uint32_t validator, const Attestation& attestation,
                                     const Hash32& awaited_root, const Hash32& signing_root) {
    while (pending.size() >= MAX_HELD) evict(pending.begin()->first);
    const std::uint64_t seq = next_seq;
    // Sequence numbers only increase, which makes pending's order the hold order; wrapping would
    // break that, so overflow is an internal fault.
    const auto next = pelun::checked_add(next_seq, std::uint64_t{1});
    if (!next) state_root::internal_fault("attestation hold sequence overflow");
    next_seq = *next;
    held_keys.insert(HeldKey{slot, validator, signing_root});
    waiting[awaited_root].insert(seq);
    std::uint64_t& count = held_per_duty[Duty{slot, validator}];
    const auto more = pelun::checked_add(count, std::uint64_t{1});
    if (!more) state_root::internal_fault("attestation hold count overflow");
    count = *more;
    pending.insert_or_assign(seq, PendingEntry{attestation, awaited_root});
    return {GossipDecision::Held{awaited_root}};
}

void AttestationPool::evict(std::uint64_t seq) {
    auto it = pending.find(seq);
    if (it == pending.end()) return;
    const PendingEntry entry = std::move(it->second);
    pending.erase(it);
    const attestation::AttestationData& d = entry.attestation.data;

    if (auto h = held_per_duty.find(Duty{d.slot, d.validator_index}); h != held_per_duty.end()) {
        // A count of 1 is erased rather than left at zero.
        if (h->second <= 1) {
            held_per_duty.erase(h);
        } else {
            --h->second;
        }
    }
    // Recomputes the signing root from the data, which gives the same key that process passed to
    // hold.
    held_keys.erase(HeldKey{d.slot, d.validator_index, d.signing_root()});
    if (auto w = waiting.find(entry.awaited_root); w != waiting.end()) {
        w->second.erase(seq);
        if (w->second.empty()) waiting.erase(w);
    }
}

void AttestationPool::prune(std::uint64_t current_slot) {
    // Example: current slot 100 gives lo 36, and every duty of slot 35 or earlier goes. Duty{lo,
    // 0} is the smallest key of slot lo.
    const std::uint64_t lo = current_slot < SLOT_WINDOW ? 0 : current_slot - SLOT_WINDOW;
    duties.erase(duties.begin(), duties.lower_bound(Duty{lo, 0}));

    // Sequence numbers are collected first because evict erases from pending.
    std::vector<std::uint64_t> old;
    for (const auto& [seq, entry] : pending) {
        if (entry.attestation.data.slot < lo) old.push_back(seq);
    }
    for (std::uint64_t seq : old) evict(seq);

    // Hold counts of released attestations are never lowered by evict; drop them with their slot.
    held_per_duty.erase(held_per_duty.begin(), held_per_duty.lower_bound(Duty{lo, 0}));
}

std::vector<Attestation> AttestationPool::release(const Hash32& root) {
    std::vector<Attestation> out;
    auto w = waiting.find(root);
    if (w == waiting.end()) return out;
    // The set is moved out before its entry is erased, so the loop runs over a stable copy in
    // ascending sequence order.
    const std::set<std::uint64_t> seqs = std::move(w->second);
    waiting.erase(w);
    for (std::uint64_t seq : seqs) {
        auto it = pending.find(seq);
        if (it == pending.end()) continue;
        const attestation::AttestationData& d = it->second.attestation.data;
        held_keys.erase(HeldKey{d.slot, d.validator_index, d.signing_root()});
        // held_per_duty is not lowered here.
        out.push_back(std::move(it->second.attestation));
        pending.erase(it);
    }
    return out;
}

}  // namespace pelun_pos_committee::gossip
