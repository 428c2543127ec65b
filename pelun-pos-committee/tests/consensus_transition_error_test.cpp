// The debug form of a block's refusal, as the engine prints it.
#include <gtest/gtest.h>

#include "pelun-pos-committee/src/transition/block.hpp"

namespace {

using pelun_pos_committee::interfaces::ProposalReason;
using pelun_pos_committee::interfaces::TransitionError;
using pelun_pos_committee::transition::SpendReject;
using Kind = TransitionError::Kind;

// Each error kind must print as its variant name, followed in parentheses by its payload when it
// has one; kinds built with of() print only the bare name.
TEST(TransitionErrorDebug, VariantNameWithItsValues) {
    // Transfer entries pair an index with a SpendReject and print both, separated by a comma.
    // Index 4294967295 checks that the largest 32-bit value prints as unsigned decimal. The last
    // entry is built from a Kind and a value directly, not through a named factory, and it must
    // still print its value 5 in parentheses.
    const std::vector<std::pair<TransitionError, std::string>> table = {
        {TransitionError::proposal(ProposalReason::NotScheduledProposer), "Proposal(NotScheduledProposer)"},
        {TransitionError::proposal(ProposalReason::BadSignature), "Proposal(BadSignature)"},
        {TransitionError::proposal(ProposalReason::UnknownProposer), "Proposal(UnknownProposer)"},
        {TransitionError::proposal(ProposalReason::BadRandaoReveal), "Proposal(BadRandaoReveal)"},
        {TransitionError::proposal(ProposalReason::WrongVersion), "Proposal(WrongVersion)"},
        {TransitionError::attestation(3), "Attestation(3)"},
        {TransitionError::transaction(0), "Transaction(0)"},
        {TransitionError::transfer(1, SpendReject::UnknownInput), "Transfer(1, UnknownInput)"},
        {TransitionError::transfer(7, SpendReject::NoInputs), "Transfer(7, NoInputs)"},
        {TransitionError::transfer(2, SpendReject::WitnessTableNotCanonical), "Transfer(2, WitnessTableNotCanonical)"},
        {TransitionError::transfer(4294967295u, SpendReject::TooManyOutputs), "Transfer(4294967295, TooManyOutputs)"},
        {TransitionError::of(Kind::StateRootMismatch), "StateRootMismatch"},
        {TransitionError::of(Kind::NonMonotonicSlot), "NonMonotonicSlot"},
        {TransitionError::of(Kind::FinalityRegression), "FinalityRegression"},
        {TransitionError::of(Kind::WrongParent), "WrongParent"},
        {TransitionError::of(Kind::BodyRootMismatch), "BodyRootMismatch"},
        {TransitionError::of(Kind::AttestationRootMismatch), "AttestationRootMismatch"},
        {TransitionError::of(Kind::CoherenceRootMismatch), "CoherenceRootMismatch"},
        {TransitionError::of(Kind::SupplyCapExceeded), "SupplyCapExceeded"},
        {TransitionError::of(Kind::EpochAdvanceTooLarge), "EpochAdvanceTooLarge"},
        {TransitionError::of(Kind::SupplyNotConserved), "SupplyNotConserved"},
        {TransitionError::of(Kind::BlockGasLimitExceeded), "BlockGasLimitExceeded"},
        {TransitionError::of(Kind::BlockByteLimitExceeded), "BlockByteLimitExceeded"},
        {TransitionError::of(Kind::TooManyAttestations), "TooManyAttestations"},
        {TransitionError{Kind::DuplicateAttestation, 5}, "DuplicateAttestation(5)"},
    };
    // Each pair is checked with EXPECT_EQ rather than ASSERT, so one wrong text does not hide
    // failures in the entries after it.
    for (const auto& [err, text] : table) EXPECT_EQ(err.debug(), text);
}

}  // namespace
