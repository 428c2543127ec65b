/*
 * Keeps two maps in step: by_txid_ gives each txid its slot and place, and by_place_ orders txids
 * by a counter that only grows. The smallest place is therefore the oldest record, and any record
 * can leave by its own place.
 */
#include "pelun-pos-node/src/engine/inclusions.hpp"

namespace pelun_pos::engine {

void Inclusions::record(const pelun::Hash32& txid, std::uint64_t slot) {
    auto [it, fresh] = by_txid_.try_emplace(txid, Entry{slot, next_place_});
    if (!fresh) {
        it->second.slot = slot;
        return;
    }
    by_place_.emplace(next_place_++, txid);
    // Eviction runs only after a fresh insert. A txid recorded again keeps its old place, so it
    // still leaves in its original turn.
    while (by_txid_.size() > cap_) {
        by_txid_.erase(by_place_.begin()->second);
        by_place_.erase(by_place_.begin());
    }
}

bool Inclusions::forget(const pelun::Hash32& txid, std::uint64_t slot) {
    auto it = by_txid_.find(txid);
    if (it == by_txid_.end() || it->second.slot != slot) return false;
    by_place_.erase(it->second.place);
    by_txid_.erase(it);
    return true;
}

std::optional<std::uint64_t> Inclusions::slot_of(const pelun::Hash32& txid) const {
    auto it = by_txid_.find(txid);
    if (it == by_txid_.end()) return std::nullopt;
    return it->second.slot;
}

std::vector<std::pair<pelun::Hash32, std::uint64_t>> Inclusions::in_order() const {
    std::vector<std::pair<pelun::Hash32, std::uint64_t>> out;
    out.reserve(by_place_.size());
    for (const auto& [place, txid] : by_place_) out.emplace_back(txid, by_txid_.at(txid).slot);
    return out;
}

}  // namespace pelun_pos::engine
