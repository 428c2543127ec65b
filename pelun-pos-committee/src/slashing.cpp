/*
 * Judges slashing evidence and applies its penalty. apply_slashing_evidence runs every check
 * first: it classifies the pair, dedupes by evidence_id and verifies both signatures. Only then
 * does it call commit_offense, which updates the shared SlashingState and returns the penalties;
 * after that it writes the offender's record, delegator balances and reporter credit. The penalty
 * rate rises with what was slashed in the 4,096 epochs up to the offence, kept per epoch in
 * penalties_by_epoch and pruned on each offence. Delegation penalties stay index-aligned with the
 * state's delegation records.
 */
#include "pelun-pos-committee/src/slashing.hpp"

#include <algorithm>
#include <limits>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/delegation.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"
#include "pelun-pos-committee/src/transition/smt.hpp"
#include "pelun-pos-committee/src/header.hpp"
#include "pelun-pos-committee/src/staking.hpp"

namespace pelun_pos_committee::slashing {

namespace {

using interfaces::NO_EPOCH;
using transition::CommittedState;
using transition::DelegationEntry;

// An overflow here is an internal fault, not a saturated value.
u128 checked_sum(u128 a, u128 b, const char* what) {
    const auto s = pelun::checked_add(a, b);
    if (!s) state_root::internal_fault(what);
    return *s;
}

// First epoch of the correlation window ending at e.
std::uint64_t window_start(std::uint64_t e) {
    // Example: e = 5,000 → 905, a window of 4,096 epochs inclusive. For e below 4,095 the window
    // starts at 0.
    return e >= CORRELATION_WINDOW_EPOCHS - 1 ? e - (CORRELATION_WINDOW_EPOCHS - 1) : 0;
}

// One copy of every delegation record, in state order, with its effective amount in the registry
// resolved at the state's epoch (0 when the registry does not count it) and its slashable flag
// (the record active, its own amount at least the minimum, and not ended 32 or more epochs ago).
std::vector<DelegationEntry> slashing_delegation_entries(const CommittedState& s) {
    const delegation::Registry registry = delegation::Registry::resolve(*s.delegations, s.epoch);
    std::vector<DelegationEntry> out;
    out.reserve(s.delegations->size());
    for (const DelegationEntry& d : *s.delegations) {
        DelegationEntry e = d;
        const delegation::Effective key{d.start_epoch, d.validator, d.delegator, d.amount_sat, 0};
        // A match needs all four keys equal. An unmatched record is kept with amount 0, so the
        // output stays index-aligned with s.delegations.
        const auto it = std::lower_bound(registry.effective.begin(), registry.effective.end(), key);
        const bool found = it != registry.effective.end() && it->start_epoch == d.start_epoch &&
                           it->validator == d.validator && it->delegator == d.delegator && it->amount == d.amount_sat;
        e.amount_sat = found ? it->effective : 0;
        // An ended record stays exposed for 32 epochs: end 100 is exposed through epoch 131 but
        // not at 132. sat_add keeps a huge end epoch from wrapping.
        const bool exposed = !d.end_epoch || s.epoch < pelun::sat_add(*d.end_epoch, ENDED_DELEGATION_EXPOSURE_EPOCHS);
        // The minimum is checked against the record's own amount, not the effective amount written
        // above.
        e.active = d.active && d.amount_sat >= MIN_SLASHABLE_DELEGATION_SAT && exposed;
        out.push_back(e);
    }
    return out;
}

// The vote fields the offence rules compare (everything but the validator index).
bool same_vote(const attestation::AttestationData& a, const attestation::AttestationData& b) {
    return a.slot == b.slot && a.head_root == b.head_root && a.source_epoch == b.source_epoch &&
           a.source_root == b.source_root && a.target_epoch == b.target_epoch && a.target_root == b.target_root;
}

struct Classified {
    OffenseKind kind;
    Hash32 r1;
    Hash32 r2;
    const pelun::Bytes* sig1;
    const pelun::Bytes* sig2;
};

// Step 5: the offence the pair proves, if any.
std::optional<Classified> classify(const transition::EvidencePair& evidence, std::uint32_t v) {
    if (const auto* p = std::get_if<transition::ProposalPair>(&evidence.v)) {
        const header::BlockHeaderV4& h1 = p->first.header;
        const header::BlockHeaderV4& h2 = p->second.header;
        // v came from the first header, so this check makes both headers the same proposer's.
        if (h2.proposer_index != v) return std::nullopt;
        if (h1.slot != h2.slot) return std::nullopt;
        // Equal ids mean the same header twice, which is no offence.
        if (header::BlockId::of(h1) == header::BlockId::of(h2)) return std::nullopt;
        return Classified{OffenseKind::DoubleProposal, h1.proposal_signing_root(), h2.proposal_signing_root(),
                          &p->first.signature, &p->second.signature};
    }
    const auto& a = std::get<SlashingEvidence>(evidence.v);
    const attestation::AttestationData& d1 = a.first.data;
    const attestation::AttestationData& d2 = a.second.data;
    if (d2.validator_index != v) return std::nullopt;
    OffenseKind kind;
    // The same target with any differing vote field is a double vote; identical votes prove
    // nothing.
    if (d1.target_epoch == d2.target_epoch) {
        if (same_vote(d1, d2)) return std::nullopt;
        kind = OffenseKind::DoubleVote;
    } else {
        // Strict nesting in either order counts: source 2 → target 10 surrounds source 3 → target
        // 9. A shared source or a shared target does not.
        const bool surround = (d1.source_epoch < d2.source_epoch && d2.target_epoch < d1.target_epoch) ||
                              (d2.source_epoch < d1.source_epoch && d1.target_epoch < d2.target_epoch);
        if (!surround) return std::nullopt;
        kind = OffenseKind::SurroundVote;
    }
    return Classified{kind, d1.signing_root(), d2.signing_root(), &a.first.signature, &a.second.signature};
}

}  // namespace

Hash32 evidence_id(std::uint32_t offender, const Hash32& r1, const Hash32& r2) {
    // Ordering the roots makes the id the same for a pair and its swap, so reordering cannot get
    // one offence applied twice.
    const Hash32& lo = std::min(r1, r2);
    const Hash32& hi = std::max(r1, r2);
    pelun::Bytes pre;
    pre.reserve(84);
    pelun::put_raw(pre, DS_SLASH);
    pelun::put_u32(pre, offender);
    pelun::put_raw(pre, lo);
    pelun::put_raw(pre, hi);
    return pelun_crypto::sha3_256(pre);
}

OffenseOutcome commit_offense(SlashingState& t, const Hash32& id, std::uint32_t v, OffenseKind kind,
                              std::uint64_t e, u128 stake, const std::vector<DelegationEntry>& delegations,
                              u128 total_stake, std::uint32_t reporter) {
    // 1. The rate: 5%, plus three times the share of the stake slashed within the window.
    u128 rate = BASE_RATE_BPS;
    if (total_stake != 0) {
        u128 recent = 0;
        // Sums the penalties recorded for epochs window_start(e) through e.
        for (auto it = t.penalties_by_epoch.lower_bound(window_start(e));
             it != t.penalties_by_epoch.end() && it->first <= e; ++it) {
            recent = checked_sum(recent, it->second, "slashing window sum overflows 128 bits");
        }
        const auto scaled = pelun::checked_mul(recent, CORRELATION_FACTOR);
        if (!scaled) state_root::internal_fault("slashing correlation product overflows 128 bits");
        // Example: recent 10,000 of total 1,000,000 → 300,000,000 ÷ 1,000,000 = 300, giving a rate
        // of 800 bps. The cap holds the rate at 10,000. With total_stake 0 the base rate stands.
        rate = std::min(RATE_CAP_BPS, pelun::sat_add(BASE_RATE_BPS, *scaled / total_stake));
    }

    // 2. The offender's penalty and the reporter's share; the product saturates.
    OffenseOutcome out;
    out.rate_bps = static_cast<std::uint64_t>(rate);
    const u128 product = pelun::sat_mul(stake, rate);
    // Example: stake 1,000,000 at 500 bps → penalty 50,000 and reporter share 1,562. The share is
    // always ⌊penalty ÷ 32⌋.
    out.validator_penalty = product / PENALTY_DENOMINATOR;
    out.reporter_share = product / REPORTER_SHARE_DENOMINATOR;

    // 3. The delegations to the offender that are still slashable.
    u128 delegated = 0;
    out.delegation_penalties.reserve(delegations.size());
    for (const DelegationEntry& d : delegations) {
        u128 p = 0;
        // Entries of other validators, or ones not slashable, get 0 but still take a slot, which
        // keeps the vector index-aligned with the delegation records.
        if (d.validator == v && d.active) {
            const auto scaled = pelun::checked_mul(d.amount_sat, rate);
            if (!scaled) state_root::internal_fault("delegation penalty overflows 128 bits");
            p = *scaled / PENALTY_DENOMINATOR;
        }
        out.delegation_penalties.push_back(p);
        delegated = pelun::sat_add(delegated, p);
    }

    // 4. The total, saturating.
    out.total_penalty = pelun::sat_add(out.validator_penalty, delegated);

    // 5.-7. Record the offence and prune the window.
    t.processed_evidence.insert(id);
    t.slashed_validators.insert(v);
    u128& at_epoch = t.penalties_by_epoch.try_emplace(e, 0).first->second;
    at_epoch = checked_sum(at_epoch, out.total_penalty, "slashing penalty total of an epoch overflows 128 bits");
    // Pruning runs after recording and drops every epoch before the current window.
    t.penalties_by_epoch.erase(t.penalties_by_epoch.begin(), t.penalties_by_epoch.lower_bound(window_start(e)));

    // 8. The outcome.
    out.reporter = reporter;
    out.kind = kind;
    return out;
}

bool apply_slashing_evidence(CommittedState& s, const transition::EvidencePair& evidence, std::uint32_t reporter,
                             u128 total_stake, const attestation::SignatureVerifier& verifier) {
    constexpr bool REFUSED = true;

    // 1. The offender is registered.
    const std::uint32_t v = evidence.is_proposals()
                                ? std::get<transition::ProposalPair>(evidence.v).first.header.proposer_index
                                : std::get<SlashingEvidence>(evidence.v).first.data.validator_index;
    const auto rec = s.validators->find(v);
    // Every refusal up to step 9 returns before any write, so refused evidence leaves the state as
    // it was.
    if (rec == s.validators->end()) return REFUSED;
    const interfaces::ValidatorRecord& record = rec->second;

    // 2. Its write-off can be settled.
    if (staking::is_write_off_indeterminate(s, v)) return REFUSED;

    // 3. The part of its stake no funded deposit backs.
    const u128 unbacked = std::min(record.own_stake_sat, staking::unbacked_principal_sat(s, v));

    // 4. The delegations exposed with it.
    const std::vector<DelegationEntry> entries = slashing_delegation_entries(s);

    // 5. The offence.
    const auto offence = classify(evidence, v);
    if (!offence) return REFUSED;

    // 6. Not applied before.
    const Hash32 id = evidence_id(v, offence->r1, offence->r2);
    // This check and the next one read state left by earlier commit_offense calls: one offence per
    // evidence id, and one slashing per validator.
    if (s.slashing.processed_evidence.count(id) != 0) return REFUSED;

    // 7. Not slashed before.
    if (s.slashing.slashed_validators.count(v) != 0) return REFUSED;

    // 8. Both items signed by the offender's key.
    if (!verifier.verify_with_key(record.pubkey, offence->r1, *offence->sig1) ||
        !verifier.verify_with_key(record.pubkey, offence->r2, *offence->sig2)) {
        return REFUSED;
    }

    // 9. The penalty.
    const u128 stake_before = record.own_stake_sat;
    const OffenseOutcome outcome =
        commit_offense(s.slashing, id, v, offence->kind, s.epoch, stake_before, entries, total_stake, reporter);

    // 10. The offender's record.
    interfaces::ValidatorRecord& r = s.validators.mut().at(v);
    r.slashed = true;
    // sat_sub floors the stake at 0 when the penalty exceeds it.
    r.own_stake_sat = pelun::sat_sub(r.own_stake_sat, outcome.validator_penalty);
    // The principal override becomes the lower of the new own stake and any existing override.
    u128 pinned = r.own_stake_sat;
    if (const auto it = s.principal_overrides.find(v); it != s.principal_overrides.end()) {
        pinned = std::min(pinned, it->second);
    }
    s.principal_overrides.insert_or_assign(v, pinned);
    // Exit is pulled in to at most one epoch ahead. Withdrawal is pushed out to at least 2,048
    // epochs ahead, replacing NO_EPOCH.
    r.exit_epoch = std::min(r.exit_epoch, pelun::sat_add(s.epoch, FORCED_EXIT_DELAY_EPOCHS));
    const std::uint64_t withdrawable = pelun::sat_add(s.epoch, SLASHED_WITHDRAWAL_DELAY_EPOCHS);
    r.withdrawable_epoch = r.withdrawable_epoch == NO_EPOCH ? withdrawable : std::max(r.withdrawable_epoch, withdrawable);

    // 11. The delegators' penalties.
    const std::size_t n = std::min(outcome.delegation_penalties.size(), s.delegations->size());
    for (std::size_t i = 0; i < n; ++i) {
        const u128 p = outcome.delegation_penalties[i];
        if (p == 0) continue;
        // Penalties accrue in balances_a, keyed by delegator. Zero penalties create no entry.
        u128& owed = s.balances_a.try_emplace((*s.delegations)[i].delegator, 0).first->second;
        owed = checked_sum(owed, p, "delegator penalty balance overflows 128 bits");
    }

    // 12. The reporter's reward, never paid out of unbacked principal once evidence is live.
    const u128 reward = s.epoch >= SLASHING_EVIDENCE_ACTIVATION_EPOCH
                            ? std::min(outcome.reporter_share, pelun::sat_sub(outcome.validator_penalty, unbacked))
                            : outcome.reporter_share;
    if (reward != 0) {
        // The reward becomes a fee credit, which settle_fee_credits splits like any other credit.
        u128& credit = s.fee_credits.try_emplace(reporter, 0).first->second;
        credit = checked_sum(credit, reward, "reporter fee credit overflows 128 bits");
    }

    // 13. Accepted.
    return false;
}

}  // namespace pelun_pos_committee::slashing
