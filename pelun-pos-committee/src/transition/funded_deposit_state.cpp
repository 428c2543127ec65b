#include "pelun-pos-committee/src/transition/funded_deposit_state.hpp"

#include <limits>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos_committee::transition::funded {

namespace {

constexpr u128 STAKE_CAP_BPS = 100;
constexpr u128 BPS_DENOMINATOR = 10000;

// The deposit's transaction id: SHA3-256(DS_TXID ‖ intent root).
Hash32 deposit_txid(const FundedDeposit& d) {
    const Hash32 intent = d.intent_root();
    pelun_crypto::Sha3_256 h;
    h.update(DS_TXID.data(), DS_TXID.size());
    h.update(intent.data(), intent.size());
    return h.finish();
}

}  // namespace

pelun::Result<FundedDepositAccepted, FundedDepositReject> validate_funded_deposit(
    const CommittedState& s, const FundedDeposit& d, u128 total_consensus_stake,
    const attestation::SignatureVerifier& verifier, u128 block_base_fee) {
    using R = FundedDepositReject;
    // 1. Active from the admission epoch.
    if (s.epoch < FUNDED_VALIDATOR_ADMISSION_ACTIVATION_EPOCH) return pelun::Err{R::NotActive};
    // 2. Shape.
    if (!d.validate_shape()) return pelun::Err{R::Shape};
    // 3. The deposit names this chain.
    if (!s.network_domain || *s.network_domain != d.network_domain) return pelun::Err{R::Network};
    // 4. Not expired.
    if (d.expiry_epoch < s.epoch) return pelun::Err{R::Expired};
    // 5. Stake within [minimum, max(1% of the consensus stake, minimum)].
    const auto scaled = pelun::checked_mul(total_consensus_stake, STAKE_CAP_BPS);
    if (!scaled) return pelun::Err{R::Arithmetic};
    const u128 cap = std::max(*scaled / BPS_DENOMINATOR, MIN_STAKE_SAT);
    if (d.stake < MIN_STAKE_SAT || d.stake > cap) return pelun::Err{R::Stake};
    // 6. The validator key is not registered.
    const Hash32 key_hash = pelun_crypto::sha3_256(d.validator_pubkey);
    if (s.key_hash_index->find(key_hash) != s.key_hash_index->end()) return pelun::Err{R::AlreadyRegistered};
    // 7. The next index after the highest registered one.
    std::uint32_t index = 0;
    if (!s.validators->empty()) {
        const std::uint32_t highest = s.validators->rbegin()->first;
        if (highest == std::numeric_limits<std::uint32_t>::max()) return pelun::Err{R::RegistryFull};
        index = highest + 1;
    }
    // 8. The depositor's fee cap covers the block's base fee.
    if (d.max_base_fee_rate < block_base_fee) return pelun::Err{R::FeeCap};
    // 9. Every funding input exists and is locked to exactly the funding key.
    const Hash32 funding_lock = pelun_crypto::sha3_256(d.funding_pubkey);
    const auto& entries = s.utxos.maps().entries;
    u128 funded = 0;
    for (const OutPoint& input : d.funding_inputs) {
        const auto it = entries.find(input);
        if (it == entries.end()) return pelun::Err{R::MissingInput};
        if (it->second.script_hash != funding_lock) return pelun::Err{R::Ownership};
        const auto sum = pelun::checked_add(funded, u128(it->second.value_sat));
        if (!sum) return pelun::Err{R::Arithmetic};
        funded = *sum;
    }
    // 10. The inputs carry exactly the required funding.
    const auto required = d.required_funding_sat();
    if (!required || funded != *required) return pelun::Err{R::Conservation};
    // 11. Charge at the block's base fee; the unused reservation returns in the change.
    const TxEffect c = FundedDeposit::charge(block_base_fee, d.tip_rate, d.declared_bytes);
    const TxEffect cmax = FundedDeposit::charge(d.max_base_fee_rate, d.tip_rate, d.declared_bytes);
    if (cmax.base < c.base) return pelun::Err{R::Arithmetic};
    const auto change = pelun::checked_add(u128(d.change_value_sat), cmax.base - c.base);
    if (!change || *change > u128(std::numeric_limits<std::uint64_t>::max())) return pelun::Err{R::Arithmetic};
    // 12. The change output's place is free.
    const OutPoint change_outpoint{deposit_txid(d), 0};
    if (s.utxos.contains_key(change_outpoint)) return pelun::Err{R::OutputCollision};
    // 13. Both authorizations.
    if (auto auth = d.verify_authorizations(verifier); !auth) return pelun::Err{auth.error()};
    // 14. Accepted.
    FundedDepositAccepted ok;
    ok.key_hash = key_hash;
    ok.change_outpoint = change_outpoint;
    ok.charge = c;
    ok.index = index;
    ok.change = static_cast<std::uint64_t>(*change);
    return ok;
}

TxEffect register_funded_deposit(CommittedState& s, const FundedDeposit& d, const FundedDepositAccepted& ok) {
    // 1. Spend the funding inputs.
    for (const OutPoint& input : d.funding_inputs) s.utxos.remove(input);
    // 2. The change output.
    EutxoEntry change;
    change.txid = ok.change_outpoint.txid;
    change.vout = ok.change_outpoint.vout;
    change.value_sat = ok.change;
    change.script_hash = d.change_script_hash;
    s.utxos.insert(change);
    // 3. The queued validator.
    interfaces::ValidatorRecord record;
    record.randao_commitment = d.randao_commitment;
    record.own_stake_sat = d.stake;
    record.commission_bps = d.commission_bps;
    record.activation_epoch = interfaces::NO_EPOCH;
    record.exit_epoch = interfaces::NO_EPOCH;
    record.withdrawable_epoch = interfaces::NO_EPOCH;
    record.pubkey = d.validator_pubkey;
    record.withdrawal_credentials = Bytes(d.withdrawal_credentials.begin(), d.withdrawal_credentials.end());
    record.index = ok.index;
    record.slashed = false;
    s.validators.mut().insert_or_assign(ok.index, std::move(record));
    // 4. Index, membership, a fresh RANDAO chain and the deposit log.
    s.key_hash_index.mut().insert_or_assign(ok.key_hash, ok.index);
    s.funded_validators.insert(ok.index);
    s.randao_reveals_used.insert_or_assign(ok.index, 0u);
    s.deposit_log.mut().push_back(DepositLogEntry{ok.key_hash, d.stake, s.epoch});
    // 5. The effect: the charge at the block's base fee.
    return ok.charge;
}

}  // namespace pelun_pos_committee::transition::funded
