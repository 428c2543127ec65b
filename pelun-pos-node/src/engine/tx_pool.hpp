// The pending transactions of the mempool, keyed by canonical bytes, with the indexes admission
// and packing need kept up to date on every insert and erase: pending count per source, the
// transactions by priority, the pending funded deposits and the total of canonical bytes.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"

namespace pelun_pos::engine {

using pelun::Bytes;
using pelun::ByteView;
using pelun::Hash32;
using pelun::u128;
using pelun_pos_committee::transition::OutPoint;
using pelun_pos_committee::transition::PosTransaction;

// Derived values of a transaction. Every kind but the three priced ones (funded deposit, transfer,
// deduplicated transfer) has priority 0, declared size 0, no source key and no spent outpoints.
u128 priority(const PosTransaction& tx);
std::uint64_t declared_size(const PosTransaction& tx);
// The funding key, the first input's key, or the witness key the first input names; none for a
// transfer without inputs or a first key index outside the witness table.
std::optional<ByteView> source_key(const PosTransaction& tx);
// SHA3-256 of the source key.
std::optional<Hash32> source_of(const PosTransaction& tx);
std::optional<std::vector<OutPoint>> spent_outpoints(const PosTransaction& tx);
// How many outputs tx creates when it applies, at vouts 0 .. n-1 under its txid: a transfer's
// outputs, a funded deposit's change, a withdrawal's payout; none for the other kinds.
std::uint32_t created_outputs(const PosTransaction& tx);
// The larger of the canonical length and the declared size.
std::uint64_t counted_size(const PosTransaction& tx, std::uint64_t canonical_len);
// Whether tx is one of the three priced kinds.
bool is_priced(const PosTransaction& tx);

struct PoolEntry {
    PosTransaction tx;
    u128 priority = 0;
    std::optional<Hash32> source;
};

class TxPool {
public:
    using Map = std::map<Bytes, PoolEntry>;  // keys compare as unsigned byte strings

    // Packing order: priority highest first, equal priorities by canonical bytes ascending.
    struct Ranked {
        u128 priority = 0;
        const Bytes* key = nullptr;  // a key of the map; null stands below every key in probes
    };
    struct RankOrder {
        bool operator()(const Ranked& a, const Ranked& b) const;
    };
    using Ranking = std::set<Ranked, RankOrder>;

    const Map& entries() const { return map_; }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    bool contains(const Bytes& key) const { return map_.count(key) != 0; }
    const PoolEntry* find(const Bytes& key) const;

    // Adds tx under its canonical bytes; a key already present is left as it is (false).
    bool insert(Bytes key, PosTransaction tx) {
        auto source = source_of(tx);
        return insert(std::move(key), std::move(tx), source);
    }
    // The same with tx's source already computed.
    bool insert(Bytes key, PosTransaction tx, const std::optional<Hash32>& source);
    // Removes the key; false when it was not pending.
    bool erase(const Bytes& key);

    // Pending transactions whose source is `source`.
    std::uint64_t from_source(const Hash32& source) const;
    // Sum of the canonical lengths of the pending transactions.
    std::uint64_t total_bytes() const { return total_bytes_; }
    // The cheapest pending transaction: the lowest priority, the smallest key among equals.
    const Bytes* cheapest() const;
    const Ranking& ranking() const { return ranking_; }
    struct KeyOrder {
        bool operator()(const Bytes* a, const Bytes* b) const { return *a < *b; }
    };
    // Keys of the pending funded deposits, in key order.
    const std::set<const Bytes*, KeyOrder>& funded() const { return funded_; }
    // Whether a pending transaction creates the output `op` when it applies.
    bool creates(const OutPoint& op) const;

private:
    Map map_;
    Ranking ranking_;
    std::map<Hash32, std::uint64_t> per_source_;
    std::set<const Bytes*, KeyOrder> funded_;
    // txid -> output count of each pending transaction that creates outputs (two pending
    // transactions may share a txid: it does not cover the signatures).
    std::multimap<Hash32, std::uint32_t> created_;
    std::uint64_t total_bytes_ = 0;
};

}  // namespace pelun_pos::engine
