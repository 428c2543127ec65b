// Applying one transaction to the working state of a block.
#pragma once

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"
#include "pelun-pos-committee/src/transition/tx_effect.hpp"

namespace pelun_pos_committee::transition {

// Applies a decoded transaction (any variant but slashing evidence, which is always refused with
// kind 4) and returns its charge. `total_stake` is the total weight of the block's consensus
// roster; `base_fee` the block's base fee. A refused transaction leaves the state untouched.
pelun::Result<TxEffect, TxReject> apply_transaction(CommittedState& state, const PosTransaction& tx,
                                                    u128 total_stake,
                                                    const attestation::SignatureVerifier& verifier, u128 base_fee);

}  // namespace pelun_pos_committee::transition
