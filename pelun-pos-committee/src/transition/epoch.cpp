/*
 * Closes one epoch of the committed state into a new version for the next epoch and leaves the
 * original untouched. close_epoch clones the state and tallies the boundary votes that sit in the
 * epoch's committees. It then pays issuance and rewards, settles fee credits, rotates the seed
 * history, activates queued and funded validators, advances the epoch and resets the per-epoch
 * attestation maps. Boundary votes the partition could not seat are counted in BOUNDARY_VOTE_DROPS
 * and reported, with a throttle, through a sink that can be replaced. The close ends by checking
 * that the next epoch's committees seat each validator of the next roster exactly once, and halts
 * with a consensus fault otherwise.
 */
#include "pelun-pos-committee/src/transition/epoch.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <tuple>
#include <vector>

#include "common/src/arith.hpp"
#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/src/delegation.hpp"
#include "pelun-pos-committee/src/fault.hpp"
#include "pelun-pos-committee/src/finality.hpp"
#include "pelun-pos-committee/src/rewards_epoch.hpp"
#include "pelun-pos-committee/src/tokenomics_v4.hpp"

namespace pelun_pos_committee::transition {

namespace {

// Flushes after every line so each report is written out at once rather than held in the stream's
// buffer.
void write_stderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Read with load() on every report, so a sink swapped in by set_divergence_sink from another
// thread takes effect for the next report.
std::atomic<DivergenceSink> DIVERGENCE_SINK{&write_stderr};

// The roster with each weight less the validator's deduction, floored at 0.
interfaces::Roster less_deductions(interfaces::Roster roster, const finality::FinalityState& f) {
    // Subtraction saturates: a weight of 5 with a deduction of 7 becomes 0, not a wrapped value.
    // Validators with no deduction entry keep their weight.
    for (auto& e : roster) {
        auto d = f.deductions.find(e.validator);
        if (d != f.deductions.end()) e.weight = pelun::sat_sub(e.weight, d->second);
    }
    return roster;
}

// Boundary votes whose validator sits in the committee of the vote's slot, in vote-map order.
std::vector<finality::BoundaryVote> committee_filter(const std::vector<finality::BoundaryVote>& votes,
                                                     const committees::EpochCommittees& committees) {
    std::vector<finality::BoundaryVote> kept;
    kept.reserve(votes.size());
    for (const auto& vote : votes) {
        // The committee index is the slot modulo SLOTS_PER_EPOCH, and a vote whose index lies past
        // the partition's size is dropped.
        const std::uint64_t c = vote.second.slot % committees::SLOTS_PER_EPOCH;
        if (c >= committees.size()) continue;
        const auto& members = committees[c];
        // The lookup is only correct if each committee's member list is sorted ascending.
        if (std::binary_search(members.begin(), members.end(), vote.first)) kept.push_back(vote);
    }
    return kept;
}

// Activations from the deposit queue: every deposit is scheduled at the earliest epoch at least
// ACTIVATION_DELAY_EPOCHS after its deposit epoch with fewer than ACTIVATIONS_PER_EPOCH earlier
// deposits, in (epoch, key hash) order; those scheduled for `n` activate now, funded ones aside.
void activate_queued_deposits(CommittedState& next, std::uint64_t n) {
    std::vector<const DepositLogEntry*> order;
    order.reserve(next.deposit_log->size());
    for (const auto& e : *next.deposit_log) order.push_back(&e);
    // Sorts pointers into the deposit log. stable_sort keeps log order among entries with equal
    // (epoch, key hash).
    std::stable_sort(order.begin(), order.end(), [](const DepositLogEntry* a, const DepositLogEntry* b) {
        return std::tie(a->epoch, a->key_hash) < std::tie(b->epoch, b->key_hash);
    });
    // cursor is the epoch being filled and count the deposits already placed there. Example with a
    // delay of 8 and 4 per epoch: five deposits at epoch 0 all have earliest 8, so the first four
    // fill epoch 8 and the fifth finds count 4 and moves the cursor to 9. A close with n = 9
    // activates only the fifth.
    std::uint64_t cursor = 0;
    std::uint32_t count = 0;
    std::vector<pelun::Hash32> due;
    for (const DepositLogEntry* e : order) {
        const std::uint64_t earliest = pelun::sat_add<std::uint64_t>(e->epoch, ACTIVATION_DELAY_EPOCHS);
        if (earliest > cursor) {
            cursor = earliest;
            count = 0;
        } else if (count == ACTIVATIONS_PER_EPOCH) {
            // Stops rather than step the cursor past NO_EPOCH.
            if (cursor == interfaces::NO_EPOCH) break;
            ++cursor;
            count = 0;
        }
        // The cursor never decreases over the sorted order, so once it passes n no later deposit
        // can land on n.
        if (cursor > n) break;
        if (cursor == n) due.push_back(e->key_hash);
        ++count;
    }
    for (const auto& key_hash : due) {
        auto idx = next.key_hash_index->find(key_hash);
        if (idx == next.key_hash_index->end()) continue;
        const std::uint32_t v = idx->second;
        // Funded validators and indices missing from the registry are skipped here, but they still
        // took a slot in the schedule above, since the schedule counts every log entry.
        if (next.funded_validators.contains(v) || !next.validators->contains(v)) continue;
        next.validators.mut().at(v).activation_epoch = n;
    }
}

// Funded validators whose deposit epoch is final and ACTIVATION_DELAY_EPOCHS old, at most
// ACTIVATIONS_PER_EPOCH of them, by (deposit epoch, key hash, index).
void activate_funded(CommittedState& next, std::uint64_t n) {
    // Tuple comparison gives the priority: deposit epoch, then key hash, then index.
    std::vector<std::tuple<std::uint64_t, pelun::Hash32, std::uint32_t>> candidates;
    for (const auto& e : *next.deposit_log) {
        auto idx = next.key_hash_index->find(e.key_hash);
        if (idx == next.key_hash_index->end()) continue;
        const std::uint32_t v = idx->second;
        auto rec = next.validators->find(v);
        if (rec == next.validators->end() || !next.funded_validators.contains(v)) continue;
        if (rec->second.activation_epoch != interfaces::NO_EPOCH || rec->second.slashed) continue;
        // Keeps the addition of ACTIVATION_DELAY_EPOCHS below from wrapping.
        if (e.epoch > interfaces::NO_EPOCH - ACTIVATION_DELAY_EPOCHS) continue;
        // The deposit epoch must lie strictly below the finalized epoch.
        if (e.epoch >= next.finality.finalized.epoch) continue;
        if (e.epoch + ACTIVATION_DELAY_EPOCHS > n) continue;
        candidates.emplace_back(e.epoch, e.key_hash, v);
    }
    std::sort(candidates.begin(), candidates.end());
    // Candidates past the cap keep activation_epoch at NO_EPOCH and are tried again at later
    // closes. This cap is separate from the queue's, so one close can activate up to
    // ACTIVATIONS_PER_EPOCH from each path.
    if (candidates.size() > ACTIVATIONS_PER_EPOCH) candidates.resize(ACTIVATIONS_PER_EPOCH);
    for (const auto& c : candidates) next.validators.mut().at(std::get<2>(c)).activation_epoch = n;
}

}  // namespace

DivergenceSink set_divergence_sink(DivergenceSink sink) {
    // A null sink restores standard error. exchange swaps atomically and returns the sink that was
    // in place.
    return DIVERGENCE_SINK.exchange(sink ? sink : &write_stderr);
}

std::string boundary_vote_drop_line(std::uint64_t epoch, std::uint64_t admitted, std::uint64_t tallied,
                                    std::uint64_t n) {
    // The dropped count saturates at 0 if tallied ever exceeds admitted.
    return "PELUN-CONSENSUS-DIVERGENCE boundary_partition_dropped_votes epoch=" + std::to_string(epoch) +
           " admitted=" + std::to_string(admitted) + " tallied=" + std::to_string(tallied) +
           " dropped=" + std::to_string(pelun::sat_sub(admitted, tallied)) + " occurrences=" + std::to_string(n) +
           " note=the inclusion check at step 8 and the boundary tally partitioned different rosters; expected "
           "only after a mid-epoch slashing, a bug otherwise\n";
}

void report_boundary_vote_drop(std::uint64_t epoch, std::uint64_t admitted, std::uint64_t tallied) {
    // The counter wraps after 2^64 − 1 reports; only the line's throttle reads it.
    const std::uint64_t n = BOUNDARY_VOTE_DROPS.fetch_add(1) + 1;
    // Occurrences 1 to 8 are written, then only 16, 32, 64 and so on; 9 to 15 stay silent.
    if (n <= 8 || std::has_single_bit(n)) DIVERGENCE_SINK.load()(boundary_vote_drop_line(epoch, admitted, tallied, n));
}

std::string partition_halt_text(std::size_t seats, std::size_t validators) {
    return "epoch partition must seat every validator exactly once: " + std::to_string(seats) + " seats over " +
           std::to_string(validators) + " validators, and the index sets differ";
}

CommittedState CommittedState::close_epoch() const {
    const std::uint64_t e = epoch;
    // Faults before any work is done for an epoch above MAX_CLOSABLE_EPOCH.
    if (e >= MAX_CLOSABLE_EPOCH + 1) consensus_fault("epoch beyond the issuance schedule's slot range");
    CommittedState next = clone();
    // This duty roster at e feeds both the tally and the reward payment.
    const interfaces::Roster roster = next.duty_roster_at(e);

    // Epoch 0 tallies no boundary votes.
    if (e != 0) {
        std::vector<finality::BoundaryVote> votes;
        votes.reserve(next.included_votes->size());
        // key.first is taken as the vote's validator, which committee_filter looks up among the
        // committee members.
        for (const auto& [key, data] : *next.included_votes) votes.emplace_back(key.first, data);
        // Saved before the tally, which may move justified.
        next.finality.previous_justified = next.finality.justified;
        const interfaces::Roster consensus =
            e >= delegation::DEDUCTIONS_FIRST_EPOCH ? less_deductions(roster, next.finality) : roster;
        const auto partition = committees::epoch_committees(next.seed_for_epoch(e), e, consensus);
        const auto kept = committee_filter(votes, partition);
        if (kept.size() < votes.size()) report_boundary_vote_drop(e, votes.size(), kept.size());
        // The marker moves to e + 1 before the tally, so an epoch is tallied at most once.
        if (next.finality.next_tally_epoch == e) {
            next.finality.next_tally_epoch = e + 1;
            finality::tally_epoch(next.finality, e, roster, kept);
        }
    }

    // Issuance, rewards and fee credits.
    const pelun::u128 issuance = tokenomics_v4::epoch_issuance(e, next.issued_supply);
    rewards::pay_epoch_rewards(next, roster, issuance);
    // Reads the pre-close state through *this as well as the new version.
    rewards::settle_fee_credits(*this, next, e);

    // Seeds: this epoch's mix, keeping the previous epoch's.
    next.epoch_seeds[e] = next.randao_mix;
    // For e = 10 the seeds of epochs 9 and 10 remain; for e = 0 nothing lies below 0, so nothing
    // is erased.
    const std::uint64_t keep_from = e == 0 ? 0 : e - 1;
    std::erase_if(next.epoch_seeds, [keep_from](const auto& kv) { return kv.first < keep_from; });

    // Activations and the advance.
    const std::uint64_t n = e + 1;
    activate_queued_deposits(next, n);
    activate_funded(next, n);
    next.epoch = n;
    // Votes included during epoch e do not carry into n.
    next.included_votes = {};

    // Read after the epoch advanced to n and after this close's activations were written.
    const interfaces::Roster upcoming = next.consensus_roster_at(n);
    next.attested_previous = std::move(next.attested);
    next.attested.clear();
    // Each validator of the upcoming roster starts the epoch unattested.
    for (const auto& entry : upcoming) next.attested.emplace(entry.validator, false);
    next.proposed.clear();

    // Every validator of the next roster must sit in exactly one committee.
    const auto partition = committees::epoch_committees(next.seed_for_epoch(n), n, upcoming);
    std::vector<std::uint32_t> members;
    for (const auto& c : partition) members.insert(members.end(), c.begin(), c.end());
    std::vector<std::uint32_t> indices;
    indices.reserve(upcoming.size());
    for (const auto& entry : upcoming) indices.push_back(entry.validator);
    std::sort(members.begin(), members.end());
    std::sort(indices.begin(), indices.end());
    // Both lists are sorted, so they differ if any validator is seated twice, left out, or if a
    // seat holds an index outside the roster.
    if (members != indices) consensus_fault(partition_halt_text(members.size(), indices.size()).c_str());
    return next;
}

}  // namespace pelun_pos_committee::transition
