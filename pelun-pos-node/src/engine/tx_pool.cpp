/*
 * Derives each transaction's priority, size, source, and spent and created outputs by testing the
 * variant's kinds in turn. It also keeps the pending pool: a map from canonical bytes to entries,
 * plus indexes that hold pointers to the map's keys. Those pointers stay valid because std::map
 * nodes never move. For that reason insert fills every index after the map entry exists, and erase
 * clears every index before the node is removed.
 */
#include "pelun-pos-node/src/engine/tx_pool.hpp"

#include <algorithm>
#include <variant>

#include "pelun-crypto/src/keccak.hpp"

namespace pelun_pos::engine {

namespace tr = pelun_pos_committee::transition;

u128 priority(const PosTransaction& tx) {
    if (const auto* d = std::get_if<tr::FundedDeposit>(&tx.v)) return d->tip_rate;
    if (const auto* t = std::get_if<tr::Transfer>(&tx.v)) return t->tip_rate;
    if (const auto* t = std::get_if<tr::TransferV2>(&tx.v)) return t->tip_rate;
    return 0;
}

std::uint64_t declared_size(const PosTransaction& tx) {
    if (const auto* d = std::get_if<tr::FundedDeposit>(&tx.v)) return d->declared_bytes;
    if (const auto* t = std::get_if<tr::Transfer>(&tx.v)) return t->declared_bytes;
    if (const auto* t = std::get_if<tr::TransferV2>(&tx.v)) return t->declared_bytes;
    return 0;
}

std::optional<ByteView> source_key(const PosTransaction& tx) {
    if (const auto* d = std::get_if<tr::FundedDeposit>(&tx.v)) return ByteView(d->funding_pubkey);
    if (const auto* t = std::get_if<tr::Transfer>(&tx.v)) {
        if (t->inputs.empty()) return std::nullopt;
        return ByteView(t->inputs.front().pubkey);
    }
    if (const auto* t = std::get_if<tr::TransferV2>(&tx.v)) {
        if (t->inputs.empty() || t->inputs.front().key_index >= t->witnesses.size()) return std::nullopt;
        return ByteView(t->witnesses[t->inputs.front().key_index].pubkey);
    }
    return std::nullopt;
}

std::optional<Hash32> source_of(const PosTransaction& tx) {
    auto key = source_key(tx);
    if (!key) return std::nullopt;
    // The source is absent exactly when source_key finds no key.
    return pelun_crypto::sha3_256(*key);
}

// A transfer with no inputs gives an empty vector, not nullopt; nullopt means a kind that spends
// nothing.
std::optional<std::vector<OutPoint>> spent_outpoints(const PosTransaction& tx) {
    if (const auto* d = std::get_if<tr::FundedDeposit>(&tx.v)) return d->funding_inputs;
    std::vector<OutPoint> out;
    if (const auto* t = std::get_if<tr::Transfer>(&tx.v)) {
        out.reserve(t->inputs.size());
        for (const auto& in : t->inputs) out.push_back(OutPoint{in.txid, in.vout});
        return out;
    }
    if (const auto* t = std::get_if<tr::TransferV2>(&tx.v)) {
        out.reserve(t->inputs.size());
        for (const auto& in : t->inputs) out.push_back(OutPoint{in.txid, in.vout});
        return out;
    }
    return std::nullopt;
}

std::uint32_t created_outputs(const PosTransaction& tx) {
    if (const auto* t = std::get_if<tr::Transfer>(&tx.v)) return static_cast<std::uint32_t>(t->outputs.size());
    if (const auto* t = std::get_if<tr::TransferV2>(&tx.v)) return static_cast<std::uint32_t>(t->outputs.size());
    // Withdraw creates one output even though it is not a priced kind.
    if (std::holds_alternative<tr::FundedDeposit>(tx.v) || std::holds_alternative<tr::Withdraw>(tx.v)) return 1;
    return 0;
}

// With a canonical length of 200 and a declared size of 512, this counts 512; with a declared size
// of 0 it counts the canonical 200.
std::uint64_t counted_size(const PosTransaction& tx, std::uint64_t canonical_len) {
    return std::max(canonical_len, declared_size(tx));
}

bool is_priced(const PosTransaction& tx) {
    return std::holds_alternative<tr::FundedDeposit>(tx.v) || std::holds_alternative<tr::Transfer>(tx.v) ||
           std::holds_alternative<tr::TransferV2>(tx.v);
}

bool TxPool::RankOrder::operator()(const Ranked& a, const Ranked& b) const {
    if (a.priority != b.priority) return a.priority > b.priority;
    // A null key ranks before every real key of the same priority, and two nulls compare equal;
    // the probe in cheapest relies on this.
    if (a.key == nullptr || b.key == nullptr) return a.key == nullptr && b.key != nullptr;
    return *a.key < *b.key;
}

const PoolEntry* TxPool::find(const Bytes& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

bool TxPool::insert(Bytes key, PosTransaction tx, const std::optional<Hash32>& source) {
    PoolEntry entry;
    entry.priority = priority(tx);
    entry.source = source;
    const bool funded = std::holds_alternative<tr::FundedDeposit>(tx.v);
    entry.tx = std::move(tx);
    // On a duplicate key nothing is added and no index changes.
    auto [it, fresh] = map_.try_emplace(std::move(key), std::move(entry));
    if (!fresh) return false;
    // This address is stable until the node is erased, and the ranking, funded and created lookups
    // use it.
    const Bytes* k = &it->first;
    ranking_.insert(Ranked{it->second.priority, k});
    if (it->second.source) ++per_source_[*it->second.source];
    if (funded) funded_.insert(k);
    if (const std::uint32_t n = created_outputs(it->second.tx); n > 0) created_.emplace(it->second.tx.txid(), n);
    // The key is the canonical bytes, so its length is what total_bytes sums.
    total_bytes_ += k->size();
    return true;
}

bool TxPool::erase(const Bytes& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    const Bytes* k = &it->first;
    // The probe must carry the same priority and pointer; the comparator dereferences keys, so
    // this runs while the node still exists.
    ranking_.erase(Ranked{it->second.priority, k});
    if (it->second.source) {
        auto s = per_source_.find(*it->second.source);
        // A count reaching zero drops the entry, so from_source reports 0 and the map does not
        // keep stale sources.
        if (--s->second == 0) per_source_.erase(s);
    }
    funded_.erase(k);
    if (const std::uint32_t n = created_outputs(it->second.tx); n > 0) {
        // Only one pair with this txid and count is removed, because another pending transaction
        // may share the txid.
        auto [first, last] = created_.equal_range(it->second.tx.txid());
        for (auto c = first; c != last; ++c) {
            if (c->second == n) {
                created_.erase(c);
                break;
            }
        }
    }
    total_bytes_ -= k->size();
    // Last, because every index above still dereferenced k.
    map_.erase(it);
    return true;
}

bool TxPool::creates(const OutPoint& op) const {
    auto [first, last] = created_.equal_range(op.txid);
    // A transaction creating n outputs covers vouts 0..n-1; with n = 3, vout 2 matches and vout 3
    // does not.
    return std::any_of(first, last, [&](const auto& c) { return op.vout < c.second; });
}

std::uint64_t TxPool::from_source(const Hash32& source) const {
    auto it = per_source_.find(source);
    return it == per_source_.end() ? 0 : it->second;
}

const Bytes* TxPool::cheapest() const {
    if (ranking_.empty()) return nullptr;
    // The last rank holds the lowest priority; the first of that priority has the smallest key.
    const u128 lowest = std::prev(ranking_.end())->priority;
    // The null probe sorts before every real key of that priority, so lower_bound lands on that
    // first entry.
    return ranking_.lower_bound(Ranked{lowest, nullptr})->key;
}

}  // namespace pelun_pos::engine
