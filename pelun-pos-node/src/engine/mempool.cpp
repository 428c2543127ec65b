/*
 * Handles admission, proposal selection and upkeep of pending transactions. on_transaction runs
 * its checks in a fixed order: already pending, bars, per-source quota, capacity, network domain,
 * kind rules, funded conflicts, lifecycle dry run and inputs. Only when all pass does it evict a
 * cheaper victim, record the admission slot and gossip the bytes. The after-block hooks keep the
 * mempool, admission_slots, stale_suspects and tx_bars consistent. Included transactions leave,
 * lifecycle ones are rechecked against the new head, and old ones expire in head slots. Once per
 * epoch, transactions with missing inputs are suspected, then evicted and barred.
 */
#include "pelun-pos-node/src/engine/mempool.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <variant>

#include "common/src/arith.hpp"
#include "common/src/quote.hpp"
#include "pelun-pos-committee/src/fee_market.hpp"
#include "pelun-pos-committee/src/staking.hpp"
#include "pelun-pos-node/src/keys.hpp"

namespace pelun_pos::engine {

namespace tr = pelun_pos_committee::transition;
namespace fee = pelun_pos_committee::fee_market;
namespace staking = pelun_pos_committee::staking;
using pelun::Err;
using pelun::Unit;

std::string Refusal::debug() const {
    switch (kind) {
        case Kind::AtCapacity: return "AtCapacity";
        case Kind::Invalid: return "Invalid(" + pelun::debug_quote(text) + ")";
        case Kind::PreviouslyRefused: return fmt::format("PreviouslyRefused {{ until_slot: {} }}", until_slot);
        case Kind::TooManyFromSource: return "TooManyFromSource";
    }
    return {};
}

// The declared size may exceed the canonical length by at most DECLARED_SIZE_SLACK, and sat_add
// keeps the sum from wrapping. Declaring less than the canonical length is not refused here.
std::optional<std::string_view> declared_size_bound(std::uint64_t canonical_len, std::uint64_t declared) {
    if (declared > pelun::sat_add(canonical_len, DECLARED_SIZE_SLACK)) return invalid_text::DECLARED_SIZE;
    return std::nullopt;
}

std::optional<std::string_view> declared_size_bound(const PosTransaction& tx, std::uint64_t declared) {
    return declared_size_bound(tx.canonical_bytes().size(), declared);
}

namespace {

using Check = std::optional<std::string_view>;  // the Invalid text of the first failing rule

// These are the kinds that go through the staking dry run at admission and are checked again after
// each block.
bool is_lifecycle(const PosTransaction& tx) {
    return std::holds_alternative<tr::FundedDeposit>(tx.v) || std::holds_alternative<tr::Withdraw>(tx.v) ||
           std::holds_alternative<tr::ExitV2>(tx.v) || std::holds_alternative<tr::RandaoRecommit>(tx.v) ||
           std::holds_alternative<tr::SlashingEvidence>(tx.v);
}

// The rules every transfer format shares on its outputs and tip.
Check output_rules(const std::vector<tr::TxOutput>& outputs) {
    // The first failing rule wins: no outputs, then too many outputs, then any output below
    // MIN_OUTPUT_VALUE.
    if (outputs.empty()) return invalid_text::NO_OUTPUTS;
    if (outputs.size() > MAX_TRANSFER_OUTPUTS) return invalid_text::TOO_MANY_OUTPUTS;
    for (const auto& o : outputs) {
        if (o.value_sat < MIN_OUTPUT_VALUE) return invalid_text::DUST_OUTPUT;
    }
    return std::nullopt;
}

// Cheap structural checks come before signatures. Every input signs the same spend root with its
// own pubkey.
Check transfer_rules(const tr::Transfer& t, const PosTransaction& tx, std::uint64_t canonical_len) {
    if (t.inputs.empty()) return invalid_text::NO_INPUTS;
    if (auto c = output_rules(t.outputs)) return c;
    if (t.tip_rate > fee::FEE_RATE_CEILING) return invalid_text::TIP_ABOVE_CEILING;
    if (fee::transfer_gas(t.inputs.size(), t.declared_bytes) > fee::TX_GAS_CEILING) {
        return invalid_text::GAS_ABOVE_CEILING;
    }
    if (auto c = declared_size_bound(canonical_len, t.declared_bytes)) return c;
    const Hash32 root = tx.spend_signing_root();
    const keys::HybridVerifier verifier;
    for (const auto& in : t.inputs) {
        if (!verifier.verify_with_key(in.pubkey, root, in.signature)) return invalid_text::BAD_SIGNATURE;
    }
    return std::nullopt;
}

// Activation is judged by wall slot. Gas is counted per witness rather than per input.
Check transfer_v2_rules(const tr::TransferV2& t, const PosTransaction& tx, std::uint64_t canonical_len,
                        std::uint64_t wall_slot) {
    if (wall_slot < TRANSFER_V2_SLOT) return invalid_text::TRANSFER_V2_NOT_ACTIVE;
    if (t.inputs.empty()) return invalid_text::NO_INPUTS;
    if (auto c = output_rules(t.outputs)) return c;
    if (t.witnesses.empty()) return invalid_text::NO_WITNESS_KEYS;
    if (t.tip_rate > fee::FEE_RATE_CEILING) return invalid_text::TIP_ABOVE_CEILING;
    if (fee::transfer_gas(t.witnesses.size(), t.declared_bytes) > fee::TX_GAS_CEILING) {
        return invalid_text::GAS_ABOVE_CEILING;
    }
    if (auto c = declared_size_bound(canonical_len, t.declared_bytes)) return c;
    std::vector<const Bytes*> keys;
    keys.reserve(t.witnesses.size());
    for (const auto& w : t.witnesses) keys.push_back(&w.pubkey);
    // Sorting by content puts equal keys side by side, so one pass finds a repeat. Example: [B, A,
    // B] sorts to [A, B, B], and the second pair matches.
    std::sort(keys.begin(), keys.end(), [](const Bytes* a, const Bytes* b) { return *a < *b; });
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (*keys[i - 1] == *keys[i]) return invalid_text::REPEATED_WITNESS_KEY;
    }
    // Each input's key_index must be in range, and each witness must be used by some input; inputs
    // may share a witness. Example: two witnesses with inputs indexed 0 and 0 leave witness 1
    // unreferenced, so the transaction is refused.
    std::vector<bool> referenced(t.witnesses.size(), false);
    for (const auto& in : t.inputs) {
        if (in.key_index >= t.witnesses.size()) return invalid_text::KEY_INDEX_OUTSIDE;
        referenced[in.key_index] = true;
    }
    if (std::find(referenced.begin(), referenced.end(), false) != referenced.end()) {
        return invalid_text::UNREFERENCED_WITNESS;
    }
    const Hash32 root = tx.spend_signing_root();
    const keys::HybridVerifier verifier;
    // One signature is checked per witness, not one per input.
    for (const auto& w : t.witnesses) {
        if (!verifier.verify_with_key(w.pubkey, root, w.signature)) return invalid_text::BAD_SIGNATURE;
    }
    return std::nullopt;
}

// Step 6: the rules of tx's kind at wall slot w.
Check kind_rules(const PosTransaction& tx, std::uint64_t canonical_len, std::uint64_t w) {
    // Example: wall slot 100 lies in epoch 3.
    const std::uint64_t wall_epoch = w / 32;
    return std::visit(
        [&](const auto& k) -> Check {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, tr::FundedDeposit>) {
                if (w < LIFECYCLE_SLOT) return invalid_text::FUNDED_NOT_ACTIVE;
                // The comparison is strict, so a deposit is still accepted in its expiry epoch
                // itself.
                if (wall_epoch > k.expiry_epoch) return invalid_text::FUNDED_EXPIRED;
                if (!k.verify_authorizations(keys::HybridVerifier{})) return invalid_text::FUNDED_AUTHORIZATION;
                return std::nullopt;
            } else if constexpr (std::is_same_v<K, tr::Transfer>) {
                return transfer_rules(k, tx, canonical_len);
            } else if constexpr (std::is_same_v<K, tr::TransferV2>) {
                return transfer_v2_rules(k, tx, canonical_len, w);
            } else if constexpr (std::is_same_v<K, tr::Deposit>) {
                // Deposit, Exit and Delegate are refused from the mempool whatever the slot.
                return invalid_text::DEPOSIT_REFUSED;
            } else if constexpr (std::is_same_v<K, tr::Exit>) {
                return invalid_text::EXIT_REFUSED;
            } else if constexpr (std::is_same_v<K, tr::Delegate>) {
                return invalid_text::DELEGATE_REFUSED;
            } else if constexpr (std::is_same_v<K, tr::Withdraw>) {
                if (w < LIFECYCLE_SLOT) return invalid_text::WITHDRAW_NOT_ACTIVE;
                return std::nullopt;
            } else if constexpr (std::is_same_v<K, tr::RandaoRecommit>) {
                if (w < LIFECYCLE_SLOT) return invalid_text::RECOMMIT_NOT_ACTIVE;
                return std::nullopt;
            } else if constexpr (std::is_same_v<K, tr::SlashingEvidence>) {
                if (w < LIFECYCLE_SLOT) return invalid_text::EVIDENCE_NOT_ACTIVE;
                return std::nullopt;
            } else {
                static_assert(std::is_same_v<K, tr::ExitV2>);
                if (w < LIFECYCLE_SLOT) return invalid_text::EXIT_V2_NOT_ACTIVE;
                if (k.signature.empty()) return invalid_text::EXIT_V2_NO_SIGNATURE;
                // The exit must name exactly the current wall epoch. At wall slot 100 (epoch 3),
                // an exit for epoch 4 is refused.
                if (k.exit.epoch != wall_epoch) return invalid_text::EXIT_V2_WRONG_EPOCH;
                return std::nullopt;
            }
        },
        tx.v);
}

bool share_outpoint(const std::vector<OutPoint>& a, const std::vector<OutPoint>& b) {
    for (const auto& x : a) {
        if (std::find(b.begin(), b.end(), x) != b.end()) return true;
    }
    return false;
}

// A transfer's inputs must exist: unspent in the head state, or outputs that a pending transaction
// creates (a child may follow its pending parent). A funded deposit's inputs are checked against
// the head state by the lifecycle dry run; the other kinds spend nothing.
bool inputs_available(const Engine& e, const PosTransaction& tx) {
    // Only Transfer and TransferV2 are checked here. Each outpoint counts as available if the head
    // holds it unspent or a pending transaction creates it.
    if (!std::holds_alternative<tr::Transfer>(tx.v) && !std::holds_alternative<tr::TransferV2>(tx.v)) return true;
    const auto outs = spent_outpoints(tx);
    const auto& utxos = e.state.current->utxos;
    return std::all_of(outs->begin(), outs->end(),
                       [&](const OutPoint& op) { return utxos.contains_key(op) || e.mempool.creates(op); });
}

// Total stake and next base fee of the head state, as the lifecycle dry run takes them.
struct DryRunInputs {
    u128 total_stake = 0;
    u128 base_fee = 0;
};

// Total stake sums the duty roster's weights at the head epoch.
DryRunInputs dry_run_inputs(const CommittedState& head) {
    DryRunInputs in;
    for (const auto& r : head.duty_roster_at(head.epoch)) in.total_stake += r.weight;
    in.base_fee = fee::next_base_fee_at(head, head.epoch);
    return in;
}

}  // namespace

// A funded deposit is checked against every pending entry. Any other transaction is checked only
// against pending funded deposits, and only if it spends something. A conflict is the same
// validator pubkey on two funded deposits, or a shared spent outpoint where one side is funded.
// Two plain transfers never conflict here.
bool funded_mempool_conflict(const Engine& e, const PosTransaction& tx) {
    const auto* fd = std::get_if<tr::FundedDeposit>(&tx.v);
    const auto outs = spent_outpoints(tx);
    auto conflicts = [&](const PosTransaction& p) {
        const auto* pd = std::get_if<tr::FundedDeposit>(&p.v);
        if (fd == nullptr && pd == nullptr) return false;
        if (fd != nullptr && pd != nullptr && fd->validator_pubkey == pd->validator_pubkey) return true;
        if (!outs || outs->empty()) return false;
        const auto pouts = spent_outpoints(p);
        return pouts && share_outpoint(*outs, *pouts);
    };
    if (fd != nullptr) {
        for (const auto& [key, entry] : e.mempool.entries()) {
            if (conflicts(entry.tx)) return true;
        }
        return false;
    }
    if (!outs || outs->empty()) return false;
    for (const Bytes* key : e.mempool.funded()) {
        if (conflicts(e.mempool.find(*key)->tx)) return true;
    }
    return false;
}

// Non-lifecycle kinds pass at once. Lifecycle kinds must come out ADMISSIBLE against the head
// state, checked with HybridVerifier, whereas the after-block recheck uses ProbeVerifier.
pelun::Result<Unit, Refusal> validate_lifecycle_admission(const Engine& e, const PosTransaction& tx) {
    if (!is_lifecycle(tx)) return Unit{};
    const CommittedState& head = *e.state.current;
    const DryRunInputs in = dry_run_inputs(head);
    const keys::HybridVerifier verifier;
    if (staking::validate_lifecycle_transaction(head, tx, in.total_stake, in.base_fee, verifier) !=
        staking::ADMISSIBLE) {
        return Err(Refusal::invalid(invalid_text::LIFECYCLE_STATE));
    }
    return Unit{};
}

// Admitted{true} means the identical bytes were already pending, so nothing else ran and nothing
// was gossiped. Admitted{false} means a new admission.
pelun::Result<Admitted, Refusal> on_transaction(Engine& e, PosTransaction tx) {
    // 1. Already pending.
    Bytes bytes = tx.canonical_bytes();
    if (e.mempool.contains(bytes)) return Admitted{true};
    const std::uint64_t w = e.wall_slot();

    // 2. Bars.
    if (auto bar = e.tx_bars.find(bytes); bar != e.tx_bars.end() && bar->second.until_slot > w) {
        // A bar counts only while until_slot is past the wall slot. Bars that have lapsed stay
        // until the next reject_transaction removes them.
        e.bar_hits.add();
        bar->second.hits = pelun::sat_add<std::uint64_t>(bar->second.hits, 1);
        // The log line is written only on a bar's first hit, and only when the node is live.
        if (bar->second.hits == 1 && e.live) {
            e.output.err(fmt::format("barred a re-offered transaction the transition had refused (bar lifts at "
                                     "slot {}); total barred since boot: {}",
                                     bar->second.until_slot, e.bar_hits.value));
        }
        return Err(Refusal::previously_refused(bar->second.until_slot));
    }

    // 3. Per-source quota.
    const std::optional<Hash32> source = source_of(tx);
    // A transaction with no source skips the quota.
    if (source && e.mempool.from_source(*source) >= MEMPOOL_MAX_PER_SOURCE) {
        return Err(Refusal::too_many_from_source());
    }

    // 4. Capacity: 4,096 pending, or canonical bytes that would pass the byte cap. The victim is
    // evicted only once tx is admitted (step 10).
    const Bytes* victim = nullptr;
    const std::uint64_t total_after = pelun::sat_add<std::uint64_t>(e.mempool.total_bytes(), bytes.size());
    const bool over_bytes = total_after > e.mempool_byte_cap;
    // When full, tx must be priced and strictly outrank the cheapest entry; ties are refused.
    // Example: cap 1000, pool 950 and tx 100 give total_after 1050. A 30-byte cheapest entry still
    // leaves 1020, so tx is refused. A 60-byte cheapest entry leaves 990 and becomes the victim.
    if (e.mempool.size() >= MEMPOOL_CAPACITY || over_bytes) {
        const Bytes* cheapest = e.mempool.cheapest();
        if (cheapest == nullptr || !is_priced(tx) || !(e.mempool.find(*cheapest)->priority < priority(tx))) {
            return Err(Refusal::at_capacity());
        }
        if (over_bytes && total_after - cheapest->size() > e.mempool_byte_cap) return Err(Refusal::at_capacity());
        // Steps 5 to 9 take the engine only as const, so the mempool entry victim points at stays
        // in place until step 10.
        victim = cheapest;
    }

    // 5. A funded deposit of this network.
    if (const auto* fd = std::get_if<tr::FundedDeposit>(&tx.v)) {
        // A funded deposit is refused when the head has no network domain or a different one.
        const auto& domain = e.state.current->network_domain;
        if (!domain || *domain != fd->network_domain) return Err(Refusal::invalid(invalid_text::FUNDED_OTHER_NETWORK));
    }

    // 6. The rules of the kind.
    if (auto text = kind_rules(tx, bytes.size(), w)) return Err(Refusal::invalid(*text));

    // 7. Conflicts with pending funded deposits.
    if (funded_mempool_conflict(e, tx)) return Err(Refusal::invalid(invalid_text::FUNDED_CONFLICT));

    // 8. The lifecycle dry run.
    if (auto r = validate_lifecycle_admission(e, tx); !r) return Err(std::move(r).error());

    // 9. A transfer spends outputs that exist. Checked last, so that every refusal above keeps its
    // answer; a transaction of made-up inputs goes no further (not pending, not gossiped).
    if (!inputs_available(e, tx)) return Err(Refusal::invalid(invalid_text::MISSING_INPUT));

    // 10. The victim makes room.
    if (victim != nullptr) {
        // The key is copied first because victim points at storage that the erase may free.
        const Bytes key = *victim;
        e.mempool.erase(key);
        e.admission_slots.erase(key);
        e.evicted_low_fee.add();
    }

    // 11. Admitted.
    Bytes frame = net::tx_frame(bytes);
    // The admission slot is counted in head slots, the same unit the TTL in mempool_after_block
    // measures. An older entry for the same bytes is overwritten.
    e.admission_slots.insert_or_assign(bytes, e.head_index_slot());
    e.mempool.insert(std::move(bytes), std::move(tx), source);

    // 12. Gossiped.
    e.net.broadcast(std::move(frame));
    return Admitted{false};
}

// Walks the ranking best first and stops at the first transaction that would overrun the byte
// budget, rather than skipping it for a smaller one. At most MAX_PROPOSAL_TXS are taken, and the
// budget doubles from PROPOSAL_BYTES_DOUBLING_EPOCH.
std::vector<PosTransaction> select_transactions(const Engine& e, std::uint64_t epoch) {
    const std::uint64_t budget = epoch < PROPOSAL_BYTES_DOUBLING_EPOCH ? PROPOSAL_BYTES : PROPOSAL_BYTES_DOUBLED;
    std::vector<PosTransaction> out;
    std::uint64_t total = 0;
    for (const TxPool::Ranked& r : e.mempool.ranking()) {
        if (out.size() >= MAX_PROPOSAL_TXS) break;
        const PosTransaction& tx = e.mempool.find(*r.key)->tx;
        total = pelun::sat_add(total, counted_size(tx, r.key->size()));
        if (total > budget) break;
        out.push_back(tx);
    }
    return out;
}

void reject_transaction(Engine& e, Bytes bytes, std::uint64_t slot) {
    // First drops the bars that have lapsed by slot, then removes entries from the front until
    // there is room. Barring the same bytes again restarts the bar with zero hits.
    std::erase_if(e.tx_bars, [slot](const auto& bar) { return bar.second.until_slot <= slot; });
    while (e.tx_bars.size() >= MAX_TX_BARS) e.tx_bars.erase(e.tx_bars.begin());
    e.tx_bars.insert_or_assign(std::move(bytes), TxBar{pelun::sat_add(slot, BAR_SLOTS), 0});
}

// The dry-run inputs are computed only once a lifecycle entry is met. Keys are collected first and
// erased after the walk, so the mempool is not changed while it is being iterated.
void revalidate_lifecycle_mempool(Engine& e) {
    std::vector<Bytes> dropped;
    std::optional<DryRunInputs> in;
    const CommittedState& head = *e.state.current;
    const keys::ProbeVerifier probe;
    for (const auto& [key, entry] : e.mempool.entries()) {
        if (!is_lifecycle(entry.tx)) continue;
        if (!in) in = dry_run_inputs(head);
        if (staking::validate_lifecycle_transaction(head, entry.tx, in->total_stake, in->base_fee, probe) !=
            staking::ADMISSIBLE) {
            dropped.push_back(key);
        }
    }
    for (const Bytes& key : dropped) e.mempool.erase(key);
    // Also clears admission and suspect entries left by erasures made elsewhere, such as included
    // transactions.
    std::erase_if(e.admission_slots, [&](const auto& a) { return !e.mempool.contains(a.first); });
    std::erase_if(e.stale_suspects, [&](const Bytes& key) { return !e.mempool.contains(key); });
}

void note_tx_slots(Engine& e, std::uint64_t slot, const std::vector<PosTransaction>& txs) {
    // A txid included again takes the newer slot and keeps its place in the record.
    for (const PosTransaction& tx : txs) e.included_txs.record(tx.txid(), slot);
}

void mempool_after_block(Engine& e, const BlockEnvelope& block, const std::vector<PosTransaction>& txs) {
    // 1. Included transactions leave.
    for (const Bytes& b : block.body.transactions) e.mempool.erase(b);
    // 2. The inclusion record.
    note_tx_slots(e, block.header.slot, txs);
    // 3. Lifecycle transactions the new head no longer admits.
    revalidate_lifecycle_mempool(e);
    // 4. TTL, in head slots.
    const std::uint64_t h = e.head_index_slot();
    // Example: an entry admitted at head slot 100 expires at the first pass where the head slot
    // exceeds 100 + MEMPOOL_TTL_SLOTS.
    std::uint64_t expired = 0;
    for (auto it = e.admission_slots.begin(); it != e.admission_slots.end();) {
        // Admission entries of transactions that are already gone are removed in the same walk.
        if (!e.mempool.contains(it->first)) {
            it = e.admission_slots.erase(it);
        } else if (pelun::sat_sub(h, it->second) > MEMPOOL_TTL_SLOTS) {
            e.mempool.erase(it->first);
            e.stale_suspects.erase(it->first);
            it = e.admission_slots.erase(it);
            ++expired;
        } else {
            ++it;
        }
    }
    if (expired > 0) {
        e.expired_txs.add(expired);
        if (e.live) {
            e.output.err(fmt::format("[slot {}] mempool TTL: dropped {} transaction(s) unincluded for more than {} "
                                     "slots ({} left, {} dropped for age so far)",
                                     h, expired, MEMPOOL_TTL_SLOTS, e.mempool.size(), e.expired_txs.value));
        }
    }
}

// Runs once per head epoch with two strikes. A transaction spending any outpoint missing from the
// head is suspected at one sweep, then evicted and barred at the next if the outpoint is still
// missing. Inputs that reappear clear the suspicion. Only head UTXOs count here, so a child of a
// pending parent is also suspected.
void stale_input_sweep(Engine& e) {
    const CommittedState& head = *e.state.current;
    const std::uint64_t head_epoch = head.slot / 32;
    if (head_epoch == e.last_sweep_epoch) return;
    e.last_sweep_epoch = head_epoch;
    std::vector<Bytes> evicted;
    for (const auto& [key, entry] : e.mempool.entries()) {
        const auto outs = spent_outpoints(entry.tx);
        // Transactions that spend nothing are skipped.
        if (!outs) continue;
        const bool all_present = std::all_of(outs->begin(), outs->end(),
                                             [&](const OutPoint& op) { return head.utxos.contains_key(op); });
        auto suspect = e.stale_suspects.find(key);
        if (all_present) {
            if (suspect != e.stale_suspects.end()) e.stale_suspects.erase(suspect);
        } else if (suspect == e.stale_suspects.end()) {
            e.stale_suspects.insert(key);
        } else {
            evicted.push_back(key);
        }
    }
    if (evicted.empty()) return;
    const std::uint64_t w = e.wall_slot();
    for (Bytes& key : evicted) {
        e.mempool.erase(key);
        e.stale_suspects.erase(key);
        // The bar is counted from the wall slot, so the same bytes are refused for BAR_SLOTS wall
        // slots.
        reject_transaction(e, std::move(key), w);
    }
    if (e.live) {
        e.output.err(fmt::format("[epoch {}] mempool sweep: evicted {} transaction(s) spending outputs this chain "
                                 "does not have; {} left, {} barred",
                                 head_epoch, evicted.size(), e.mempool.size(), e.tx_bars.size()));
    }
}

}  // namespace pelun_pos::engine
