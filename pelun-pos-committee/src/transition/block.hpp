// The block pipeline: how a committed state follows from its parent and a block.
#pragma once
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/attestation.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/spend.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"

namespace pelun_pos_committee::interfaces {

// Why the proposal itself was refused.
enum class ProposalReason : std::uint8_t {
    NotScheduledProposer = 0,
    BadSignature = 1,
    UnknownProposer = 2,
    BadRandaoReveal = 3,
    WrongVersion = 4,
};

// The refusal of a block. `index` is the attestation's or transaction's position where the kind
// names one; `reason` belongs to Proposal and `spend` to Transfer; unused members stay zero.
struct TransitionError {
    enum class Kind : std::uint8_t {
        Proposal = 0,
        Attestation = 1,
        Transaction = 2,
        StateRootMismatch = 3,
        NonMonotonicSlot = 4,
        FinalityRegression = 5,
        WrongParent = 6,
        BodyRootMismatch = 7,
        AttestationRootMismatch = 8,
        CoherenceRootMismatch = 9,
        SupplyCapExceeded = 10,
        EpochAdvanceTooLarge = 11,
        SupplyNotConserved = 12,
        BlockGasLimitExceeded = 13,
        BlockByteLimitExceeded = 14,
        Transfer = 15,
        TooManyAttestations = 16,
        DuplicateAttestation = 17,
    };

    Kind kind = Kind::StateRootMismatch;
    std::uint32_t index = 0;
    ProposalReason reason = ProposalReason::NotScheduledProposer;
    transition::SpendReject spend = transition::SpendReject::NoInputs;

    static TransitionError of(Kind k) { return TransitionError{k}; }
    static TransitionError proposal(ProposalReason r) { return TransitionError{Kind::Proposal, 0, r}; }
    static TransitionError attestation(std::uint32_t i) { return TransitionError{Kind::Attestation, i}; }
    static TransitionError transaction(std::uint32_t i) { return TransitionError{Kind::Transaction, i}; }
    static TransitionError transfer(std::uint32_t i, transition::SpendReject r) {
        return TransitionError{Kind::Transfer, i, ProposalReason::NotScheduledProposer, r};
    }

    // The variant's name with its values in parentheses: Proposal(BadSignature), Attestation(3),
    // Transfer(1, UnknownInput), StateRootMismatch.
    std::string debug() const;

    bool operator==(const TransitionError&) const = default;
};

// What applies blocks: `t.apply_block(parent, signed header, attestations, transactions)` gives the
// new state or the refusal.
template <class T>
concept StateTransition = requires(const T& t, const transition::CommittedState& parent, const ProposalEnvelope& h,
                                   const std::vector<attestation::Attestation>& a,
                                   const std::vector<transition::PosTransaction>& txs) {
    { t.apply_block(parent, h, a, txs) } -> std::same_as<pelun::Result<transition::CommittedState, TransitionError>>;
};

}  // namespace pelun_pos_committee::interfaces

namespace pelun_pos_committee::transition {

using interfaces::TransitionError;

inline constexpr std::uint64_t MAX_EPOCH_ADVANCE = 4096;
inline constexpr std::size_t MAX_BLOCK_ATTESTATIONS = 4096;
inline constexpr std::uint64_t BLOCK_GAS_LIMIT = 60'000'000;
inline constexpr std::uint64_t BLOCK_BYTE_LIMIT = 262'144;
inline constexpr std::uint64_t BLOCK_BYTE_LIMIT_DOUBLED = 524'288;
inline constexpr std::uint64_t BLOCK_BYTE_LIMIT_DOUBLING_SLOT = 25'600;
inline constexpr std::uint64_t SLASHING_EVIDENCE_ACTIVATION_SLOT = 2'884 * 32;
inline constexpr std::uint64_t SLASHING_EVIDENCE_GAS_BASE = 150'496;

// What a block's transactions add up to.
struct BlockTotals {
    u128 base = 0;
    u128 tip = 0;
    std::uint64_t gas = 0;    // saturating
    std::uint64_t bytes = 0;  // saturating
    u128 minted = 0;          // stake of deposits and amounts of delegations, saturating
    bool operator==(const BlockTotals&) const = default;
};

// Applies the block's transactions in order to `next` (the block's working state at slot `slot`):
// the per-transaction stage of the pipeline. `total_stake` is the weight of the block's consensus
// roster, `base_fee` the block's base fee. The first refusal names its transaction.
pelun::Result<BlockTotals, TransitionError> compute_post_state(CommittedState& next,
                                                               std::span<const PosTransaction> txs,
                                                               std::uint64_t slot, std::uint32_t proposer,
                                                               u128 total_stake, u128 base_fee,
                                                               const attestation::SignatureVerifier& verifier);

// The pipeline over a signed header. With `proposing` the proposer signature and the state-root
// comparison are skipped: the proposer's dry run, whose result gives the state root to fill in.
pelun::Result<CommittedState, TransitionError> run_block_pipeline(const CommittedState& parent,
                                                                  const interfaces::ProposalEnvelope& header,
                                                                  const std::vector<attestation::Attestation>& atts,
                                                                  const std::vector<PosTransaction>& txs,
                                                                  const attestation::SignatureVerifier& verifier,
                                                                  bool proposing);

// The block pipeline over the signature verifier V (attestations, transfers, lifecycle
// signatures, slashing evidence; the proposer signature is checked by the hybrid scheme itself).
template <class V>
    requires std::derived_from<V, attestation::SignatureVerifier>
class Transition {
public:
    explicit Transition(V verifier) : verifier_(std::move(verifier)) {}

    // The new state, or why the block is refused; the parent is never changed.
    pelun::Result<CommittedState, TransitionError> apply_block(const CommittedState& parent,
                                                               const interfaces::ProposalEnvelope& header,
                                                               const std::vector<attestation::Attestation>& atts,
                                                               const std::vector<PosTransaction>& txs) const {
        return run_block_pipeline(parent, header, atts, txs, verifier_, false);
    }

    // The proposer's dry run: every check but the proposer signature and the state root.
    pelun::Result<CommittedState, TransitionError> dry_run(const CommittedState& parent,
                                                           const header::BlockHeaderV4& header,
                                                           const std::vector<attestation::Attestation>& atts,
                                                           const std::vector<PosTransaction>& txs) const {
        return run_block_pipeline(parent, interfaces::ProposalEnvelope{{}, header}, atts, txs, verifier_, true);
    }

    pelun::Result<BlockTotals, TransitionError> compute_post_state(CommittedState& next,
                                                                   std::span<const PosTransaction> txs,
                                                                   std::uint64_t slot, std::uint32_t proposer,
                                                                   u128 total_stake, u128 base_fee) const {
        return transition::compute_post_state(next, txs, slot, proposer, total_stake, base_fee, verifier_);
    }

    const V& verifier() const { return verifier_; }

private:
    V verifier_;
};

}  // namespace pelun_pos_committee::transition
