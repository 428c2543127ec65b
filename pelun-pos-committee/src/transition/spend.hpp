// The spend rules of the two transfer formats: the ordered checks that decide whether a transfer
// may spend its inputs, and the spend itself.
#pragma once
#include <cstdint>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"
#include "pelun-pos-committee/src/transition/tx_effect.hpp"

namespace pelun_pos_committee::transition {

// Why a spend rule refused a transfer (the code of a kind-1 TxReject).
enum class SpendReject : std::uint8_t {
    NoInputs = 0,
    UnderdeclaredSize = 1,
    OverdeclaredSize = 2,
    TipAboveCeiling = 3,
    TxGasCeilingExceeded = 4,
    DuplicateInput = 5,
    UnknownInput = 6,
    ScriptMismatch = 7,
    BadSignature = 8,
    ValueNotConserved = 9,
    OutputExists = 10,
    FormatNotActive = 11,
    BadKeyIndex = 12,
    DuplicateWitnessKey = 13,
    WitnessKeyUnused = 14,
    WitnessTableNotCanonical = 15,
    DustOutput = 16,
    TooManyOutputs = 17,
};

inline constexpr std::uint64_t TRANSFER_WITNESS_DEDUP_ACTIVATION_EPOCH = 800;
// Genesis-mode limits.
inline constexpr std::size_t GENESIS_MAX_OUTPUTS = 256;
inline constexpr std::uint64_t GENESIS_MIN_OUTPUT_SAT = 1000;
inline constexpr std::uint64_t GENESIS_DECLARED_SLACK_BYTES = 4589;

// Whether `pubkey` may spend an output locked by `script_hash`: the lock equals h = SHA3-256 of
// the key, or its last 12 bytes are zero and its first 20 bytes are those of h.
bool lock_matches(const Hash32& script_hash, pelun::ByteView pubkey);

// The spend rules of a Transfer (`tx` holds `t`). On success the inputs are spent, the outputs
// created and the charge returned; on refusal the state is untouched.
pelun::Result<TxEffect, SpendReject> apply_transfer(CommittedState& state, const PosTransaction& tx,
                                                    const Transfer& t, u128 base_fee,
                                                    const attestation::SignatureVerifier& verifier);

// The spend rules of a TransferV2 (`tx` holds `t`); signatures are counted per witness key.
pelun::Result<TxEffect, SpendReject> apply_transfer_v2(CommittedState& state, const PosTransaction& tx,
                                                       const TransferV2& t, u128 base_fee,
                                                       const attestation::SignatureVerifier& verifier);

}  // namespace pelun_pos_committee::transition
