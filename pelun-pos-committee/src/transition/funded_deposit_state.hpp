// The funded deposit against a committed state: the checks that decide whether a block may carry
// it, and the registration that follows when they pass.
#pragma once
#include <cstdint>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/eutxo.hpp"
#include "pelun-pos-committee/src/transition/funded_deposit.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx_effect.hpp"

namespace pelun_pos_committee::transition::funded {

// What a deposit that passed every check registers.
struct FundedDepositAccepted {
    Hash32 key_hash{};          // SHA3-256 of the validator key
    OutPoint change_outpoint;   // (txid of the deposit, 0)
    TxEffect charge;            // charged at the block's base fee
    std::uint32_t index = 0;    // the new validator index
    std::uint64_t change = 0;   // change output value, with the unused base-fee reservation

    bool operator==(const FundedDepositAccepted&) const = default;
};

// The checks in order, the first failure deciding. `total_consensus_stake` bounds the stake (1% of
// it, at least the minimum stake); `block_base_fee` is the base fee of the including block.
pelun::Result<FundedDepositAccepted, FundedDepositReject> validate_funded_deposit(
    const CommittedState& state, const FundedDeposit& deposit, u128 total_consensus_stake,
    const attestation::SignatureVerifier& verifier, u128 block_base_fee);

// Applies an accepted deposit: spends the funding inputs, creates the change output, registers
// the queued validator and logs the deposit. Returns the transaction's effect.
TxEffect register_funded_deposit(CommittedState& state, const FundedDeposit& deposit,
                                 const FundedDepositAccepted& accepted);

}  // namespace pelun_pos_committee::transition::funded
