/*
 * Checks a block against its parent and builds the child state in a fixed order. The header is
 * checked first, then every epoch boundary the block crosses is closed. Next come the proposer and
 * RANDAO reveal, the finality roots and the signature, then the attestations through a verifier
 * that caches results per block, then the fork-choice votes. The transactions follow, then the gas
 * and byte limits, the fee credit, supply conservation and the state root. All work happens on a
 * clone of the parent, so a refusal leaves the parent as it was. The file also gives debug names
 * for refusals.
 */
#include "pelun-pos-committee/src/transition/block.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-pos-committee/src/attestation_rules.hpp"
#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/src/derive.hpp"
#include "pelun-pos-committee/src/fault.hpp"
#include "pelun-pos-committee/src/fee_market.hpp"
#include "pelun-pos-committee/src/forkchoice.hpp"
#include "pelun-pos-committee/src/rewards.hpp"
#include "pelun-pos-committee/src/schedule.hpp"
#include "pelun-pos-committee/src/slashing.hpp"
#include "pelun-pos-committee/src/tokenomics_v4.hpp"
#include "pelun-pos-committee/src/transition/apply.hpp"
#include "pelun-pos-committee/src/transition/supply.hpp"

namespace pelun_pos_committee::transition {

namespace {

using Kind = TransitionError::Kind;
using interfaces::ProposalReason;

// Checks each distinct (key, message, signature) of a block's attestations once: a repeated
// attestation, which peers accept, costs no second verification. Keys are told apart by where
// the registry holds them, which does not move while the attestations are checked.
class OncePerBlockVerifier final : public attestation::SignatureVerifier {
public:
    // Only a reference to `inner` is kept, so the wrapped verifier must outlive this object.
    explicit OncePerBlockVerifier(const attestation::SignatureVerifier& inner) : inner_(inner) {}

    bool verify_with_key(pelun::ByteView key, const pelun::Hash32& msg, pelun::ByteView sig) const override {
        // The map key uses the key's address and length, not its bytes, so equal keys at two
        // addresses get separate entries. `operator[]` adds an empty list the first time a triple
        // is seen, even if verification then fails.
        auto& passed = passed_[{key.data(), key.size(), msg}];
        for (pelun::ByteView s : passed) {
            if (std::equal(s.begin(), s.end(), sig.begin(), sig.end())) return true;
        }
        // Only successes are cached, so a failing signature goes to the inner verifier again on
        // every call.
        if (!inner_.verify_with_key(key, msg, sig)) return false;
        // This stores a view, not a copy, so the signature's bytes must stay alive as long as this
        // verifier does.
        passed.push_back(sig);
        return true;
    }

private:
    const attestation::SignatureVerifier& inner_;
    mutable std::map<std::tuple<const std::uint8_t*, std::size_t, pelun::Hash32>, std::vector<pelun::ByteView>> passed_;
};

// An overflowing fee total halts the node instead of refusing the block.
u128 add_or_halt(u128 a, u128 b) {
    auto r = pelun::checked_add(a, b);
    if (!r) consensus_fault("block fee total overflows");
    return *r;
}

std::string_view reason_name(ProposalReason r) {
    switch (r) {
        case ProposalReason::NotScheduledProposer: return "NotScheduledProposer";
        case ProposalReason::BadSignature: return "BadSignature";
        case ProposalReason::UnknownProposer: return "UnknownProposer";
        case ProposalReason::BadRandaoReveal: return "BadRandaoReveal";
        case ProposalReason::WrongVersion: return "WrongVersion";
    }
    return "?";
}

// Indexed by the enum's numeric value, so the order of the names has to follow SpendReject's
// numbering. A value past the table prints "?".
std::string_view spend_name(SpendReject r) {
    static constexpr std::string_view NAMES[] = {
        "NoInputs",          "UnderdeclaredSize",    "OverdeclaredSize",   "TipAboveCeiling",
        "TxGasCeilingExceeded", "DuplicateInput",    "UnknownInput",       "ScriptMismatch",
        "BadSignature",      "ValueNotConserved",    "OutputExists",       "FormatNotActive",
        "BadKeyIndex",       "DuplicateWitnessKey",  "WitnessKeyUnused",   "WitnessTableNotCanonical",
        "DustOutput",        "TooManyOutputs",
    };
    const auto i = static_cast<std::size_t>(r);
    return i < std::size(NAMES) ? NAMES[i] : "?";
}

}  // namespace

}  // namespace pelun_pos_committee::transition

namespace pelun_pos_committee::interfaces {

std::string TransitionError::debug() const {
    using transition::reason_name;
    using transition::spend_name;
    switch (kind) {
        case Kind::Proposal: return "Proposal(" + std::string(reason_name(reason)) + ")";
        case Kind::Attestation: return "Attestation(" + std::to_string(index) + ")";
        case Kind::Transaction: return "Transaction(" + std::to_string(index) + ")";
        case Kind::StateRootMismatch: return "StateRootMismatch";
        case Kind::NonMonotonicSlot: return "NonMonotonicSlot";
        case Kind::FinalityRegression: return "FinalityRegression";
        case Kind::WrongParent: return "WrongParent";
        case Kind::BodyRootMismatch: return "BodyRootMismatch";
        case Kind::AttestationRootMismatch: return "AttestationRootMismatch";
        case Kind::CoherenceRootMismatch: return "CoherenceRootMismatch";
        case Kind::SupplyCapExceeded: return "SupplyCapExceeded";
        case Kind::EpochAdvanceTooLarge: return "EpochAdvanceTooLarge";
        case Kind::SupplyNotConserved: return "SupplyNotConserved";
        case Kind::BlockGasLimitExceeded: return "BlockGasLimitExceeded";
        case Kind::BlockByteLimitExceeded: return "BlockByteLimitExceeded";
        case Kind::Transfer:
            return "Transfer(" + std::to_string(index) + ", " + std::string(spend_name(spend)) + ")";
        case Kind::TooManyAttestations: return "TooManyAttestations";
        case Kind::DuplicateAttestation: return "DuplicateAttestation(" + std::to_string(index) + ")";
    }
    return "?";
}

}  // namespace pelun_pos_committee::interfaces

namespace pelun_pos_committee::transition {

// Applies the transactions in order and stops at the first refusal. The effects of earlier
// transactions stay in `next`, and the caller throws that state away.
pelun::Result<BlockTotals, TransitionError> compute_post_state(CommittedState& next,
                                                               std::span<const PosTransaction> txs,
                                                               std::uint64_t slot, std::uint32_t proposer,
                                                               u128 total_stake, u128 base_fee,
                                                               const attestation::SignatureVerifier& verifier) {
    BlockTotals t;
    for (std::size_t i = 0; i < txs.size(); ++i) {
        const PosTransaction& tx = txs[i];
        const auto index = static_cast<std::uint32_t>(i);
        TxEffect effect;
        if (const auto* ev = std::get_if<SlashingEvidence>(&tx.v)) {
            // Slashing evidence before this slot is refused outright.
            if (slot < SLASHING_EVIDENCE_ACTIVATION_SLOT) return pelun::Err(TransitionError::transaction(index));
            // A result that tests true from apply_slashing_evidence means the evidence was
            // refused.
            if (slashing::apply_slashing_evidence(next, ev->pair, proposer, total_stake, verifier)) {
                return pelun::Err(TransitionError::transaction(index));
            }
            // Before the activation epoch, evidence costs no gas and no bytes. After it, 100
            // canonical bytes cost 150,496 + 16 × 100 = 152,096 gas.
            if (next.epoch >= slashing::SLASHING_EVIDENCE_ACTIVATION_EPOCH) {
                const std::uint64_t len = tx.canonical_bytes().size();
                effect.gas = pelun::sat_add(SLASHING_EVIDENCE_GAS_BASE, pelun::sat_mul<std::uint64_t>(16, len));
                effect.bytes = len;
            }
        } else {
            auto r = apply_transaction(next, tx, total_stake, verifier, base_fee);
            if (!r) {
                if (r.error().kind == TxRejectKind::Spend) {
                    // Spend rejections keep their reason as a Transfer error. Every other
                    // rejection keeps only the transaction's index.
                    return pelun::Err(TransitionError::transfer(index, static_cast<SpendReject>(r.error().code)));
                }
                return pelun::Err(TransitionError::transaction(index));
            }
            effect = r.value();
            // Deposited stake and delegated amounts are added to `minted`, which supply_conserved
            // checks later.
            if (const auto* d = std::get_if<Deposit>(&tx.v)) t.minted = pelun::sat_add(t.minted, d->stake);
            if (const auto* d = std::get_if<Delegate>(&tx.v)) t.minted = pelun::sat_add(t.minted, d->amount);
        }
        t.base = add_or_halt(t.base, effect.base);
        t.tip = add_or_halt(t.tip, effect.tip);
        // Gas and bytes saturate rather than overflow, so a saturated total is still above the
        // limits and the caller refuses the block.
        t.gas = pelun::sat_add(t.gas, effect.gas);
        t.bytes = pelun::sat_add(t.bytes, effect.bytes);
    }
    return t;
}

// Runs the whole block. Each check returns on its first failure, before the work that follows it.
pelun::Result<CommittedState, TransitionError> run_block_pipeline(const CommittedState& parent,
                                                                  const interfaces::ProposalEnvelope& signed_header,
                                                                  const std::vector<attestation::Attestation>& atts,
                                                                  const std::vector<PosTransaction>& txs,
                                                                  const attestation::SignatureVerifier& verifier,
                                                                  bool proposing) {
    const header::BlockHeaderV4& h = signed_header.header;
    const std::uint64_t e = h.slot / committees::SLOTS_PER_EPOCH;

    // 1–7. The header against its parent.
    if (h.slot <= parent.slot || e < parent.epoch) return pelun::Err(TransitionError::of(Kind::NonMonotonicSlot));
    if (h.parent != parent.head) return pelun::Err(TransitionError::of(Kind::WrongParent));
    if (h.version != header::BLOCK_HEADER_VERSION) {
        return pelun::Err(TransitionError::proposal(ProposalReason::WrongVersion));
    }
    std::vector<pelun::Bytes> tx_bytes;
    tx_bytes.reserve(txs.size());
    // The body root is hashed over the transactions' canonical encodings.
    for (const auto& tx : txs) tx_bytes.push_back(tx.canonical_bytes());
    if (derive::body_root(tx_bytes) != h.body_root) return pelun::Err(TransitionError::of(Kind::BodyRootMismatch));
    if (derive::attestation_root(atts) != h.attestation_root) {
        return pelun::Err(TransitionError::of(Kind::AttestationRootMismatch));
    }
    // The header commits to the parent's coherence root, not the child's.
    if (parent.coherence_root() != h.coherence_root) {
        return pelun::Err(TransitionError::of(Kind::CoherenceRootMismatch));
    }
    // The check above keeps `e - parent.epoch` from underflowing. This limit caps the
    // epoch-closing loop at 4096 passes.
    if (e - parent.epoch > MAX_EPOCH_ADVANCE) return pelun::Err(TransitionError::of(Kind::EpochAdvanceTooLarge));

    // 8. Every epoch boundary the block crosses.
    CommittedState n = parent.clone();
    while (n.epoch < e) n = n.close_epoch();
    // Checked once, after every crossed boundary has been closed.
    if (n.issued_supply > tokenomics_v4::SUPPLY_CEILING) {
        return pelun::Err(TransitionError::of(Kind::SupplyCapExceeded));
    }

    // 9–12. Proposer, reveal, finality roots, signature.
    const interfaces::Roster roster = n.consensus_roster_at(n.epoch);
    const pelun::Hash32 seed = n.seed_for_epoch(n.epoch);
    const auto scheduled = schedule::proposer(seed, h.slot, roster);
    // The scheduled proposer must exist, equal the header's index and be in the registry.
    if (!scheduled || *scheduled != h.proposer_index || !n.validators->contains(h.proposer_index)) {
        return pelun::Err(TransitionError::proposal(ProposalReason::NotScheduledProposer));
    }
    const std::uint32_t proposer = h.proposer_index;
    {
        auto used = n.randao_reveals_used.find(proposer);
        // A proposer with no recorded reveals counts as having used 0.
        const std::uint32_t reveals_used = used == n.randao_reveals_used.end() ? 0 : used->second;
        const auto outcome = beacon::process_reveal(n.validators->at(proposer).randao_commitment, reveals_used,
                                                    n.randao_mix, h.randao_reveal);
        // The reveal must be accepted, and the mix it yields must match the header's. Only then
        // are the new commitment, reveal count and mix written into `n`.
        if (!outcome || outcome.value().mix != h.randao_mix) {
            return pelun::Err(TransitionError::proposal(ProposalReason::BadRandaoReveal));
        }
        n.validators.mut().at(proposer).randao_commitment = outcome.value().commitment;
        n.randao_reveals_used[proposer] = outcome.value().reveals_used;
        n.randao_mix = outcome.value().mix;
    }
    // Compared with the finality reached after the epoch closing, not the parent's.
    if (h.justified_root != n.finality.justified.root || h.finalized_root != n.finality.finalized.root) {
        return pelun::Err(TransitionError::of(Kind::FinalityRegression));
    }
    // In proposing mode the signature is skipped, because dry_run passes an empty signature.
    if (!proposing) {
        auto rec = n.validators->find(proposer);
        if (rec == n.validators->end()) return pelun::Err(TransitionError::proposal(ProposalReason::UnknownProposer));
        if (!pelun_crypto::crypto::verify(rec->second.pubkey, h.proposal_signing_root(), signed_header.signature)) {
            return pelun::Err(TransitionError::proposal(ProposalReason::BadSignature));
        }
    }

    // 13–15. Attestations.
    if (atts.size() > MAX_BLOCK_ATTESTATIONS) return pelun::Err(TransitionError::of(Kind::TooManyAttestations));
    // An attestation's committee is the one at its slot's position within the epoch. A position
    // beyond the computed committees gets an empty committee.
    const committees::EpochCommittees parts = committees::epoch_committees(seed, n.epoch, roster);
    // Declared after `atts` and used only inside this call, so the signature views it caches stay
    // valid.
    const OncePerBlockVerifier once(verifier);
    for (std::size_t i = 0; i < atts.size(); ++i) {
        const attestation::Attestation& a = atts[i];
        const auto index = static_cast<std::uint32_t>(i);
        if (a.data.slot / committees::SLOTS_PER_EPOCH != n.epoch) {
            return pelun::Err(TransitionError::attestation(index));
        }
        const std::size_t c = a.data.slot % committees::SLOTS_PER_EPOCH;
        const std::span<const std::uint32_t> committee =
            c < parts.size() ? std::span<const std::uint32_t>(parts[c]) : std::span<const std::uint32_t>();
        if (!attestation::validate(a, committee, h.slot, once, *n.validators)) {
            return pelun::Err(TransitionError::attestation(index));
        }
        // A repeated attestation from the same validator with the same signing root overwrites its
        // entry in `included_votes`.
        n.attested[a.data.validator_index] = true;
        n.included_votes.mut()[{a.data.validator_index, a.data.signing_root()}] = a.data;
    }

    // 16. Fork-choice votes.
    accumulate_forkchoice(n, roster, atts, h.slot);

    // 17–18. Transactions at the parent's next base fee.
    const u128 base_fee = fee_market::next_base_fee_at(parent, e);
    u128 total_stake = 0;
    // The sum cannot overflow u128.
    for (const auto& entry : roster) total_stake += entry.weight;  // at most 2^32 × 2^64
    auto totals = compute_post_state(n, txs, h.slot, proposer, total_stake, base_fee, verifier);
    if (!totals) return pelun::Err(totals.error());
    const BlockTotals& t = totals.value();

    // 19–21. Limits, fees, the block's fee record.
    if (t.gas > BLOCK_GAS_LIMIT) return pelun::Err(TransitionError::of(Kind::BlockGasLimitExceeded));
    // The byte limit doubles from BLOCK_BYTE_LIMIT_DOUBLING_SLOT on.
    const std::uint64_t byte_limit =
        h.slot < BLOCK_BYTE_LIMIT_DOUBLING_SLOT ? BLOCK_BYTE_LIMIT : BLOCK_BYTE_LIMIT_DOUBLED;
    if (t.bytes > byte_limit) return pelun::Err(TransitionError::of(Kind::BlockByteLimitExceeded));
    const rewards::FeeSplit split = rewards::split_fees_at(t.base, t.tip, h.slot);
    // Only a nonzero proposer share is credited, so a block without fees adds no empty fee-credit
    // entry.
    if (split.proposer != 0) {
        u128& credit = n.fee_credits[proposer];
        credit = add_or_halt(credit, split.proposer);
    }
    // These are written before the state root is computed, so the root commits to this block's
    // base fee, gas and bytes.
    n.base_fee = base_fee;
    n.block_gas = t.gas;
    n.block_bytes = t.bytes;

    // 22–24. Supply, position, state root.
    if (!supply_conserved(parent, n, t.minted)) return pelun::Err(TransitionError::of(Kind::SupplyNotConserved));
    // The slot and head are set before compute_root so that the root covers them.
    n.slot = h.slot;
    n.head = header::BlockId::of(h);
    // When proposing, the root is not compared. The caller takes the root of the returned state to
    // fill into the header.
    if (!proposing && n.compute_root() != h.state_root) {
        return pelun::Err(TransitionError::of(Kind::StateRootMismatch));
    }
    return n;
}

}  // namespace pelun_pos_committee::transition
