// The event loop's seen-block cache: block id -> the monotonic instant at which it was last noted,
// with the ids also kept in the order of those instants (a list beside the map), so that the
// entries 30 s old are taken from the front instead of found by a scan: noting costs O(1)
// amortised whatever the cache holds. The instants come from a monotonic clock and never go back.
#pragma once
#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/src/bytes.hpp"
#include "pelun-pos-node/src/p2p/seeded_hash.hpp"

namespace pelun_pos::p2p {

class SeenBlocks {
public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr auto MAX_AGE = std::chrono::seconds(30);

    // Removes every entry whose age at `now` is 30 s or more; then true when the id was not held.
    // The id's instant becomes `now` either way.
    bool note(const pelun::Hash32& id, Instant now) {
        while (!order_.empty() && now - order_.front().second >= MAX_AGE) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
        if (auto it = index_.find(id); it != index_.end()) {
            it->second->second = now;
            order_.splice(order_.end(), order_, it->second);
            return false;
        }
        order_.emplace_back(id, now);
        index_.emplace(id, std::prev(order_.end()));
        return true;
    }
    std::size_t size() const { return index_.size(); }
    std::optional<Instant> noted_at(const pelun::Hash32& id) const {
        auto it = index_.find(id);
        if (it == index_.end()) return std::nullopt;
        return it->second->second;
    }

private:
    using Entry = std::pair<pelun::Hash32, Instant>;
    std::list<Entry> order_;  // oldest instant first
    std::unordered_map<pelun::Hash32, std::list<Entry>::iterator, SeededHash> index_;
};

}  // namespace pelun_pos::p2p
