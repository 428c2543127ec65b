/*
 * Builds the JSON results of the chain summary, a transaction submission, funded validator
 * admission and one validator's lifecycle from a committed state and values the caller passes.
 * Small helpers write 128-bit amounts as decimal Strings, hashes as hex, and absent values or
 * NO_EPOCH as Null. The summary and admission views both total the duty roster for the state's
 * epoch through roster_total. The lifecycle view asks the staking rules for payout and unbacked
 * principal only when the write-off is determinate. Every function reads its state through const
 * references.
 */
#include "pelun-pos-node/src/rpc/chain_views.hpp"

#include <algorithm>
#include <limits>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/fee_market.hpp"
#include "pelun-pos-committee/src/staking.hpp"
#include "pelun-pos-node/src/codec.hpp"

namespace pelun_pos::rpc {

namespace staking = pelun_pos_committee::staking;
using pelun_pos_committee::interfaces::NO_EPOCH;

namespace {

// Decimal text of the full value, so no JSON reader has to hold a 128-bit number.
Json amount(u128 v) { return Json::s(pelun::u128_to_string(v)); }
Json hex(const Hash32& h) { return Json::s(codec::hex32(h)); }
// An empty optional becomes Null, and the member stays in the object.
Json opt_u(std::optional<std::uint64_t> v) { return v ? Json::u(*v) : Json::null(); }
// Only the NO_EPOCH sentinel becomes Null; every other epoch, 0 included, is a Number.
Json epoch_or_null(std::uint64_t epoch) { return epoch == NO_EPOCH ? Json::null() : Json::u(epoch); }
Json checkpoint(const pelun_pos_committee::finality::Checkpoint& c) {
    return Json::obj({{"epoch", Json::u(c.epoch)}, {"root", hex(c.root)}});
}

// Admission constants the view reports; they describe the consensus rules of funded admission.
constexpr std::uint64_t FUNDED_ADMISSION_EPOCH = 2884;
// The first slot of the admission epoch; validator_admission_json reports admission active from
// this slot on.
constexpr std::uint64_t FUNDED_ADMISSION_SLOT = FUNDED_ADMISSION_EPOCH * SLOTS_PER_EPOCH;  // 92,288
// Both the reported minimum stake and the floor of the reported stake cap.
constexpr u128 MIN_STAKE_SAT = 2'500'000'000'000ull;
constexpr std::uint64_t ACTIVATION_DELAY_EPOCHS = 8;
constexpr std::uint64_t EXIT_DELAY_EPOCHS = 32;
constexpr std::uint64_t WITHDRAWAL_DELAY_EPOCHS = 2048;
constexpr std::uint64_t MAX_EXITS_PER_EPOCH = 4;
constexpr std::uint64_t MAX_ACTIVATIONS_PER_EPOCH = 4;

// One per cent of the roster's total, never below the minimum stake; the product saturates.
u128 stake_cap(u128 total) {
    // The staking rules' cap when they give one; otherwise the largest u128 divided by
    // BPS_DENOMINATOR, raised to MIN_STAKE_SAT if that were lower.
    if (auto cap = staking::max_deposit_stake(total)) return *cap;
    return std::max(std::numeric_limits<u128>::max() / staking::BPS_DENOMINATOR, MIN_STAKE_SAT);
}

}  // namespace

// An empty roster totals 0.
u128 roster_total(const Roster& roster) {
    u128 sum = 0;
    for (const auto& r : roster) sum += r.weight;  // at most 2^32 weights of 2^64: no overflow
    return sum;
}

std::string_view lifecycle_state(const ValidatorRecord& r, std::uint64_t e) {
    // Withdrawn is tested first, so it wins over slashed: a slashed record with exit epoch 100,
    // withdrawable epoch 2148 and no own stake left reads "withdrawn" at epoch 2148 and "slashed"
    // at 2147.
    if (r.exit_epoch != NO_EPOCH && r.own_stake_sat == 0 && e >= r.withdrawable_epoch) return "withdrawn";
    if (r.slashed) return "slashed";
    if (r.exit_epoch == NO_EPOCH) {
        // An activation epoch of none stands above every epoch.
        return (r.activation_epoch == NO_EPOCH || e < r.activation_epoch) ? "queued" : "active";
    }
    // An exit epoch that is set and no slash: "exiting" before it, "exited" from it on, and still
    // "exited" past the withdrawable epoch while any own stake is left.
    return e < r.exit_epoch ? "exiting" : "exited";
}

// The epoch members come from s.slot, while the duty roster is taken at s.epoch.
Json chain_info_json(const CommittedState& s, const Hash32& head_id, const Hash32& state_root, std::uint64_t height,
                     std::optional<std::uint64_t> finalized_height, std::uint64_t wall_slot,
                     std::uint64_t validators_total, std::uint64_t mempool_size, std::uint64_t blocks_known,
                     std::string_view transport, std::optional<std::uint64_t> devnet_peers,
                     std::optional<std::uint64_t> libp2p_peers) {
    // The active-validator set is this roster less the inactivity deductions, which change weights
    // only: its entry count is the duty roster's, so one roster serves both members.
    const Roster duty = s.duty_roster_at(s.epoch);
    const auto& f = s.finality;
    // Slot 100 gives epoch 3 and slot_in_epoch 4; a wall slot of 98 against it gives
    // behind_by_slots 0, because the difference is clamped instead of wrapping.
    return Json::obj({
        {"block_id", hex(head_id)},
        {"slot", Json::u(s.slot)},
        {"height", Json::u(height)},
        {"finalized_height", opt_u(finalized_height)},
        {"epoch", Json::u(s.slot / SLOTS_PER_EPOCH)},
        {"slot_in_epoch", Json::u(s.slot % SLOTS_PER_EPOCH)},
        {"slots_per_epoch", Json::u(SLOTS_PER_EPOCH)},
        {"state_root", hex(state_root)},
        {"justified", checkpoint(f.justified)},
        {"finalized", checkpoint(f.finalized)},
        {"previous_justified", checkpoint(f.previous_justified)},
        {"validators", Json::obj({{"total", Json::u(validators_total)}, {"active", Json::u(duty.size())}})},
        {"total_active_stake_sat", amount(roster_total(duty))},
        {"base_fee_millisat_per_gas", amount(s.base_fee)},
        {"next_base_fee_millisat_per_gas", amount(pelun_pos_committee::fee_market::next_base_fee_at(s, s.epoch))},
        {"mempool", Json::u(mempool_size)},
        {"blocks_known", Json::u(blocks_known)},
        {"wall_slot", Json::u(wall_slot)},
        {"behind_by_slots", Json::u(wall_slot > s.slot ? wall_slot - s.slot : 0)},
        {"transport", Json::obj({{"name", Json::s(transport)},
                                 {"peers", Json::obj({{"devnet", opt_u(devnet_peers)},
                                                      {"libp2p", opt_u(libp2p_peers)}})}})},
    });
}

Json submitted_json(const PosTransaction& tx, bool already_pending) {
    // Encoded once, for both the byte count and the hash.
    const pelun::Bytes bytes = tx.canonical_bytes();
    // accepted is true for a duplicate too; only status tells the two apart.
    return Json::obj({
        {"accepted", Json::boolean(true)},
        {"status", Json::s(already_pending ? "duplicate" : "accepted")},
        {"kind", Json::s(tx.kind_name())},
        {"bytes", Json::u(bytes.size())},
        {"tx_hash", hex(pelun_crypto::sha3_256(bytes))},
        {"tx_hash_note", Json::s(TX_HASH_NOTE)},
        {"confirmation", Json::s(CONFIRMATION_NOTE)},
    });
}

Json validator_admission_json(const CommittedState& s) {
    // This total only sets maximum_stake_sat.
    const u128 total = roster_total(s.duty_roster_at(s.epoch));
    return Json::obj({
        {"active", Json::boolean(s.slot >= FUNDED_ADMISSION_SLOT)},
        {"activation_epoch", Json::u(FUNDED_ADMISSION_EPOCH)},
        {"network_domain", s.network_domain ? hex(*s.network_domain) : Json::null()},
        {"epoch", Json::u(s.slot / SLOTS_PER_EPOCH)},
        {"wire_tag", Json::s("0x0b")},
        {"signature_suite", Json::s("ML-DSA-65 AND Falcon-1024 (0x0001)")},
        {"minimum_stake_sat", amount(MIN_STAKE_SAT)},
        {"maximum_stake_sat", amount(stake_cap(total))},
        {"activation_delay_epochs", Json::u(ACTIVATION_DELAY_EPOCHS)},
        {"activation_requires_finalized_deposit", Json::boolean(true)},
        {"exit_wire_tag", Json::s("0x0c")},
        {"withdrawal_wire_tag", Json::s("0x0d")},
        {"randao_recommit_wire_tag", Json::s("0x0a")},
        {"exit_delay_epochs", Json::u(EXIT_DELAY_EPOCHS)},
        {"withdrawal_delay_epochs", Json::u(WITHDRAWAL_DELAY_EPOCHS)},
        {"maximum_exits_per_epoch", Json::u(MAX_EXITS_PER_EPOCH)},
        {"written_off_sat", amount(s.written_off_sat)},
        {"maximum_activations_per_epoch", Json::u(MAX_ACTIVATIONS_PER_EPOCH)},
        {"next_base_fee_millisat_per_gas", amount(pelun_pos_committee::fee_market::next_base_fee_at(s, s.epoch))},
        {"legacy_unfunded_deposit_enabled", Json::boolean(false)},
    });
}

Json validator_lifecycle_json(const CommittedState& s, const ValidatorRecord& r,
                              std::optional<std::uint64_t> effective_stake) {
    // Staking queries and the funded set are keyed by the record's own index.
    const std::uint32_t i = r.index;
    Json payout = Json::null();
    Json unbacked = Json::null();
    // When the write-off is indeterminate, payout and unbacked principal both stay Null.
    if (!staking::is_write_off_indeterminate(s, i)) {
        const u128 u = staking::unbacked_principal_sat(s, i);
        const auto it = s.validators->find(i);
        // Own stake here comes from the state's validator map, not from the record passed in, and
        // is 0 when the map lacks the index; the payout is that less the unbacked principal,
        // through pelun::sat_sub.
        const u128 own = it == s.validators->end() ? 0 : it->second.own_stake_sat;
        payout = amount(pelun::sat_sub(own, u));
        unbacked = amount(u);
    }
    // The lifecycle state is taken at the epoch of s.slot.
    return Json::obj({
        {"index", Json::u(i)},
        {"pubkey_hash", hex(pelun_crypto::sha3_256(r.pubkey))},
        {"pubkey_bytes", Json::u(r.pubkey.size())},
        {"state", Json::s(lifecycle_state(r, s.slot / SLOTS_PER_EPOCH))},
        {"own_stake_sat", amount(r.own_stake_sat)},
        {"effective_stake_sat", effective_stake ? amount(*effective_stake) : Json::null()},
        {"commission_bps", amount(r.commission_bps)},
        {"randao_commitment", hex(r.randao_commitment)},
        {"slashed", Json::boolean(r.slashed)},
        {"activation_epoch", epoch_or_null(r.activation_epoch)},
        {"exit_epoch", epoch_or_null(r.exit_epoch)},
        {"withdrawable_epoch", epoch_or_null(r.withdrawable_epoch)},
        {"withdrawal_credentials", Json::s(codec::hex(r.withdrawal_credentials))},
        {"funded", Json::boolean(s.funded_validators.count(i) != 0)},
        {"withdrawal_payout_sat", std::move(payout)},
        {"unbacked_principal_sat", std::move(unbacked)},
        {"randao_generation", Json::u(staking::validator_randao_generation(s, i))},
        {"randao_reveals_used", Json::u(staking::validator_reveals_used(s, i))},
    });
}

}  // namespace pelun_pos::rpc
