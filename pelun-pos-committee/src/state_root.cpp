/*
 * Computes the committed state's root hash. project turns each part of a CommittedState into lists
 * of leaf items grouped by kind, each with an id and an encoded value; build_state_tree_inner
 * copies the UTXO sparse Merkle tree and inserts every item in INSERT_ORDER, keyed by a hash of
 * the kind and id and valued by a hash of the encoding. compute_root runs these two steps and
 * counts calls per thread, while coherence_root hashes a domain tag with four of the economics
 * values. Any change to an encoding, to the grouping of kinds or to the insert order changes every
 * root.
 */
#include "pelun-pos-committee/src/state_root.hpp"

#include <limits>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos_committee::state_root {

using pelun::put_bytes_u32;
using pelun::put_raw;
using pelun::put_u128;
using pelun::put_u32;
using pelun::put_u64;
using pelun::put_u8;

// Counts compute_root calls on the current thread; it is incremented before projecting and never
// reset in this file.
constinit thread_local std::uint64_t ROOT_COMPUTATION_COUNT = 0;

Hash32 leaf_key(std::uint8_t kind, ByteView id) {
    const std::uint8_t head[2] = {PREFIX_KEY, kind};
    // The kind byte is hashed along with the id, so items of different kinds with equal ids get
    // different tree keys.
    return sha3({ByteView(head, 2), id});
}

Hash32 leaf_value_hash(ByteView value) {
    const std::uint8_t head[1] = {PREFIX_VALUE};
    return sha3({ByteView(head, 1), value});
}

namespace {

Bytes u32_bytes(std::uint32_t v) {
    Bytes b;
    put_u32(b, v);
    return b;
}

Bytes u64_bytes(std::uint64_t v) {
    Bytes b;
    put_u64(b, v);
    return b;
}

}  // namespace

ValidatorRecord ValidatorRecord::of(const interfaces::ValidatorRecord& v, std::uint32_t reveals_used) {
    constexpr u128 kMax64 = std::numeric_limits<std::uint64_t>::max();
    ValidatorRecord r;
    r.index = v.index;
    r.pubkey = v.pubkey;
    // The record's stake is u128 but the leaf encodes a u64, so larger stakes are clamped: 2^64 +
    // 5 is encoded as 2^64 − 1.
    r.own_stake = static_cast<std::uint64_t>(v.own_stake_sat > kMax64 ? kMax64 : v.own_stake_sat);
    r.activation_epoch = v.activation_epoch;
    r.exit_epoch = v.exit_epoch;
    r.slashed = v.slashed;
    r.randao_commitment = v.randao_commitment;
    // The reveals-used count lives in its own map in the state and is merged into the validator
    // leaf here.
    r.randao_reveals_used = reveals_used;
    r.withdrawable_epoch = v.withdrawable_epoch;
    r.withdrawal_credentials = v.withdrawal_credentials;
    r.commission_bps = v.commission_bps;
    return r;
}

Bytes ValidatorRecord::encode() const {
    Bytes b;
    b.reserve(4 + 4 + pubkey.size() + 8 + 8 + 8 + 1 + 32 + 4 + 8 + 4 + withdrawal_credentials.size() + 16);
    put_u32(b, index);                         // 1
    put_bytes_u32(b, pubkey);                  // 2
    put_u64(b, own_stake);                     // 3
    put_u64(b, activation_epoch);              // 4
    put_u64(b, exit_epoch);                    // 5
    put_u8(b, slashed ? 1 : 0);                // 6
    put_raw(b, randao_commitment);             // 7
    put_u32(b, randao_reveals_used);           // 8
    put_u64(b, withdrawable_epoch);            // 9
    put_bytes_u32(b, withdrawal_credentials);  // 10
    put_u128(b, commission_bps);               // 11
    return b;
}

Bytes FinalityRecord::encode() const {
    Bytes b;
    // 1. Justified roots in ascending epoch order.
    put_u64(b, state.justified_roots.size());
    for (const auto& [epoch, root] : state.justified_roots) {
        put_u64(b, epoch);
        put_raw(b, root);
    }
    // 2-4. The three checkpoints.
    put_u64(b, state.justified.epoch);
    put_raw(b, state.justified.root);
    put_u64(b, state.previous_justified.epoch);
    put_raw(b, state.previous_justified.root);
    put_u64(b, state.finalized.epoch);
    put_raw(b, state.finalized.root);
    // 5. Deductions in ascending validator order.
    put_u64(b, state.deductions.size());
    for (const auto& [validator, deduction] : state.deductions) {
        put_u32(b, validator);
        put_u64(b, deduction);
    }
    // 6.
    put_u64(b, state.next_tally_epoch);
    return b;
}

std::array<std::uint8_t, 64> coherence_input(const std::array<u128, transition::ECONOMICS_VALUES>& economics) {
    Bytes b;
    // Economics values 2 through 5 go in index order; the four encodings fill the 64-byte array.
    for (std::size_t i = 2; i < 6; ++i) put_u128(b, economics[i]);
    std::array<std::uint8_t, 64> out;
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

StateProjection project(const transition::CommittedState& s) {
    StateProjection p;
    auto add = [&p](std::uint8_t kind, Bytes id, Bytes value) {
        // Items are appended in iteration order, so within a kind the order follows the ordering
        // of each source container.
        p.by_kind[kind].push_back(LeafItem{kind, std::move(id), std::move(value)});
    };
    // Flag maps: id validator u32, value validator u32 and the flag byte.
    auto add_flags = [&add](std::uint8_t kind, const std::map<std::uint32_t, bool>& flags) {
        for (const auto& [v, flag] : flags) {
            Bytes value = u32_bytes(v);
            put_u8(value, flag ? 1 : 0);
            add(kind, u32_bytes(v), std::move(value));
        }
    };
    // Balance maps: id key u32, value key u32 and the amount.
    auto add_balances = [&add](std::uint8_t kind, const std::map<std::uint32_t, u128>& balances) {
        for (const auto& [k, amount] : balances) {
            Bytes value = u32_bytes(k);
            put_u128(value, amount);
            add(kind, u32_bytes(k), std::move(value));
        }
    };

    // 0x02 validators, each with its reveals-used count (0 when absent).
    for (const auto& [index, v] : *s.validators) {
        auto used = s.randao_reveals_used.find(index);
        const std::uint32_t reveals = used == s.randao_reveals_used.end() ? 0 : used->second;
        add(KIND_VALIDATOR, u32_bytes(index), ValidatorRecord::of(v, reveals).encode());
    }

    // 0x03, 0x04 participation flags.
    add_flags(KIND_ATTESTED, s.attested);
    add_flags(KIND_ATTESTED_PREVIOUS, s.attested_previous);

    // 0x05 seed window: stored seeds of epochs lo <= e < epoch, then the mix at epoch.
    {
        // The window keeps the seeds of the two previous epochs: at epoch 10 the stored seeds of 8
        // and 9 go in, and at epoch 1 only the seed of 0.
        const std::uint64_t lo = s.epoch >= 2 ? s.epoch - 2 : 0;
        for (auto it = s.epoch_seeds.lower_bound(lo); it != s.epoch_seeds.end() && it->first < s.epoch; ++it) {
            Bytes value = u64_bytes(it->first);
            put_raw(value, it->second);
            add(KIND_SEED, u64_bytes(it->first), std::move(value));
        }
        // The current epoch's entry is the live RANDAO mix, not a stored seed.
        Bytes value = u64_bytes(s.epoch);
        put_raw(value, s.randao_mix);
        add(KIND_SEED, u64_bytes(s.epoch), std::move(value));
    }

    // 0x06, 0x07, 0x08, 0x10 economics values.
    {
        auto econ = [&s](std::size_t first, std::size_t count) {
            Bytes value;
            for (std::size_t i = first; i < first + count; ++i) put_u128(value, s.economics[i]);
            return value;
        };
        // The four groups cover economics values 0–1, 2–3, 4–5 and 6–10, each as one leaf with an
        // empty id.
        add(KIND_ECONOMICS_A, {}, econ(0, 2));
        add(KIND_ECONOMICS_B, {}, econ(2, 2));
        add(KIND_ECONOMICS_C, {}, econ(4, 2));
        add(KIND_ECONOMICS_D, {}, econ(6, 5));
    }

    // 0x09 finality.
    add(KIND_FINALITY, {}, FinalityRecord{s.finality}.encode());

    // 0x0a included votes.
    for (const auto& [key, data] : *s.included_votes) {
        Bytes id = u32_bytes(key.first);
        put_raw(id, key.second);
        // The value repeats the id in front of the vote, as most kinds in this projection do.
        Bytes value = id;
        data.put_vote(value);
        add(KIND_INCLUDED_VOTE, std::move(id), std::move(value));
    }

    // 0x0b latest messages.
    for (const auto& [v, msg] : *s.latest_messages) {
        Bytes value = u32_bytes(v);
        put_u64(value, msg.first);
        put_raw(value, msg.second);
        add(KIND_LATEST_MESSAGE, u32_bytes(v), std::move(value));
    }

    // 0x0c equivocators.
    for (std::uint32_t v : s.equivocators) add(KIND_EQUIVOCATOR, u32_bytes(v), u32_bytes(v));

    // 0x0d deposit log, in list order.
    for (const transition::DepositLogEntry& d : *s.deposit_log) {
        Bytes value(d.key_hash.begin(), d.key_hash.end());
        put_u64(value, d.epoch);
        put_u128(value, d.amount);
        add(KIND_DEPOSIT, Bytes(d.key_hash.begin(), d.key_hash.end()), std::move(value));
    }

    // 0x0e delegations, identified by their position in the list.
    {
        // Ids are list positions, so removing a delegation shifts the ids of all later ones.
        std::uint64_t position = 0;
        for (const transition::DelegationEntry& d : *s.delegations) {
            Bytes value = u64_bytes(position);
            put_u32(value, d.delegator);
            put_u32(value, d.validator);
            put_u128(value, d.amount_sat);
            put_u64(value, d.start_epoch);
            // A one-byte tag marks whether an end epoch follows, keeping open-ended and ended
            // delegations distinct.
            if (d.end_epoch) {
                put_u8(value, 1);
                put_u64(value, *d.end_epoch);
            } else {
                put_u8(value, 0);
            }
            put_u8(value, d.active ? 1 : 0);
            add(KIND_DELEGATION, u64_bytes(position), std::move(value));
            ++position;
        }
    }

    // 0x0f fee credits.
    add_balances(KIND_FEE_CREDIT, s.fee_credits);

    // 0x11 processed evidence ids.
    for (const Hash32& id : s.slashing.processed_evidence) {
        add(KIND_PROCESSED_EVIDENCE, Bytes(id.begin(), id.end()), Bytes(id.begin(), id.end()));
    }

    // 0x12 penalties by epoch.
    for (const auto& [epoch, amount] : s.slashing.penalties_by_epoch) {
        Bytes value = u64_bytes(epoch);
        put_u128(value, amount);
        add(KIND_PENALTY, u64_bytes(epoch), std::move(value));
    }

    // 0x13, 0x16, 0x17, 0x18 protocol balances.
    add_balances(KIND_BALANCE_A, s.balances_a);
    add_balances(KIND_BALANCE_B, s.balances_b);
    add_balances(KIND_BALANCE_C, s.balances_c);
    add_balances(KIND_BALANCE_D, s.balances_d);

    // 0x14 issued supply.
    {
        Bytes value;
        put_u128(value, s.issued_supply);
        add(KIND_ISSUED_SUPPLY, {}, std::move(value));
    }

    // 0x15 fee market.
    {
        Bytes value;
        put_u128(value, s.base_fee);
        put_u64(value, s.block_gas);
        put_u64(value, s.block_bytes);
        add(KIND_FEE_MARKET, {}, std::move(value));
    }

    // 0x19 proposed flags.
    add_flags(KIND_PROPOSED, s.proposed);

    // 0x1a vote history: one item per (validator, slot), validator-major.
    for (const auto& [v, slots] : s.vote_history) {
        for (const auto& [slot, root] : slots) {
            Bytes id = u32_bytes(v);
            put_u64(id, slot);
            Bytes value = id;
            put_raw(value, root);
            add(KIND_VOTE_HISTORY, std::move(id), std::move(value));
        }
    }

    // 0x1b written-off total, only when not zero.
    if (s.written_off_sat != 0) {
        Bytes value;
        put_u128(value, s.written_off_sat);
        add(KIND_WRITTEN_OFF, {}, std::move(value));
    }

    // 0x1c principal overrides: the amount only.
    for (const auto& [v, amount] : s.principal_overrides) {
        Bytes value;
        put_u128(value, amount);
        add(KIND_PRINCIPAL_OVERRIDE, u32_bytes(v), std::move(value));
    }

    // 0x1d RANDAO generations: the generation only, and no leaf for generation 0.
    for (const auto& [v, generation] : s.randao_generations) {
        // Skipping generation 0 keeps validators that never re-committed out of this kind,
        // matching the default 0 in validator_randao_generation.
        if (generation == 0) continue;
        add(KIND_RANDAO_GENERATION, u32_bytes(v), u32_bytes(generation));
    }

    // 0x1e funded validators.
    for (std::uint32_t v : s.funded_validators) add(KIND_FUNDED, u32_bytes(v), Bytes{0x01});

    return p;
}

Smt build_state_tree_inner(const StateProjection& projection, const Smt& utxo_tree) {
    // The UTXO tree is copied, so the tree the caller passed in is left unchanged.
    Smt tree = utxo_tree;
    // Kinds are inserted in INSERT_ORDER rather than numeric order; items of a kind not listed
    // there are never inserted.
    for (std::uint8_t kind : INSERT_ORDER) {
        for (const LeafItem& item : projection.by_kind[kind]) {
            // Only hashes enter the tree: the key from the kind and id, the leaf from the value
            // bytes.
            tree.insert(leaf_key(item.kind, item.id), leaf_value_hash(item.value));
        }
    }
    return tree;
}

Hash32 state_root_with_eutxo_tree(const StateProjection& projection, const Smt& utxo_tree) {
    return build_state_tree_inner(projection, utxo_tree).root_hash();
}

}  // namespace pelun_pos_committee::state_root

namespace pelun_pos_committee::transition {

Hash32 CommittedState::compute_root() const {
    // 1.
    ++state_root::ROOT_COMPUTATION_COUNT;
    // 2.
    const state_root::StateProjection projection = state_root::project(*this);
    // 3.
    return state_root::state_root_with_eutxo_tree(projection, utxos.tree());
}

Hash32 CommittedState::coherence_root() const {
    const std::array<std::uint8_t, 64> input = state_root::coherence_input(economics);
    pelun_crypto::Sha3_256 h;
    // The domain tag comes first so this hash cannot match another hash over the same 64 bytes.
    h.update(DS_COHERE.data(), DS_COHERE.size());
    h.update(input.data(), input.size());
    return h.finish();
}

}  // namespace pelun_pos_committee::transition
