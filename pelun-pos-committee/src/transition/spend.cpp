#include "pelun-pos-committee/src/transition/spend.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/fee_market.hpp"

namespace pelun_pos_committee::transition {

namespace {

using R = SpendReject;

// Steps shared by both formats: no inputs, under-declared size, the genesis-mode limits, the tip
// ceiling. L is the canonical length of the transaction.
std::optional<SpendReject> check_shape(const CommittedState& s, std::size_t inputs,
                                       const std::vector<TxOutput>& outputs, std::uint64_t declared_bytes,
                                       u128 tip_rate, std::uint64_t canonical_len) {
    if (inputs == 0) return R::NoInputs;
    if (declared_bytes < canonical_len) return R::UnderdeclaredSize;
    if (s.genesis_mode()) {
        if (outputs.size() > GENESIS_MAX_OUTPUTS) return R::TooManyOutputs;
        for (const TxOutput& o : outputs) {
            if (o.value_sat < GENESIS_MIN_OUTPUT_SAT) return R::DustOutput;
        }
        if (declared_bytes > pelun::sat_add(canonical_len, GENESIS_DECLARED_SLACK_BYTES)) {
            return R::OverdeclaredSize;
        }
    }
    if (tip_rate > fee_market::FEE_RATE_CEILING) return R::TipAboveCeiling;
    return std::nullopt;
}

// The input sum must equal the output sum plus the charge exactly; a right-hand side beyond
// 128 bits cannot equal it.
bool value_conserved(u128 input_sum, const std::vector<TxOutput>& outputs, const TxEffect& charge) {
    u128 rhs = 0;
    for (const TxOutput& o : outputs) rhs += o.value_sat;  // at most 2^32 outputs of < 2^64
    const auto with_base = pelun::checked_add(rhs, charge.base);
    if (!with_base) return false;
    const auto with_tip = pelun::checked_add(*with_base, charge.tip);
    return with_tip && *with_tip == input_sum;
}

bool any_output_exists(const CommittedState& s, const Hash32& txid, std::size_t outputs) {
    for (std::size_t k = 0; k < outputs; ++k) {
        if (s.utxos.contains_key(OutPoint{txid, static_cast<std::uint32_t>(k)})) return true;
    }
    return false;
}

template <class Input>
void spend(CommittedState& s, const std::vector<Input>& inputs, const std::vector<TxOutput>& outputs,
           const Hash32& txid) {
    for (const Input& in : inputs) s.utxos.remove(OutPoint{in.txid, in.vout});
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        EutxoEntry e;
        e.txid = txid;
        e.vout = static_cast<std::uint32_t>(k);
        e.value_sat = outputs[k].value_sat;
        e.script_hash = outputs[k].script_hash;
        s.utxos.insert(e);
    }
}

}  // namespace

bool lock_matches(const Hash32& script_hash, pelun::ByteView pubkey) {
    const Hash32 h = pelun_crypto::sha3_256(pubkey);
    if (script_hash == h) return true;
    const bool short_lock = std::all_of(script_hash.begin() + 20, script_hash.end(), [](std::uint8_t b) { return b == 0; });
    return short_lock && std::equal(script_hash.begin(), script_hash.begin() + 20, h.begin());
}

pelun::Result<TxEffect, SpendReject> apply_transfer(CommittedState& s, const PosTransaction& tx, const Transfer& t,
                                                    u128 base_fee, const attestation::SignatureVerifier& verifier) {
    const std::uint64_t canonical_len = tx.canonical_bytes().size();

    // 1.-4. Inputs, declared size, genesis-mode limits, tip ceiling.
    if (auto r = check_shape(s, t.inputs.size(), t.outputs, t.declared_bytes, t.tip_rate, canonical_len)) {
        return pelun::Err{*r};
    }

    // 5. Gas ceiling.
    if (fee_market::transfer_gas(t.inputs.size(), t.declared_bytes) > fee_market::TX_GAS_CEILING) {
        return pelun::Err{R::TxGasCeilingExceeded};
    }

    // 6. Each input: not named twice, unspent, locked to its key.
    const auto& entries = s.utxos.maps().entries;
    std::set<OutPoint> seen;
    u128 input_sum = 0;
    for (const TransferInput& in : t.inputs) {
        const OutPoint op{in.txid, in.vout};
        if (!seen.insert(op).second) return pelun::Err{R::DuplicateInput};
        const auto it = entries.find(op);
        if (it == entries.end()) return pelun::Err{R::UnknownInput};
        if (!lock_matches(it->second.script_hash, in.pubkey)) return pelun::Err{R::ScriptMismatch};
        input_sum += it->second.value_sat;  // at most 2^32 inputs of < 2^64
    }

    // 7. Value: inputs pay exactly the outputs and the charge.
    const TxEffect c = fee_market::charge(static_cast<std::uint32_t>(t.inputs.size()), t.declared_bytes, base_fee,
                                          t.tip_rate);
    if (!value_conserved(input_sum, t.outputs, c)) return pelun::Err{R::ValueNotConserved};

    // 8. Every output's place is free.
    const Hash32 txid = tx.txid();
    if (any_output_exists(s, txid, t.outputs.size())) return pelun::Err{R::OutputExists};

    // 9. Every input's signature over the checked signing root.
    const Hash32 m = tx.checked_signing_root(s.epoch);
    for (const TransferInput& in : t.inputs) {
        if (!verifier.verify_with_key(in.pubkey, m, in.signature)) return pelun::Err{R::BadSignature};
    }

    // 10. Spend.
    spend(s, t.inputs, t.outputs, txid);
    return c;
}

pelun::Result<TxEffect, SpendReject> apply_transfer_v2(CommittedState& s, const PosTransaction& tx,
                                                       const TransferV2& t, u128 base_fee,
                                                       const attestation::SignatureVerifier& verifier) {
    // 1. The format's flag day (genesis mode counts as the last epoch and passes).
    if (s.epoch < TRANSFER_WITNESS_DEDUP_ACTIVATION_EPOCH) return pelun::Err{R::FormatNotActive};

    // 2.-4. As for a Transfer.
    const std::uint64_t canonical_len = tx.canonical_bytes().size();
    if (auto r = check_shape(s, t.inputs.size(), t.outputs, t.declared_bytes, t.tip_rate, canonical_len)) {
        return pelun::Err{*r};
    }

    // 5. Gas ceiling, one signature per witness key.
    if (fee_market::transfer_gas(t.witnesses.size(), t.declared_bytes) > fee_market::TX_GAS_CEILING) {
        return pelun::Err{R::TxGasCeilingExceeded};
    }

    // 6. The witness table is strictly ascending (bytewise, a proper prefix first).
    for (std::size_t i = 1; i < t.witnesses.size(); ++i) {
        const Bytes& prev = t.witnesses[i - 1].pubkey;
        const Bytes& cur = t.witnesses[i].pubkey;
        if (cur == prev) return pelun::Err{R::DuplicateWitnessKey};
        if (cur < prev) return pelun::Err{R::WitnessTableNotCanonical};
    }

    // 7. Each input: not named twice, unspent, a key in the table, locked to that key.
    const auto& entries = s.utxos.maps().entries;
    std::set<OutPoint> seen;
    std::vector<bool> used(t.witnesses.size(), false);
    u128 input_sum = 0;
    for (const TransferV2Input& in : t.inputs) {
        const OutPoint op{in.txid, in.vout};
        if (!seen.insert(op).second) return pelun::Err{R::DuplicateInput};
        const auto it = entries.find(op);
        if (it == entries.end()) return pelun::Err{R::UnknownInput};
        if (in.key_index >= t.witnesses.size()) return pelun::Err{R::BadKeyIndex};
        if (!lock_matches(it->second.script_hash, t.witnesses[in.key_index].pubkey)) {
            return pelun::Err{R::ScriptMismatch};
        }
        used[in.key_index] = true;
        input_sum += it->second.value_sat;
    }

    // 8. Every witness key is used.
    if (std::find(used.begin(), used.end(), false) != used.end()) return pelun::Err{R::WitnessKeyUnused};

    // 9. Value.
    const TxEffect c = fee_market::charge(static_cast<std::uint32_t>(t.witnesses.size()), t.declared_bytes,
                                          base_fee, t.tip_rate);
    if (!value_conserved(input_sum, t.outputs, c)) return pelun::Err{R::ValueNotConserved};

    // 10. Every output's place is free.
    const Hash32 txid = tx.txid();
    if (any_output_exists(s, txid, t.outputs.size())) return pelun::Err{R::OutputExists};

    // 11. One signature per witness key.
    const Hash32 m = tx.checked_signing_root(s.epoch);
    for (const WitnessKey& w : t.witnesses) {
        if (!verifier.verify_with_key(w.pubkey, m, w.signature)) return pelun::Err{R::BadSignature};
    }

    // 12. Spend.
    spend(s, t.inputs, t.outputs, txid);
    return c;
}

}  // namespace pelun_pos_committee::transition
