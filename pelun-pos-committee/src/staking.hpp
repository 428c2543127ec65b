// The staking lifecycle: legacy deposits and delegations (genesis build only), legacy and
// authenticated exits, withdrawals with the write-off of unbacked principal, RANDAO re-commits,
// the queries the engine and the RPC answers use, and the mempool's admission dry run.
#pragma once
#include <cstdint>
#include <optional>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"
#include "pelun-pos-committee/src/transition/tx_effect.hpp"

namespace pelun_pos_committee::staking {

using pelun::ByteView;
using pelun::Hash32;
using pelun::u128;
using transition::CommittedState;
using transition::PosTransaction;
using transition::TxEffect;
using transition::TxReject;

inline constexpr std::uint64_t EXIT_DELAY_EPOCHS = 32;
inline constexpr std::uint64_t WITHDRAWAL_DELAY_EPOCHS = 2080;
// Authenticated exits already scheduled for e + 32 that still admit one more.
inline constexpr std::uint64_t MAX_PRIOR_VOLUNTARY_EXITS = 3;
inline constexpr u128 MIN_DEPOSIT_STAKE_SAT = 2500000000000ULL;
inline constexpr u128 MAX_DEPOSIT_STAKE_BPS = 100;
inline constexpr u128 BPS_DENOMINATOR = 10000;
inline constexpr u128 MIN_DELEGATION_SAT = 1000000000ULL;
inline constexpr std::size_t LEGACY_DEPOSIT_KEY_BYTES = 3745;
inline constexpr std::uint32_t RANDAO_CHAIN_REVEALS = 8192;
inline constexpr std::uint64_t LEGACY_EXIT_LAST_EPOCH = 2883;
inline constexpr std::uint64_t EXIT_AUTH_ACTIVATION_EPOCH = 2884;
inline constexpr std::uint64_t RANDAO_RECOMMIT_ACTIVATION_EPOCH = 2884;
inline constexpr std::uint64_t WITHDRAWAL_ACTIVATION_EPOCH = 2884;
// Gas of the lifecycle variants besides 16 per canonical byte.
inline constexpr std::uint64_t LIFECYCLE_GAS_BASE = 77748;
inline constexpr std::uint64_t WITHDRAW_GAS_BASE = 5000;

// Results of validate_wire_deposit and validate_lifecycle_transaction.
inline constexpr std::uint8_t WIRE_DEPOSIT_BAD_KEY_LENGTH = 0;
inline constexpr std::uint8_t WIRE_DEPOSIT_STAKE_TOO_LOW = 3;
inline constexpr std::uint8_t WIRE_DEPOSIT_STAKE_TOO_HIGH = 4;
inline constexpr std::uint8_t WIRE_DEPOSIT_BAD_SIGNATURE = 5;
inline constexpr std::uint8_t ADMISSIBLE = 6;

// max(⌊total consensus stake × 100 ÷ 10,000⌋, 2,500,000,000,000); none when the product overflows.
std::optional<u128> max_deposit_stake(u128 total_stake);

// SHA3-256(DS_DEPOSIT ‖ 3,745 u32 ‖ key ‖ stake u128 ‖ commitment ‖ credentials u32-prefixed ‖
// commission u128): what a legacy deposit signs. `pubkey` must be the 3,745-byte key.
Hash32 deposit_signing_root(ByteView pubkey, u128 stake, const Hash32& randao_commitment,
                            ByteView withdrawal_credentials, u128 commission_bps);

// 0 wrong key length, 3 stake below the minimum, 4 stake above `max_stake`, 5 bad signature,
// 6 accepted.
std::uint8_t validate_wire_deposit(ByteView pubkey, u128 stake, const Hash32& randao_commitment,
                                   ByteView withdrawal_credentials, u128 commission_bps, ByteView signature,
                                   u128 max_stake, const attestation::SignatureVerifier& verifier);

// A withdrawal that passed its checks: what applying it writes.
struct WithdrawalPlan {
    std::uint32_t validator = 0;
    u128 written_off_total = 0;                  // the state's new written_off_sat
    std::optional<state_root::EutxoEntry> payout;  // at (txid, 0), when anything is paid
};

// The checks of a withdrawal of `w.validator` (`tx` holds `w`); refusals of kind 3 (not active,
// or the write-off is indeterminate) or kind 2.
pelun::Result<WithdrawalPlan, TxReject> withdrawal_plan(const CommittedState& state, const transition::Withdraw& w,
                                                        const PosTransaction& tx);
// Stake to 0, the new written-off total, the payout output.
void apply_withdrawal_plan(CommittedState& state, const WithdrawalPlan& plan);

// Registered validators whose exit_epoch is e + 32 (saturating) and not u64::MAX.
std::uint64_t voluntary_exits_this_epoch(const CommittedState& state);
// The principal of a validator that no funded deposit backs: 0 when unregistered or funded,
// else min(principal, backing).
u128 unbacked_principal_sat(const CommittedState& state, std::uint32_t validator);
// Registered, not funded, slashed and without a principal override.
bool is_write_off_indeterminate(const CommittedState& state, std::uint32_t validator);
std::uint32_t validator_randao_generation(const CommittedState& state, std::uint32_t validator);
std::uint32_t validator_reveals_used(const CommittedState& state, std::uint32_t validator);
// The index registered for exactly these key bytes.
std::optional<std::uint32_t> validator_index_by_pubkey(const CommittedState& state, ByteView pubkey);

// The lifecycle branches of apply_transaction: Deposit, Delegate, Exit, ExitV2, Withdraw,
// RandaoRecommit. The state changes only on success.
pelun::Result<TxEffect, TxReject> apply_lifecycle(CommittedState& state, const PosTransaction& tx, u128 total_stake,
                                                  const attestation::SignatureVerifier& verifier);

// The mempool's dry run: 6 when admissible, else the refusal's kind (0 for a refused funded
// deposit, 5 for slashing evidence before its flag day). The state is never changed.
std::uint8_t validate_lifecycle_transaction(const CommittedState& state, const PosTransaction& tx, u128 total_stake,
                                            u128 base_fee, const attestation::SignatureVerifier& verifier);

}  // namespace pelun_pos_committee::staking
