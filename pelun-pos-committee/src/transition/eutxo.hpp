// The set of unspent outputs: lookup maps behind one shared handle (copied on a version's first
// write) and the persistent state tree holding one leaf per output.
#pragma once
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/transition/smt.hpp"

namespace pelun_pos_committee::state_root {

// One unspent output; its outpoint is (txid, vout).
struct EutxoEntry {
    Hash32 txid{};
    Hash32 script_hash{};
    std::uint64_t value_sat = 0;
    std::uint32_t vout = 0;
    bool operator==(const EutxoEntry&) const = default;
};

// The output's leaf of the state tree: (key, value_hash).
LeafPair eutxo_leaf(const EutxoEntry& entry);

}  // namespace pelun_pos_committee::state_root

namespace pelun_pos_committee::transition {

using pelun::Hash32;
using pelun::u128;
using state_root::EutxoEntry;

// The key of an unspent output, ordered by txid bytes (unsigned), then vout.
struct OutPoint {
    Hash32 txid{};
    std::uint32_t vout = 0;
    auto operator<=>(const OutPoint&) const = default;
    bool operator==(const OutPoint&) const = default;
};

struct EutxoMaps {
    std::map<OutPoint, EutxoEntry> entries;
    // Never holds an empty set: a script hash whose last outpoint goes is dropped.
    std::map<Hash32, std::set<OutPoint>> by_script_hash;
};

// Per-thread diagnostic counters; nothing in the system reads them.
extern thread_local constinit std::uint64_t EUTXO_MAP_DEEP_COPIES;  // deep copies made by entries_mut
extern thread_local constinit std::uint64_t EUTXO_ENTRY_VISITS;     // outpoints visited by the RPC scans

class EutxoSet {
public:
    // An empty set over the process-wide default table.
    EutxoSet();
    // A set whose tree is built in bulk: the maps by repeated insertion, the tree by build_subtree
    // over all leaves sorted by key. Outpoints must be distinct.
    static EutxoSet from_entries(std::shared_ptr<const state_root::DefaultTable> defaults,
                                 const std::vector<EutxoEntry>& entries);
    // Reassembles a set from its parts. The caller vouches that the tree holds exactly the leaves of
    // the entries and that total_sat is their sum.
    static EutxoSet from_parts(state_root::Smt tree, u128 total_sat, EutxoMaps maps);

    // Adds or replaces the output under the entry's outpoint.
    void insert(const EutxoEntry& entry);
    // Removes the output if present; an absent outpoint touches nothing (shared maps stay shared).
    void remove(const OutPoint& outpoint);
    bool contains_key(const OutPoint& outpoint) const { return maps_->entries.count(outpoint) != 0; }

    // Copy-on-first-write gate: a version that shares its maps copies them once, then owns them.
    EutxoMaps& entries_mut();

    // Read access through the shared handle, without copying.
    const EutxoMaps& maps() const { return *maps_; }
    const state_root::Smt& tree() const { return tree_; }
    u128 total_sat() const { return total_sat_; }
    // True while another version shares these maps.
    bool maps_shared() const { return maps_.use_count() > 1; }

private:
    state_root::Smt tree_;
    u128 total_sat_ = 0;
    std::shared_ptr<EutxoMaps> maps_;
};

}  // namespace pelun_pos_committee::transition
