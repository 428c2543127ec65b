/*
 * Keeps the set of unspent outputs as three views that each change updates together: ordered maps
 * from outpoint to entry and from script hash to outpoints, a sparse Merkle tree with one leaf per
 * output, and the 128-bit sum of values. The maps sit behind a shared pointer so versions can
 * share them, and entries_mut copies them the first time a shared version writes. insert and
 * remove update the tree, the maps and the total, faulting if the total would overflow or
 * underflow.
 */
#include "pelun-pos-committee/src/transition/eutxo.hpp"

#include <algorithm>

#include "common/src/arith.hpp"
#include "common/src/sole_owner.hpp"

namespace pelun_pos_committee::state_root {

namespace {
// Kind byte placed after PREFIX_KEY in each output's leaf id.
constexpr std::uint8_t kUtxoKind = 0x01;
}

// The id is PREFIX_KEY, kind, txid and vout (38 bytes), and the value repeats the outpoint and
// adds the amount and script hash (77 bytes). The leaf key depends only on the outpoint, so a new
// entry for the same outpoint lands on the same key.
LeafPair eutxo_leaf(const EutxoEntry& entry) {
    Bytes id;
    id.reserve(2 + 36);
    pelun::put_u8(id, PREFIX_KEY);
    pelun::put_u8(id, kUtxoKind);
    pelun::put_raw(id, entry.txid);
    pelun::put_u32(id, entry.vout);

    Bytes value;
    value.reserve(1 + 76);
    pelun::put_u8(value, PREFIX_VALUE);
    pelun::put_raw(value, entry.txid);
    pelun::put_u32(value, entry.vout);
    pelun::put_u64(value, entry.value_sat);
    pelun::put_raw(value, entry.script_hash);

    return {sha3({ByteView(id)}), sha3({ByteView(value)})};
}

}  // namespace pelun_pos_committee::state_root

namespace pelun_pos_committee::transition {

constinit thread_local std::uint64_t EUTXO_MAP_DEEP_COPIES = 0;
constinit thread_local std::uint64_t EUTXO_ENTRY_VISITS = 0;

namespace {

// Drops an outpoint from the set of its script hash, and the script hash once its set is empty.
void unlink_outpoint(EutxoMaps& m, const Hash32& script_hash, const OutPoint& op) {
    auto it = m.by_script_hash.find(script_hash);
    if (it == m.by_script_hash.end()) return;
    it->second.erase(op);
    if (it->second.empty()) m.by_script_hash.erase(it);
}

// Adds in u128 with a check and faults instead of wrapping.
u128 total_plus(u128 total, std::uint64_t v) {
    auto r = pelun::checked_add<u128>(total, v);
    if (!r) state_root::internal_fault("UTXO value total overflow");
    return *r;
}

u128 total_minus(u128 total, std::uint64_t v) {
    auto r = pelun::checked_sub<u128>(total, v);
    if (!r) state_root::internal_fault("UTXO value total underflow");
    return *r;
}

}  // namespace

EutxoSet::EutxoSet() : maps_(std::make_shared<EutxoMaps>()) {}

EutxoSet EutxoSet::from_entries(std::shared_ptr<const state_root::DefaultTable> defaults,
                                const std::vector<EutxoEntry>& entries) {
    EutxoSet s;
    EutxoMaps& m = *s.maps_;
    for (const EutxoEntry& e : entries) {
        OutPoint op{e.txid, e.vout};
        auto [it, inserted] = m.entries.try_emplace(op, e);
        // A repeated outpoint keeps the last entry and leaves the earlier entry's script-hash set.
        if (!inserted) {
            if (it->second.script_hash != e.script_hash) unlink_outpoint(m, it->second.script_hash, op);
            it->second = e;
        }
        m.by_script_hash.try_emplace(e.script_hash).first->second.insert(op);
    }
    std::vector<state_root::LeafPair> leaves;
    leaves.reserve(m.entries.size());
    u128 total = 0;
    for (const auto& [op, e] : m.entries) {
        leaves.push_back(state_root::eutxo_leaf(e));
        total = total_plus(total, e.value_sat);
    }
    // Map order is outpoint order, not leaf-key order, so the leaves are sorted by key before the
    // bulk build.
    std::sort(leaves.begin(), leaves.end(),
              [](const state_root::LeafPair& a, const state_root::LeafPair& b) { return a.first < b.first; });
    s.tree_ = state_root::Smt::from_sorted_leaves(std::move(defaults), leaves);
    s.total_sat_ = total;
    return s;
}

EutxoSet EutxoSet::from_parts(state_root::Smt tree, u128 total_sat, EutxoMaps maps) {
    EutxoSet s;
    s.tree_ = std::move(tree);
    s.total_sat_ = total_sat;
    s.maps_ = std::make_shared<EutxoMaps>(std::move(maps));
    return s;
}

EutxoMaps& EutxoSet::entries_mut() {
    // Copies only while another handle shares the maps; later writes on this version reuse its own
    // copy.
    if (!pelun::is_sole_owner(maps_)) {
        ++EUTXO_MAP_DEEP_COPIES;
        maps_ = std::make_shared<EutxoMaps>(*maps_);
    }
    return *maps_;
}

void EutxoSet::insert(const EutxoEntry& entry) {
    // 1. The tree leaf.
    const state_root::LeafPair leaf = state_root::eutxo_leaf(entry);
    tree_.insert(leaf.first, leaf.second);

    // 2. Own the maps.
    EutxoMaps& m = entries_mut();

    // 3. The entry under its outpoint; a replaced entry leaves its old script hash's set.
    const OutPoint op{entry.txid, entry.vout};
    std::optional<std::uint64_t> replaced_value;
    auto [it, inserted] = m.entries.try_emplace(op, entry);
    if (!inserted) {
        replaced_value = it->second.value_sat;
        if (it->second.script_hash != entry.script_hash) unlink_outpoint(m, it->second.script_hash, op);
        it->second = entry;
    }

    // 4. The outpoint under its script hash.
    m.by_script_hash.try_emplace(entry.script_hash).first->second.insert(op);

    // 5. The total.
    if (replaced_value) total_sat_ = total_minus(total_sat_, *replaced_value);
    total_sat_ = total_plus(total_sat_, entry.value_sat);
}

void EutxoSet::remove(const OutPoint& outpoint) {
    // 1. Absent: nothing to do, and the maps stay shared.
    if (maps_->entries.find(outpoint) == maps_->entries.end()) return;

    // 2. Own the maps and take the entry out.
    EutxoMaps& m = entries_mut();
    auto it = m.entries.find(outpoint);
    // Copied before the erase because its script hash and leaf key are needed afterwards.
    const EutxoEntry entry = it->second;
    m.entries.erase(it);

    // 3. The outpoint leaves its script hash's set.
    unlink_outpoint(m, entry.script_hash, outpoint);

    // 4. The tree leaf.
    tree_.remove(state_root::eutxo_leaf(entry).first);

    // 5. The total.
    total_sat_ = total_minus(total_sat_, entry.value_sat);
}

}  // namespace pelun_pos_committee::transition
