/*
 * Applies the staking lifecycle transactions to a CommittedState and answers the validator queries
 * and mempool dry runs built on the same checks. apply_lifecycle picks the transaction variant and
 * hands it to a per-variant helper. Each helper runs all its checks before writing anything, so a
 * refusal leaves the state untouched, and success returns the gas and bytes charged. Withdrawals
 * are split into withdrawal_plan, which only reads, and apply_withdrawal_plan, which writes, so
 * the mempool reuses the checks without a copy; exits and RANDAO re-commits are instead dry-run on
 * a clone. Each feature gate compares the state's epoch with a flag-day constant.
 */
#include "pelun-pos-committee/src/staking.hpp"

#include <algorithm>
#include <limits>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"
#include "pelun-pos-committee/src/slashing.hpp"
#include "pelun-pos-committee/src/transition/apply.hpp"
#include "pelun-pos-committee/src/transition/funded_deposit_state.hpp"

namespace pelun_pos_committee::staking {

namespace {

using interfaces::NO_EPOCH;
using interfaces::ValidatorRecord;
using transition::TxRejectKind;

// Returned when a variant is used outside its epoch window or build mode; REFUSED is returned for
// every other failed check.
constexpr TxReject NOT_ACTIVE{TxRejectKind::NotActive, 0};
constexpr TxReject REFUSED{TxRejectKind::Lifecycle, 0};

// 16 × L + base, saturating; bytes L.
TxEffect lifecycle_effect(std::uint64_t canonical_len, std::uint64_t gas_base) {
    TxEffect e;
    // Example: a 4,000-byte transaction with LIFECYCLE_GAS_BASE costs 16 × 4,000 + 77,748 =
    // 141,748 gas; the saturating operations cap the result instead of wrapping.
    e.gas = pelun::sat_add(pelun::sat_mul(std::uint64_t(16), canonical_len), gas_base);
    e.bytes = canonical_len;
    return e;
}

const ValidatorRecord* find_validator(const CommittedState& s, std::uint32_t index) {
    const auto it = s.validators->find(index);
    // Returns a pointer into the map, so it stays valid only until the validators map is next
    // changed.
    return it == s.validators->end() ? nullptr : &it->second;
}

// Registered, not slashed, active at e and without a scheduled exit.
bool may_exit(const ValidatorRecord* v, std::uint64_t e) {
    return v && !v->slashed && v->activation_epoch <= e && v->exit_epoch == NO_EPOCH;
}

void schedule_exit(CommittedState& s, std::uint32_t index) {
    // at() relies on the callers having already found the record through may_exit.
    ValidatorRecord& v = s.validators.mut().at(index);
    // Both delays are counted from the current epoch, not from the exit: at epoch 3,000 the exit
    // lands at 3,032 and withdrawal opens at 5,080.
    v.exit_epoch = pelun::sat_add(s.epoch, EXIT_DELAY_EPOCHS);
    v.withdrawable_epoch = pelun::sat_add(s.epoch, WITHDRAWAL_DELAY_EPOCHS);
}

pelun::Result<TxEffect, TxReject> apply_deposit(CommittedState& s, const transition::Deposit& d, u128 total_stake,
                                                const attestation::SignatureVerifier& verifier,
                                                std::uint64_t canonical_len) {
    // Legacy deposits are accepted only while the state is in genesis mode.
    if (!s.genesis_mode()) return pelun::Err{NOT_ACTIVE};
    // 1. The key is not registered.
    const Hash32 key_hash = pelun_crypto::sha3_256(d.pubkey);
    // A key can be registered once; the index is keyed by the SHA3-256 of the key bytes.
    if (s.key_hash_index->count(key_hash) != 0) return pelun::Err{REFUSED};
    // 2. Key length, stake bounds, signature.
    const auto max_stake = max_deposit_stake(total_stake);
    // No maximum is known when total_stake × 100 overflows, so the deposit is refused.
    if (!max_stake) return pelun::Err{REFUSED};
    if (validate_wire_deposit(d.pubkey, d.stake, d.randao_commitment, d.withdrawal_credentials, d.commission_bps,
                              d.signature, *max_stake, verifier) != ADMISSIBLE) {
        return pelun::Err{REFUSED};
    }
    // 3. The next index after the highest; a full registry refuses the deposit.
    std::uint32_t index = 0;
    // Indices are never reused: with validators {0, 1, 5} the new one gets 6, and an empty
    // registry starts at 0.
    if (!s.validators->empty()) {
        const std::uint32_t highest = s.validators->rbegin()->first;
        // highest + 1 would wrap to 0 and overwrite validator 0, so a full registry refuses.
        if (highest == std::numeric_limits<std::uint32_t>::max()) return pelun::Err{REFUSED};
        index = highest + 1;
    }
    ValidatorRecord r;
    r.randao_commitment = d.randao_commitment;
    r.own_stake_sat = d.stake;
    r.commission_bps = d.commission_bps;
    // A deposited validator starts inactive with no exit and no withdrawal epoch; nothing in this
    // file sets activation_epoch.
    r.activation_epoch = NO_EPOCH;
    r.exit_epoch = NO_EPOCH;
    r.withdrawable_epoch = NO_EPOCH;
    r.pubkey = d.pubkey;
    r.withdrawal_credentials = d.withdrawal_credentials;
    r.index = index;
    r.slashed = false;
    s.validators.mut().insert_or_assign(index, std::move(r));
    // A new record starts with a fresh RANDAO chain of which no reveals are used yet.
    s.randao_reveals_used.insert_or_assign(index, 0u);
    s.key_hash_index.mut().insert_or_assign(key_hash, index);
    // The log keeps the deposited amount, which unbacked_principal_sat later reads as the backing
    // for this key.
    s.deposit_log.mut().push_back(transition::DepositLogEntry{key_hash, d.stake, s.epoch});
    return lifecycle_effect(canonical_len, LIFECYCLE_GAS_BASE);
}

// A genesis delegation becomes a record in force from epoch 0, open-ended, active as its flag
// says; its amount is the stake the block counts as minted.
pelun::Result<TxEffect, TxReject> apply_delegate(CommittedState& s, const transition::Delegate& d) {
    if (!s.genesis_mode()) return pelun::Err{NOT_ACTIVE};
    const ValidatorRecord* v = find_validator(s, d.validator);
    // The validator's activation is not checked, so a delegation may target a validator that is
    // not active yet.
    if (!v || v->slashed || v->exit_epoch != NO_EPOCH || d.amount < MIN_DELEGATION_SAT) return pelun::Err{REFUSED};
    transition::DelegationEntry e;
    e.delegator = d.delegator;
    e.validator = d.validator;
    e.amount_sat = d.amount;
    e.start_epoch = 0;
    e.end_epoch = std::nullopt;
    e.active = d.flag;
    s.delegations.mut().push_back(e);
    // A delegation is charged nothing here.
    return TxEffect{};
}

pelun::Result<TxEffect, TxReject> apply_exit(CommittedState& s, const transition::Exit& x) {
    // Legacy exits end at epoch 2,883, the last epoch before authenticated exits start, and need
    // neither a signature nor room in the exit queue.
    if (s.epoch > LEGACY_EXIT_LAST_EPOCH) return pelun::Err{NOT_ACTIVE};
    if (!may_exit(find_validator(s, x.validator), s.epoch)) return pelun::Err{REFUSED};
    schedule_exit(s, x.validator);
    return TxEffect{};
}

pelun::Result<TxEffect, TxReject> apply_exit_v2(CommittedState& s, const transition::ExitV2& x,
                                                const attestation::SignatureVerifier& verifier,
                                                std::uint64_t canonical_len) {
    // From epoch 2,884 exits must be signed; the legacy form is closed from that epoch on.
    if (s.epoch < EXIT_AUTH_ACTIVATION_EPOCH) return pelun::Err{NOT_ACTIVE};
    // 1. Meant for this epoch.
    if (x.exit.epoch != s.epoch) return pelun::Err{REFUSED};
    // 2. A registered validator that may exit.
    const auto it = s.key_hash_index->find(x.exit.pubkey_hash);
    if (it == s.key_hash_index->end()) return pelun::Err{REFUSED};
    const std::uint32_t index = it->second;
    const ValidatorRecord* v = find_validator(s, index);
    // The validator is found by key hash, so the exit names its key rather than its index.
    if (!may_exit(v, s.epoch)) return pelun::Err{REFUSED};
    // 3. Room in this epoch's exit queue.
    if (voluntary_exits_this_epoch(s) > MAX_PRIOR_VOLUNTARY_EXITS) return pelun::Err{REFUSED};
    // 4. Signed by the validator's key.
    if (!verifier.verify_with_key(v->pubkey, x.exit.signing_root(), x.signature)) return pelun::Err{REFUSED};
    // 5. Schedule.
    schedule_exit(s, index);
    // The count is taken before this exit is scheduled: with 3 exits already due at epoch + 32
    // this one is admitted, with 4 it is refused.
    return lifecycle_effect(canonical_len, LIFECYCLE_GAS_BASE);
}

pelun::Result<TxEffect, TxReject> apply_withdraw(CommittedState& s, const transition::Withdraw& w,
                                                 const PosTransaction& tx, std::uint64_t canonical_len) {
    auto plan = withdrawal_plan(s, w, tx);
    if (!plan) return pelun::Err{plan.error()};
    apply_withdrawal_plan(s, *plan);
    return lifecycle_effect(canonical_len, WITHDRAW_GAS_BASE);
}

pelun::Result<TxEffect, TxReject> apply_recommit(CommittedState& s, const transition::RandaoRecommit& c,
                                                 const attestation::SignatureVerifier& verifier,
                                                 std::uint64_t canonical_len) {
    // The signature check comes after the cheaper state checks.
    if (s.epoch < RANDAO_RECOMMIT_ACTIVATION_EPOCH) return pelun::Err{NOT_ACTIVE};
    // 1. Meant for this epoch.
    if (c.epoch != s.epoch) return pelun::Err{REFUSED};
    // 2. Registered, not slashed, not yet exited.
    const ValidatorRecord* v = find_validator(s, c.validator);
    // The exit epoch must still lie ahead; a validator without a scheduled exit passes as long as
    // its exit_epoch stays above the current epoch.
    if (!v || v->slashed || !(s.epoch < v->exit_epoch)) return pelun::Err{REFUSED};
    // 3. Only a fully spent chain may be replaced.
    if (validator_reveals_used(s, c.validator) < RANDAO_CHAIN_REVEALS) return pelun::Err{REFUSED};
    // 4. Signed by the validator's key.
    const Hash32 root = beacon::recommit_signing_root(c.validator, s.epoch, c.commitment);
    if (!verifier.verify_with_key(v->pubkey, root, c.signature)) return pelun::Err{REFUSED};
    // 5. The generation counter has room.
    const std::uint32_t g = validator_randao_generation(s, c.validator);
    // g + 1 would wrap to 0 and reuse generation numbers.
    if (g == std::numeric_limits<std::uint32_t>::max()) return pelun::Err{REFUSED};
    // 6. The new chain.
    s.validators.mut().at(c.validator).randao_commitment = c.commitment;
    // Installing the new commitment restarts the reveal count and moves to the next generation,
    // all in one success path.
    s.randao_reveals_used.insert_or_assign(c.validator, 0u);
    s.randao_generations.insert_or_assign(c.validator, g + 1);
    return lifecycle_effect(canonical_len, LIFECYCLE_GAS_BASE);
}

}  // namespace

std::optional<u128> max_deposit_stake(u128 total_stake) {
    const auto scaled = pelun::checked_mul(total_stake, MAX_DEPOSIT_STAKE_BPS);
    if (!scaled) return std::nullopt;
    // Example: a total stake of 10^16 sat gives 10^14; a total of 10^14 sat gives 10^12, which is
    // raised to the 2.5 × 10^12 minimum.
    return std::max(*scaled / BPS_DENOMINATOR, MIN_DEPOSIT_STAKE_SAT);
}

Hash32 deposit_signing_root(ByteView pubkey, u128 stake, const Hash32& randao_commitment,
                            ByteView withdrawal_credentials, u128 commission_bps) {
    pelun::Bytes pre;
    pre.reserve(16 + 4 + pubkey.size() + 16 + 32 + 4 + withdrawal_credentials.size() + 16);
    pelun::put_raw(pre, DS_DEPOSIT);
    // The length prefix is the constant key length, not pubkey.size(), so the root follows the
    // stated layout only for keys of exactly that length.
    pelun::put_u32(pre, static_cast<std::uint32_t>(LEGACY_DEPOSIT_KEY_BYTES));
    pelun::put_raw(pre, pubkey);
    pelun::put_u128(pre, stake);
    pelun::put_raw(pre, randao_commitment);
    pelun::put_u32(pre, static_cast<std::uint32_t>(withdrawal_credentials.size()));
    pelun::put_raw(pre, withdrawal_credentials);
    pelun::put_u128(pre, commission_bps);
    return pelun_crypto::sha3_256(pre);
}

std::uint8_t validate_wire_deposit(ByteView pubkey, u128 stake, const Hash32& randao_commitment,
                                   ByteView withdrawal_credentials, u128 commission_bps, ByteView signature,
                                   u128 max_stake, const attestation::SignatureVerifier& verifier) {
    // Checks run in order and the first failure's code is returned, so a key of the wrong length
    // is never checked for stake or signature.
    if (pubkey.size() != LEGACY_DEPOSIT_KEY_BYTES) return WIRE_DEPOSIT_BAD_KEY_LENGTH;
    if (stake < MIN_DEPOSIT_STAKE_SAT) return WIRE_DEPOSIT_STAKE_TOO_LOW;
    if (stake > max_stake) return WIRE_DEPOSIT_STAKE_TOO_HIGH;
    const Hash32 root =
        deposit_signing_root(pubkey, stake, randao_commitment, withdrawal_credentials, commission_bps);
    // The deposit is verified against the key it registers, so only the holder of that key can
    // produce an accepted deposit.
    if (!verifier.verify_with_key(pubkey, root, signature)) return WIRE_DEPOSIT_BAD_SIGNATURE;
    return ADMISSIBLE;
}

pelun::Result<WithdrawalPlan, TxReject> withdrawal_plan(const CommittedState& s, const transition::Withdraw& w,
                                                        const PosTransaction& tx) {
    // 1. The flag day.
    if (s.epoch < WITHDRAWAL_ACTIVATION_EPOCH) return pelun::Err{NOT_ACTIVE};
    // 2. A write-off that cannot be settled yet.
    if (is_write_off_indeterminate(s, w.validator)) return pelun::Err{NOT_ACTIVE};
    // 3. Exited, withdrawable, something left, credentials that can lock an output.
    const ValidatorRecord* v = find_validator(s, w.validator);
    // Beyond the epoch checks, stake must remain and the credentials must be exactly 32 bytes,
    // because they are copied into the payout's 32-byte script hash.
    if (!v || v->exit_epoch == NO_EPOCH || v->withdrawable_epoch == NO_EPOCH || s.epoch < v->withdrawable_epoch ||
        v->own_stake_sat == 0 || v->withdrawal_credentials.size() != 32) {
        return pelun::Err{REFUSED};
    }
    // 4. Unbacked principal is written off, not paid.
    const u128 written = std::min(v->own_stake_sat, unbacked_principal_sat(s, w.validator));
    // The written-off total only grows, and it is refused rather than wrapped when it would
    // overflow.
    const auto total = pelun::checked_add(s.written_off_sat, written);
    if (!total) return pelun::Err{REFUSED};
    // 5. The payout's place is free.
    const Hash32 txid = tx.txid();
    // The payout takes output 0 of this transaction's own txid; an existing output there refuses
    // the withdrawal.
    if (s.utxos.contains_key(transition::OutPoint{txid, 0})) return pelun::Err{REFUSED};
    // 6. The payout: an output holds at most u64::MAX sat, so a larger payout is refused rather
    // than cut short.
    const u128 payout = v->own_stake_sat - written;
    if (payout > u128(std::numeric_limits<std::uint64_t>::max())) return pelun::Err{REFUSED};
    WithdrawalPlan plan;
    plan.validator = w.validator;
    plan.written_off_total = *total;
    // A fully unbacked stake pays nothing, yet the stake is still zeroed and the write-off
    // recorded.
    if (payout > 0) {
        state_root::EutxoEntry out;
        out.txid = txid;
        out.vout = 0;
        out.value_sat = static_cast<std::uint64_t>(payout);
        std::copy(v->withdrawal_credentials.begin(), v->withdrawal_credentials.end(), out.script_hash.begin());
        plan.payout = out;
    }
    return plan;
}

void apply_withdrawal_plan(CommittedState& s, const WithdrawalPlan& plan) {
    // No checks are repeated here: the plan must come from withdrawal_plan on this same state with
    // nothing changed in between.
    s.validators.mut().at(plan.validator).own_stake_sat = 0;
    s.written_off_sat = plan.written_off_total;
    if (plan.payout) s.utxos.insert(*plan.payout);
}

std::uint64_t voluntary_exits_this_epoch(const CommittedState& s) {
    const std::uint64_t target = pelun::sat_add(s.epoch, EXIT_DELAY_EPOCHS);
    // When the sum equals NO_EPOCH the count is 0, so records with no exit scheduled are never
    // counted.
    if (target == NO_EPOCH) return 0;
    std::uint64_t n = 0;
    // Scans the whole registry on every call; legacy exits scheduled for the same epoch count as
    // well.
    for (const auto& [index, v] : *s.validators) {
        if (v.exit_epoch == target) ++n;
    }
    return n;
}

u128 unbacked_principal_sat(const CommittedState& s, std::uint32_t validator) {
    const ValidatorRecord* v = find_validator(s, validator);
    // A funded validator's principal is fully backed and an unregistered one has none, so both
    // give 0.
    if (!v || s.funded_validators.count(validator) != 0) return 0;
    // With no recorded backing the limit is unbounded, and the whole principal counts as unbacked.
    u128 backing = std::numeric_limits<u128>::max();
    if (const auto it = s.unbacked_principal.find(validator); it != s.unbacked_principal.end()) {
        backing = it->second;
    } else {
        const Hash32 key_hash = pelun_crypto::sha3_256(v->pubkey);
        // Falls back to the first deposit-log entry with this key's hash.
        for (const transition::DepositLogEntry& d : *s.deposit_log) {
            if (d.key_hash == key_hash) {
                backing = d.amount;
                break;
            }
        }
    }
    u128 principal = v->own_stake_sat;
    if (const auto it = s.principal_overrides.find(validator); it != s.principal_overrides.end()) {
        principal = it->second;
    }
    // Example: 4 × 10^12 principal with no override and a logged deposit of 3 × 10^12 gives 3 ×
    // 10^12.
    return std::min(principal, backing);
}

bool is_write_off_indeterminate(const CommittedState& s, std::uint32_t validator) {
    const ValidatorRecord* v = find_validator(s, validator);
    // The amount to write off for a slashed, unfunded validator is known only once a principal
    // override exists, so withdrawal_plan holds it back until then.
    return v && s.funded_validators.count(validator) == 0 && v->slashed && s.principal_overrides.count(validator) == 0;
}

std::uint32_t validator_randao_generation(const CommittedState& s, std::uint32_t validator) {
    const auto it = s.randao_generations.find(validator);
    // Absent means generation 0, which matches the state root leaving generation 0 out.
    return it == s.randao_generations.end() ? 0 : it->second;
}

std::uint32_t validator_reveals_used(const CommittedState& s, std::uint32_t validator) {
    const auto it = s.randao_reveals_used.find(validator);
    return it == s.randao_reveals_used.end() ? 0 : it->second;
}

std::optional<std::uint32_t> validator_index_by_pubkey(const CommittedState& s, ByteView pubkey) {
    // The hash lookup is confirmed by comparing the stored key bytes in full, so only an exact key
    // match returns an index.
    const auto it = s.key_hash_index->find(pelun_crypto::sha3_256(pubkey));
    if (it == s.key_hash_index->end()) return std::nullopt;
    const ValidatorRecord* v = find_validator(s, it->second);
    if (!v || !std::equal(v->pubkey.begin(), v->pubkey.end(), pubkey.begin(), pubkey.end())) return std::nullopt;
    return it->second;
}

pelun::Result<TxEffect, TxReject> apply_lifecycle(CommittedState& s, const PosTransaction& tx, u128 total_stake,
                                                  const attestation::SignatureVerifier& verifier) {
    // The canonical length is taken once and passed to the helpers that charge per byte.
    const std::uint64_t len = tx.canonical_bytes().size();
    if (const auto* d = std::get_if<transition::Deposit>(&tx.v)) return apply_deposit(s, *d, total_stake, verifier, len);
    if (const auto* d = std::get_if<transition::Delegate>(&tx.v)) return apply_delegate(s, *d);
    if (const auto* x = std::get_if<transition::Exit>(&tx.v)) return apply_exit(s, *x);
    if (const auto* x = std::get_if<transition::ExitV2>(&tx.v)) return apply_exit_v2(s, *x, verifier, len);
    if (const auto* w = std::get_if<transition::Withdraw>(&tx.v)) return apply_withdraw(s, *w, tx, len);
    if (const auto* c = std::get_if<transition::RandaoRecommit>(&tx.v)) return apply_recommit(s, *c, verifier, len);
    // Transfers, funded deposits and evidence have rules of their own.
    return pelun::Err{REFUSED};
}

std::uint8_t validate_lifecycle_transaction(const CommittedState& s, const PosTransaction& tx, u128 total_stake,
                                            u128 base_fee, const attestation::SignatureVerifier& verifier) {
    // A refused funded deposit reports 0, not a TxRejectKind.
    if (const auto* d = std::get_if<transition::funded::FundedDeposit>(&tx.v)) {
        return transition::funded::validate_funded_deposit(s, *d, total_stake, verifier, base_fee) ? ADMISSIBLE : 0;
    }
    if (const auto* w = std::get_if<transition::Withdraw>(&tx.v)) {
        auto plan = withdrawal_plan(s, *w, tx);
        return plan ? ADMISSIBLE : static_cast<std::uint8_t>(plan.error().kind);
    }
    if (std::holds_alternative<transition::ExitV2>(tx.v) || std::holds_alternative<transition::RandaoRecommit>(tx.v)) {
        // Exits and re-commits are run in full on a clone, so the mempool sees the same result the
        // block would, without touching s.
        CommittedState scratch = s.clone();
        auto r = transition::apply_transaction(scratch, tx, total_stake, verifier, base_fee);
        return r ? ADMISSIBLE : static_cast<std::uint8_t>(r.error().kind);
    }
    if (const auto* e = std::get_if<transition::SlashingEvidence>(&tx.v)) {
        if (s.epoch < slashing::SLASHING_EVIDENCE_ACTIVATION_EPOCH) return 5;
        CommittedState scratch = s.clone();
        // The evidence is applied to a clone, so s is not changed; a true result counts as a
        // refusal and is reported as a lifecycle refusal.
        const bool refused = slashing::apply_slashing_evidence(scratch, e->pair, 0, total_stake, verifier);
        return refused ? static_cast<std::uint8_t>(TxRejectKind::Lifecycle) : ADMISSIBLE;
    }
    // Every other variant, including legacy Deposit, Delegate and Exit, is reported admissible
    // here.
    return ADMISSIBLE;
}

}  // namespace pelun_pos_committee::staking
