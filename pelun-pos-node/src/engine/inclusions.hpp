// The inclusion record: the slot of the canonical block that carried each transaction, for the
// most recently recorded txids. Each txid's place in the recording order is indexed, so a record
// leaves by lookup whether it is the oldest or not.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/src/bytes.hpp"

namespace pelun_pos::engine {

inline constexpr std::size_t MAX_INCLUDED_TXS = 65536;

class Inclusions {
public:
    explicit Inclusions(std::size_t cap = MAX_INCLUDED_TXS) : cap_(cap) {}

    // Records txid at slot: a recorded txid takes the new slot and keeps its place, a new one comes
    // last. Then the oldest leave while more than the cap remain.
    void record(const pelun::Hash32& txid, std::uint64_t slot);
    // Removes the record of txid when it names `slot`; false when there was none such.
    bool forget(const pelun::Hash32& txid, std::uint64_t slot);

    std::optional<std::uint64_t> slot_of(const pelun::Hash32& txid) const;
    bool contains(const pelun::Hash32& txid) const { return by_txid_.count(txid) != 0; }
    std::size_t size() const { return by_txid_.size(); }
    bool empty() const { return by_txid_.empty(); }
    // The txid recorded first among those still held (the next to leave); the set must not be empty.
    const pelun::Hash32& oldest() const { return by_place_.begin()->second; }
    // (txid, slot) of every record, oldest first.
    std::vector<std::pair<pelun::Hash32, std::uint64_t>> in_order() const;

private:
    struct Entry {
        std::uint64_t slot = 0;
        std::uint64_t place = 0;
    };
    std::size_t cap_;
    std::map<pelun::Hash32, Entry> by_txid_;
    std::map<std::uint64_t, pelun::Hash32> by_place_;  // recording order
    std::uint64_t next_place_ = 0;
};

}  // namespace pelun_pos::engine
